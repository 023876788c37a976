"""The simulator's scenario: what the platform knows and how it misbehaves.

A scenario is a plain JSON object (format in README.md). This module validates it, applies
run-time changes as JSON merge patches (RFC 7386) and normalises the outcome objects that
tests use to choose an answer.
"""

import copy
import json

# Result codes shared with the service and the desktop program, with their messages.
CODE_MESSAGES = {
    200: "ok",
    500: "failed",
    10000: "未定义的错误",
    10001: "接口请求模式错误",
    10002: "参数有误",
    10003: "签名参数有误",
    10004: "不支持除Windows以外的操作系统",
    10005: "程序信息丢失,需要重新安装App",
    10006: "系统内部错误",
    10007: "程序启动失败,建议重新安装App",
    10008: "需要升级App,请下载新的安装包并完成安装",
    10009: "请先关闭正在运行的Velmoro机器人程序, 然后重试",
    20100: "用户服务异常",
    20101: "用户手机号不合法",
    20102: "用户未登录",
    20103: "未设置有效的用户账号",
    20200: "订单服务异常",
    20201: "订单超时",
    20202: "未给当前用户开APP套餐",
}

CODE_NEED_UPDATE = 10008

CALLS = (
    "/rpaLogin",
    "/getUploadSettings",
    "/checkRpaClientVersion",
    "/checkAppLauncherTicket",
    "/throwsinglepack",
)

TOP_KEYS = {"accounts", "release", "tickets", "upload_outcomes", "force_code", "check_signature"}
OUTCOME_KEYS = {"status", "code", "msg", "data", "body", "delay_ms", "no_answer", "url"}


class ScenarioError(ValueError):
    """A scenario that the simulator cannot serve; the text says which member is wrong."""


def message_for(code):
    return CODE_MESSAGES.get(code, "failed")


def call_name(name):
    """"rpaLogin" and "/rpaLogin" both name the log-in call."""
    return name if name.startswith("/") else "/" + name


def merge_patch(target, patch):
    """RFC 7386: objects merge member by member, null removes, anything else replaces."""
    if not isinstance(patch, dict):
        return copy.deepcopy(patch)
    result = dict(target) if isinstance(target, dict) else {}
    for key, value in patch.items():
        if value is None:
            result.pop(key, None)
        else:
            result[key] = merge_patch(result.get(key), value)
    return result


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _check_outcome(where, o):
    if not isinstance(o, dict):
        raise ScenarioError(f"{where}: an outcome must be an object")
    unknown = set(o) - OUTCOME_KEYS
    if unknown:
        raise ScenarioError(f"{where}: unknown member(s) {sorted(unknown)}")
    if "status" in o and not (_is_int(o["status"]) and 100 <= o["status"] <= 599):
        raise ScenarioError(f"{where}.status: an HTTP status 100..599")
    if "code" in o and not _is_int(o["code"]):
        raise ScenarioError(f"{where}.code: an integer")
    for key in ("msg", "body", "url"):
        if key in o and not isinstance(o[key], str):
            raise ScenarioError(f"{where}.{key}: a text")
    if "delay_ms" in o and not (
        isinstance(o["delay_ms"], (int, float)) and not isinstance(o["delay_ms"], bool)
        and 0 <= o["delay_ms"] <= 600000
    ):
        raise ScenarioError(f"{where}.delay_ms: a number of milliseconds 0..600000")
    if "no_answer" in o and not isinstance(o["no_answer"], bool):
        raise ScenarioError(f"{where}.no_answer: true or false")


def normalise_outcome(o):
    """A forced code given as a bare integer is the outcome {"code": N}."""
    return {"code": o} if _is_int(o) else o


def validate(scn):
    """Raises ScenarioError unless scn is a servable scenario; returns it unchanged."""
    if not isinstance(scn, dict):
        raise ScenarioError("a scenario is a JSON object")
    unknown = set(scn) - TOP_KEYS
    if unknown:
        raise ScenarioError(f"unknown member(s) {sorted(unknown)}")
    if not isinstance(scn.get("accounts", []), list):
        raise ScenarioError("accounts: a list")
    names, ids = set(), set()
    for i, acc in enumerate(scn.get("accounts", [])):
        where = f"accounts[{i}]"
        if not isinstance(acc, dict):
            raise ScenarioError(f"{where}: an object")
        if not isinstance(acc.get("name"), str) or not acc["name"]:
            raise ScenarioError(f"{where}.name: a non-empty text")
        if not isinstance(acc.get("password"), str):
            raise ScenarioError(f"{where}.password: a text")
        user = acc.get("user")
        if not isinstance(user, dict) or not _is_int(user.get("external_id")):
            raise ScenarioError(f"{where}.user: an object with an integer external_id")
        companies = acc.get("companies", [])
        if not isinstance(companies, list) or not all(
            isinstance(c, dict) and _is_int(c.get("company_id")) for c in companies
        ):
            raise ScenarioError(f"{where}.companies: objects with an integer company_id")
        if acc["name"] in names or user["external_id"] in ids:
            raise ScenarioError(f"{where}: name and external_id must be unique")
        names.add(acc["name"])
        ids.add(user["external_id"])
    if not isinstance(scn.get("release", {}), dict):
        raise ScenarioError("release: an object")
    tickets = scn.get("tickets", {})
    if not isinstance(tickets, dict):
        raise ScenarioError("tickets: an object of ticket to account name")
    for ticket, name in tickets.items():
        if name not in names:
            raise ScenarioError(f"tickets.{ticket}: no account named {name!r}")
    uploads = scn.get("upload_outcomes", {})
    if not isinstance(uploads, dict):
        raise ScenarioError("upload_outcomes: an object of file name to outcome")
    for name, o in uploads.items():
        if isinstance(o, list):
            # One outcome per upload of that file, in turn; the last one repeats.
            if not o:
                raise ScenarioError(f"upload_outcomes.{name}: an empty list of outcomes")
            for i, each in enumerate(o):
                _check_outcome(f"upload_outcomes.{name}[{i}]", each)
        else:
            _check_outcome(f"upload_outcomes.{name}", o)
    forced = scn.get("force_code", {})
    if not isinstance(forced, dict):
        raise ScenarioError("force_code: an object of call name to code or outcome")
    for name, o in forced.items():
        if call_name(name) not in CALLS:
            raise ScenarioError(f"force_code.{name}: not a platform call")
        _check_outcome(f"force_code.{name}", normalise_outcome(o))
    if not isinstance(scn.get("check_signature", True), bool):
        raise ScenarioError("check_signature: true or false")
    return scn


def load_file(path):
    with open(path, encoding="utf-8") as f:
        try:
            scn = json.load(f)
        except json.JSONDecodeError as e:
            raise ScenarioError(f"{path}: not JSON: {e}") from None
    return validate(scn)
