// The result of one outgoing HTTPS call. Never an error: every call starts from Code 500 and
// empty Data and overwrites both only when an answer arrived, whatever its status; Arrived
// tells the two apart.
#pragma once

#include <string>

namespace tally::http {

struct ResponsePack {
  int Code = 500;    // HTTP status of the answer; 500 when none arrived
  std::string Data;  // the answer body (bytes); empty when none arrived
  bool Arrived = false;  // an answer arrived: Code and Data are its own
};

}  // namespace tally::http
