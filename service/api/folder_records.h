// The records of the folder settings endpoints: a company with its folders (the body of
// "/setFolders" and the answer of "/getFolders"), the result of one folder of a save, and the
// field-named texts of the records for log lines (signatures masked).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json/writer.h"
#include "common/result.h"
#include "service/model/user_records.h"

namespace tally::api {

// One company with its folders.
struct RespCompanyFolder {
  std::string Name{};  // free name kept with each stored folder row
  int64_t UserId = 0;
  int64_t CompanyId = 0;
  std::string CompanyName{};  // read but not used in requests; the stored name in answers
  std::string TaxCode{};      // always written empty
  std::vector<std::string> WatcherFolders{};  // "watch_folders", left out when empty

  void ToJson(json::Writer& w) const;
  tally::Status FromJson(const nlohmann::json& j);
};

// The result of one folder of a "/setFolders" request.
struct CompanyFolder {
  std::string Name{};  // left out when empty
  int64_t Uid = 0;
  int64_t Cid = 0;
  std::string CompanyName{};  // from the platform's list; empty when the company is not in it
  std::string Signature{};    // the company's upload signature: never written, masked in logs
  std::string Folder{};
  bool Success = false;  // exactly when Result is "OK"
  std::string Result{};  // "OK", "Failed" or "Forbidden"

  void ToJson(json::Writer& w) const;
};

// "c%d@u%d" with the company id, then the user id: one (company, user) pair of the platform's
// list.
std::string CompanyKey(int64_t company_id, int64_t user_id);

// Field-named texts ({Name: UserId:1 ...}) for the log lines; every signature is masked.
std::string PlusText(const RespCompanyFolder& item);
std::string PlusText(const std::vector<RespCompanyFolder>& items);
std::string PlusText(const CompanyFolder& folder);
std::string PlusText(const model::CompanyUserInfo& company);
std::string PlusText(const std::vector<model::CompanyUserInfo>& companies);

}  // namespace tally::api
