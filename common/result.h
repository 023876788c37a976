// Failures as values: Result<T> holds either a T or an Error.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tally {

// What kind of failure an error is, for callers that act differently on it; the text is for
// people and logs, never for branching.
enum class ErrorKind {
  kUnknown,       // not classified
  kNotFound,      // what was asked for does not exist (no row, no file)
  kInvalidInput,  // the request or data does not fit
  kIo,            // a file, the database or the network failed
  kBusy,          // a resource is held elsewhere; trying later may work
  kRefused,       // refused by policy or by a peer
  kClosed,        // the resource was closed or the service is stopping
};

// An error carries the text that the log and the answer need, an optional code (an errno,
// an HTTP status, a result code; 0 when there is none) and its kind.
struct Error {
  std::string message;
  int code = 0;
  ErrorKind kind = ErrorKind::kUnknown;
};

inline Error MakeError(std::string message, int code = 0) {
  return Error{std::move(message), code};
}

inline Error MakeError(ErrorKind kind, std::string message, int code = 0) {
  return Error{std::move(message), code, kind};
}

// Ends the process with the error's text: a value was taken from a result that holds none,
// which is a fault of the caller, never a condition to recover from.
[[noreturn]] void DieOnMissingValue(const Error& error);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    Check();
    return std::get<0>(state_);
  }
  const T& value() const& {
    Check();
    return std::get<0>(state_);
  }
  T&& value() && {
    Check();
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(state_); }

  T value_or(T fallback) const& { return has_value() ? value() : std::move(fallback); }

 private:
  void Check() const {
    if (!has_value()) DieOnMissingValue(std::get<1>(state_));
  }

  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace tally
