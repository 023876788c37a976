/*
 * Builds a request identifier from a label, a separator and the clock.
 */
#include "service/envelope/request_id.h"

#include <chrono>

namespace tally::envelope {

std::string MakeRequestId(std::string_view label, char separator) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::string id(label);
  id.push_back(separator);
  // Keeps a value from 0 to 999999999 without padding, so 5 ns past a second gives "label@5".
  id += std::to_string(nanos % 1000000000);
  return id;
}

}  // namespace tally::envelope
