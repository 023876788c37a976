// The fixed table of result codes with their messages: the vocabulary shared by the service,
// the remote platform and the desktop program. Each entry is an envelope with an empty
// request identifier and no data, built once (on first use, thread-safe) and never changed:
// answer with a copy, e.g. `envelope::OK().WithData(true).WriteWithReqId(sink, id)`.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "service/envelope/response.h"

namespace tally::envelope {

// X(name, code, message)
#define TALLY_PREDEFINED_ENVELOPES(X)                                                         \
  X(OK, 200, "ok")                                                                            \
  X(Err, 500, "failed")                                                                       \
  X(ErrUndefined, 10000, "未定义的错误")                                                      \
  X(ErrRequest, 10001, "接口请求模式错误")                                                    \
  X(ErrParam, 10002, "参数有误")                                                              \
  X(ErrSignParam, 10003, "签名参数有误")                                                      \
  X(ErrOSPlatform, 10004, "不支持除Windows以外的操作系统")                                    \
  X(ErrLostAppInfo, 10005, "程序信息丢失,需要重新安装App")                                    \
  X(ErrInternalInfo, 10006, "系统内部错误")                                                   \
  X(ErrAppRunningFailed, 10007, "程序启动失败,建议重新安装App")                               \
  X(ErrAppNeedUpdate, 10008, "需要升级App,请下载新的安装包并完成安装")                        \
  X(ErrAppAlreadyRun, 10009, "请先关闭正在运行的Velmoro机器人程序, 然后重试")                 \
  X(ErrUserService, 20100, "用户服务异常")                                                    \
  X(ErrUserPhone, 20101, "用户手机号不合法")                                                  \
  X(ErrUserCaptcha, 20102, "用户未登录")                                                      \
  X(ErrUserNotExist, 20103, "未设置有效的用户账号")                                           \
  X(ErrOrderService, 20200, "订单服务异常")                                                   \
  X(ErrOrderOutTime, 20201, "订单超时")                                                       \
  X(ErrOrderNotAllowed, 20202, "未给当前用户开APP套餐")                                       \
  X(Err_ATP_NotSetDetailsInputRuler, 30101, "未为当前公司设定销售明细导入匹配规则")           \
  X(Err_ATP_NotSetOrderInputRuler, 30102, "未为当前公司设定订单导入匹配规则")                 \
  X(Err_ATP_NotSetInvoiceCreatedRuler, 30103, "未为当前公司设定开票规则")                     \
  X(Err_ATP_NotSetDetailsConsolidationRuler, 30104, "未为当前公司设定订单明细合并开票规则")   \
  X(Err_ATP_NotSetTaxCodeRuler, 30105, "未为当前公司设定税收编码匹配规则")                    \
  X(Err_ATP_NotSetRemarkCreatedRuler, 30106, "未为当前公司设定发票备注栏生成规则")            \
  X(Err_ATP_NotSetInvoiceOutputRuler, 30107, "未为当前公司设定发票导出订单明细模板")          \
  X(Err_ATP_NotSetSellerData, 30108, "未为当前公司设定销售方信息")                            \
  X(Err_ATP_NotSetCustomersData, 30109, "未为当前公司设定购买方信息")                         \
  X(Err_ATP_NotSetInvoiceManagerData, 30110, "未为当前公司设定开票人信息")                    \
  X(Err_ATP_YZFPOpenExcelFileFailed, 30201, "打开待处理的excel文件失败")                      \
  X(Err_ATP_YZFPReadExcelFileFailed, 30202, "从excel文件中读取数据时发生错误")                \
  X(Err_ATP_YZFPReadOrderItemFailed, 30203, "根据订单导入匹配规则读取订单数据时发生错误")     \
  X(Err_ATP_SaveYZFPDataFailed, 30204, "保存预制发票数据时发生未知错误")                      \
  X(Err_ATP_ReviseYZFPOrderFailed, 30205, "更新订单金额时发生错误")                           \
  X(Err_ATP_ResultIsEmpty, 30206, "结果为空")                                                 \
  X(Err_ATP_UploadFile_Failed, 30207, "提交开票明细原文件失败")                               \
  X(Err_ATP_EmptyYZFPContent, 30208, "未查到预制发票的数据信息")                              \
  X(Err_ATP_SyncYZFD_Failed, 30209, "提交已生成的预制发票数据过程中出现错误")                 \
  X(Err_ATP_YZFPExportNotAllowed, 30210, "该开票批次未完成预处理")

// Declares one accessor per table entry, named after that entry; for example, OK() returns the
// envelope with code 200 and message "ok". predefined.cc expands the same list into an index enum,
// the table and the named list, so adding or reordering an entry in TALLY_PREDEFINED_ENVELOPES
// updates all of them together. Each accessor returns a reference into a table that is never
// freed, so the reference stays valid for the life of the process.
#define TALLY_DECLARE_PREDEFINED(name, code, message) const Response& name();
// Only TALLY_PREDEFINED_ENVELOPES stays defined for includers. FindPredefined scans the same table
// linearly and returns the first entry with the given code. Every code listed is distinct, so
// 10002 finds ErrParam, and an unlisted code such as 404 gives nullptr.
TALLY_PREDEFINED_ENVELOPES(TALLY_DECLARE_PREDEFINED)
#undef TALLY_DECLARE_PREDEFINED

struct NamedEnvelope {
  // The entry's name as written in the list, stringified with #name, e.g. "ErrParam". It views a
  // string literal, so it never dangles.
  std::string_view name;
  // Refers to the same table entry the accessor returns, not a copy, so comparing addresses
  // identifies an entry. The reference member also makes NamedEnvelope non-assignable.
  const Response& envelope;
};

// Every predefined envelope in table order.
std::span<const NamedEnvelope> AllPredefined();

// The predefined envelope with `code`, or nullptr when the table has none.
const Response* FindPredefined(int64_t code);

}  // namespace tally::envelope
