// The JSON envelope {code, msg, requestid, data} of every answer of the local API, the
// launcher endpoint and the remote platform.
//
// An envelope is a value: every operation that changes a field returns a changed copy, so the
// predefined envelopes (predefined.h) can be shared by every task without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "common/json/decode.h"
#include "common/json/writer.h"
#include "common/result.h"

namespace tally::envelope {

// Where an envelope is written: takes the bytes in one call and returns how many it took.
// The HTTP layer passes one that appends to the answer's body.
using Sink = std::function<Result<size_t>(std::string_view bytes)>;

struct Response {
  int64_t Code = 0;
  std::string Msg;
  std::string RequestId;  // "requestid", left out when empty
  json::Payload Data;     // "data", left out when absent

  bool IsOK() const { return Code == 200; }

  Response WithMsg(std::string msg) const;
  Response WithReqId(std::string request_id) const;
  Response WithData(json::Payload data) const;
  // Any record with ToJson, list of records, or value that converts to a JSON value.
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, json::Payload>) Response WithData(T&& value)
  const { return WithData(json::MakePayload(std::forward<T>(value))); }

  // The JSON text: members code, msg, requestid, data in that order, no white space, no line
  // feed, HTML-safe escapes.
  std::string String() const;
  // A reader positioned at the start of String().
  std::istringstream Reader() const;

  // Logs "Export: " and the text (secret members masked), then hands the text to `sink` in
  // one call and returns the sink's result.
  Result<size_t> Write(const Sink& sink) const;
  // Write() of a copy carrying `request_id`; this envelope stays unchanged.
  Result<size_t> WriteWithReqId(const Sink& sink, std::string request_id) const;

  // Decodes Data into `target` (a record with `Status FromJson(const nlohmann::json&)`):
  // Data is turned into plain JSON text and read back; an absent Data fails with "cannot
  // SafeMarshal a nil object to json string". Failures are logged as
  // "RetrieveResponseObject error: ..." and returned.
  template <json::ReadsItself T>
  Status RetrieveResponseObject(T& target) const {
    Result<nlohmann::json> data = DataAsJson();
    Status s = data ? target.FromJson(*data) : Status(data.error());
    if (!s) LogRetrieveError(s.error());
    return s;
  }

  void ToJson(json::Writer& w) const;

 private:
  Result<nlohmann::json> DataAsJson() const;
  static void LogRetrieveError(const Error& error);
};

// Decodes an envelope from bytes (a platform answer): members found by exact name first,
// then ignoring case; "data" becomes a generic value (null counts as absent). Invalid UTF-8
// is replaced. Fails on text that is not a JSON object or members of the wrong type.
Result<Response> ParseResponse(std::string_view bytes);

}  // namespace tally::envelope
