/*
 * Serialises, copies and parses the result envelope. The builders return modified copies, and
 * ToJson writes code and message plus requestid and data only when they are set. Write masks
 * secrets in a log line before handing the text to the sink. ParseResponse rebuilds an envelope
 * from JSON bytes.
 */
#include "service/envelope/response.h"

#include "common/json/plain_json.h"
#include "common/log.h"
#include "common/mask.h"
#include "service/model/wire_names.h"

namespace tally::envelope {

Response Response::WithMsg(std::string msg) const {
  // Works on a copy, so a shared predefined envelope is never changed.
  Response copy = *this;
  copy.Msg = std::move(msg);
  return copy;
}

Response Response::WithReqId(std::string request_id) const {
  Response copy = *this;
  copy.RequestId = std::move(request_id);
  return copy;
}

Response Response::WithData(json::Payload data) const {
  Response copy = *this;
  copy.Data = std::move(data);
  return copy;
}

void Response::ToJson(json::Writer& w) const {
  w.BeginObject();
  w.Key(wire::kCode).Int(Code);
  w.Key(wire::kMessage).String(Msg);
  // An empty request id or absent data is left out of the written object.
  if (!RequestId.empty()) w.Key(wire::kRequestId).String(RequestId);
  if (Data.present()) {
    w.Key(wire::kData);
    Data.WriteTo(w);
  }
  w.EndObject();
}

std::string Response::String() const {
  json::Writer w;
  ToJson(w);
  return w.Take();
}

std::istringstream Response::Reader() const { return std::istringstream(String()); }

Result<size_t> Response::Write(const Sink& sink) const {
  std::string text = String();
  // Answers carry session tokens (log-in, launcher); no secret reaches the log in the clear.
  TLOG("Export: {}",
       MaskJsonMembers(text, {wire::kToken, wire::kTicket, wire::kPassword, wire::kSignature}));
  return sink(text);
}

Result<size_t> Response::WriteWithReqId(const Sink& sink, std::string request_id) const {
  return WithReqId(std::move(request_id)).Write(sink);
}

Result<nlohmann::json> Response::DataAsJson() const {
  Result<std::string> text = json::PlainJsonText(Data);
  if (!text) return text.error();
  // Goes through plain JSON text and parses it again; an error from either step is returned
  // unchanged.
  return json::Parse(*text);
}

void Response::LogRetrieveError(const Error& error) {
  TLOG("RetrieveResponseObject error: {}", error.message);
}

Result<Response> ParseResponse(std::string_view bytes) {
  Result<nlohmann::json> parsed = json::Parse(bytes);
  if (!parsed) return parsed.error();
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) {
    return MakeError("json: cannot unmarshal " + std::string(json::KindName(j)) + " into Response");
  }
  Response r;
  nlohmann::json data;
  Status s = json::ObjectReader(j, "Response")
                 .Field(wire::kCode, r.Code)
                 .Field(wire::kMessage, r.Msg)
                 .Field(wire::kRequestId, r.RequestId)
                 .Field(wire::kData, data)
                 .status();
  if (!s) return s.error();
  // A null data member leaves Data absent, so writing the envelope again omits the data key.
  if (!data.is_null()) r.Data = json::Payload(std::move(data));
  return r;
}

}  // namespace tally::envelope
