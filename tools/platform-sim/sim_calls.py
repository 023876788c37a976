"""The five platform calls, as functions from a request to an outcome.

An outcome is a dict with the members of a scenario outcome (README.md): "status",
"code", "msg", "data", "body", "delay_ms", "no_answer", "url". `render` turns it into
the bytes of the answer. Nothing here touches a socket, so every rule sits in one place.
"""

import fnmatch
import hmac
import json
import secrets
import urllib.parse

from sim_forms import first
from sim_scenario import CODE_NEED_UPDATE, call_name, message_for, normalise_outcome

OK = 200
ERR_PARAM = 10002  # a field is missing or malformed
ERR_SIGN = 10003  # the upload signature does not belong to the user and company
ERR_NOT_LOGGED_IN = 20102  # no token, or a ticket the platform did not issue
ERR_NO_ACCOUNT = 20103  # unknown account name or wrong password

DEFAULT_RELEASE = {
    "release_time": "2024-01-01T00:00:00+08:00",
    "force_update": False,
    "new_version": "1.1.0",
    "version": "1.1.0",
    "page_url": "",
    "description": "",
}

UPLOAD_FIELDS = ("user_id", "company_id", "device", "signature", "batchNo", "batchIndex",
                 "batchTotal")
DECIMAL_FIELDS = ("user_id", "company_id", "batchIndex", "batchTotal")


def release_notice(scn):
    return scn.get("release", DEFAULT_RELEASE)


def _account_by_name(scn, name):
    """The account of a log-in name: its account name, or the telephone number or e-mail
    address of its user (the platform's users log in with either)."""
    accounts = scn.get("accounts", [])
    exact = next((a for a in accounts if a["name"] == name), None)
    if exact is not None:
        return exact
    return next((a for a in accounts
                 if name in (a["user"].get("telephone"), a["user"].get("emailbox"))), None)


def _account_by_id(scn, user_id):
    return next(
        (a for a in scn.get("accounts", []) if a["user"]["external_id"] == user_id), None)


def _companies(acc):
    out = []
    for c in acc.get("companies", []):
        rec = dict(c)
        rec.setdefault("user_id", acc["user"]["external_id"])
        rec.setdefault("user_name", acc["name"])
        out.append(rec)
    return out


def _user_record(acc):
    """The platform's UserInfo: the account's user plus its companies; the platform's own
    token is included because a real platform sends one (the client must ignore it)."""
    rec = dict(acc["user"])
    rec.setdefault("username", acc["name"])
    rec.setdefault("token", "platform-" + secrets.token_hex(16))
    companies = _companies(acc)
    if companies:
        rec["company_list"] = companies
    return rec


def _decimal(text):
    return int(text) if text.isascii() and text.isdigit() else None


def _fail(code):
    return {"code": code}


def _ok(data):
    return {"code": OK, "data": data}


def rpa_login(scn, form, parts):
    name, passwd = first(form, "name"), first(form, "passwd")
    if not name or not passwd or not first(form, "device"):
        return _fail(ERR_PARAM)
    acc = _account_by_name(scn, name)
    if acc is None or not hmac.compare_digest(acc["password"].encode(), passwd.encode()):
        return _fail(ERR_NO_ACCOUNT)
    return _ok(_user_record(acc))


def get_upload_settings(scn, form, parts):
    # The token is the client's own session token, which the platform cannot check; the
    # user is found by user_id.
    if not first(form, "token"):
        return _fail(ERR_NOT_LOGGED_IN)
    user_id = _decimal(first(form, "user_id"))
    if user_id is None or not first(form, "device"):
        return _fail(ERR_PARAM)
    acc = _account_by_id(scn, user_id)
    if acc is None:
        return _fail(ERR_NO_ACCOUNT)
    return _ok(_companies(acc))


def check_client_version(scn, form, parts):
    return _ok(release_notice(scn))


def check_launcher_ticket(scn, form, parts):
    ticket = first(form, "ticket")
    if not ticket or not first(form, "device") or not first(form, "time_stamp"):
        return _fail(ERR_PARAM)
    name = scn.get("tickets", {}).get(ticket)
    if name is None:
        return _fail(ERR_NOT_LOGGED_IN)
    return _ok(_user_record(_account_by_name(scn, name)))


def _file_part(parts):
    named = [p for p in parts if p["name"] == "files" and p["filename"] is not None]
    return named[0] if named else None


def upload_outcome(scn, filename, turn=0):
    """The scenario's outcome for a file name: an exact key first, then glob patterns. A list
    of outcomes answers the file's uploads in turn (`turn` counts its earlier uploads from 0);
    the last one repeats."""
    table = scn.get("upload_outcomes", {})
    chosen = table.get(filename)
    if chosen is None:
        chosen = next((o for pattern, o in table.items()
                       if fnmatch.fnmatchcase(filename, pattern)), {})
    if isinstance(chosen, list):
        return chosen[min(turn, len(chosen) - 1)]
    return chosen


def _upload_check(scn, form, part):
    if part is None or any(not first(form, f) for f in UPLOAD_FIELDS):
        return ERR_PARAM
    if any(_decimal(first(form, f)) is None for f in DECIMAL_FIELDS):
        return ERR_PARAM
    if not scn.get("check_signature", True):
        return None
    acc = _account_by_id(scn, int(first(form, "user_id")))
    company_id = int(first(form, "company_id"))
    sig = first(form, "signature")
    companies = acc.get("companies", []) if acc else []
    if not any(c["company_id"] == company_id and hmac.compare_digest(
            str(c.get("sig", "")).encode(), sig.encode()) for c in companies):
        return ERR_SIGN
    return None


def throw_single_pack(scn, form, parts, turn_of=lambda filename: 0):
    part = _file_part(parts)
    chosen = upload_outcome(scn, part["filename"], turn_of(part["filename"])) if part else {}
    # A chosen failure answers whatever the request holds; a chosen address or delay
    # applies to an otherwise valid upload.
    if chosen.get("no_answer") or "body" in chosen or chosen.get("status", OK) != OK or (
            chosen.get("code", OK) != OK):
        return dict(chosen)
    delay = {"delay_ms": chosen["delay_ms"]} if "delay_ms" in chosen else {}
    error = _upload_check(scn, form, part)
    if error is not None:
        return {**_fail(error), **delay}
    result = {**chosen, "code": OK}
    if "data" not in chosen:  # a chosen "data" (even null) replaces the address
        result["data"] = chosen.get("url") or "https://files.sim/{}/{}/{}".format(
            urllib.parse.quote(first(form, "batchNo"), safe=""),
            urllib.parse.quote(first(form, "batchIndex"), safe=""),
            urllib.parse.quote(part["filename"], safe=""))
    return result


HANDLERS = {
    "/rpaLogin": ("POST", rpa_login),
    "/getUploadSettings": ("POST", get_upload_settings),
    "/checkRpaClientVersion": ("GET", check_client_version),
    "/checkAppLauncherTicket": ("POST", check_launcher_ticket),
    "/throwsinglepack": ("POST", throw_single_pack),
}


def handle_call(scn, call, method, form, parts, turn_of=lambda filename: 0):
    """The outcome of one platform call; call must be a key of HANDLERS. `turn_of(filename)`
    counts the uploads of a file name so far (see upload_outcome)."""
    expected, handler = HANDLERS[call]
    if method != expected:
        return {"status": 405}
    for name, forced in scn.get("force_code", {}).items():
        if call_name(name) == call:
            return dict(normalise_outcome(forced))
    if handler is throw_single_pack:
        return handler(scn, form, parts, turn_of)
    return handler(scn, form, parts)


def render(scn, outcome):
    """(status, content type, body) for an outcome, or None when nothing is answered."""
    if outcome.get("no_answer"):
        return None
    status = outcome.get("status", OK)
    if "body" in outcome:
        return status, "text/plain; charset=utf-8", outcome["body"].encode("utf-8")
    if status != OK:
        text = f"platform-sim: HTTP status {status}\n"
        return status, "text/plain; charset=utf-8", text.encode("utf-8")
    code = outcome.get("code", OK)
    envelope = {"code": code, "msg": outcome.get("msg", message_for(code))}
    if "data" in outcome:
        envelope["data"] = outcome["data"]
    elif code == CODE_NEED_UPDATE:
        envelope["data"] = release_notice(scn)
    body = json.dumps(envelope, ensure_ascii=False, separators=(",", ":"))
    return OK, "application/json; charset=utf-8", body.encode("utf-8")
