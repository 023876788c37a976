// The project's one JSON writer. It produces exact bytes: members in the order they are
// written, no white space, HTML-safe escapes (<, >, & as \u003c \u003e \u0026 and U+2028,
// U+2029 as \u2028 \u2029) unless plain output is asked for, invalid UTF-8 replaced by U+FFFD,
// RFC 3339 times with trimmed fractions, generic values (decoded from elsewhere) with their
// object members in ascending name order and numbers in the shortest form that reads back to
// the same double.
//
// Records write themselves: `void ToJson(json::Writer& w) const`.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/timestamp.h"

namespace tally::json {

enum class Escape { kHtmlSafe, kPlain };

class Writer {
 public:
  explicit Writer(Escape escape = Escape::kHtmlSafe);

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view name);

  Writer& String(std::string_view text);
  Writer& Int(int64_t n);
  Writer& Uint(uint64_t n);
  Writer& Double(double d);
  Writer& Bool(bool b);
  Writer& Null();
  Writer& Time(const Timestamp& t);            // RFC 3339 text
  Writer& Value(const nlohmann::json& value);  // generic value: sorted keys, shortest doubles

  // Any record with `void ToJson(Writer&) const`.
  template <typename T>
  auto Record(const T& record) -> decltype(record.ToJson(*this), *this) {
    record.ToJson(*this);
    return *this;
  }
  // A list of such records as a JSON array.
  template <typename T>
  auto List(const std::vector<T>& records)
      -> decltype(std::declval<const T&>().ToJson(*this), *this) {
    BeginArray();
    for (const T& r : records) r.ToJson(*this);
    return EndArray();
  }

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();  // writes the comma between siblings
  Escape escape_;
  std::string out_;
  bool need_comma_ = false;
};

// A value that writes itself (a record or a list of records).
class Writable {
 public:
  virtual ~Writable() = default;
  virtual void ToJson(Writer& w) const = 0;
};

// The payload of an envelope: absent, a generic decoded value, or a record of ours.
class Payload {
 public:
  Payload() = default;  // absent
  // A generic value (true, 0, "text", objects...). JSON null is no value: the payload is
  // absent, as a decoded "data": null is.
  Payload(nlohmann::json value);                    // NOLINT
  Payload(std::shared_ptr<const Writable> record);  // NOLINT

  // Wraps any record type with ToJson into a payload.
  template <typename T>
  static Payload Of(T record);

  bool present() const { return !std::holds_alternative<std::monostate>(value_); }
  void WriteTo(Writer& w) const;  // writes null when absent
  // The generic value when the payload holds one, otherwise nullptr.
  const nlohmann::json* generic() const { return std::get_if<nlohmann::json>(&value_); }

 private:
  std::variant<std::monostate, nlohmann::json, std::shared_ptr<const Writable>> value_;
};

template <typename T>
Payload Payload::Of(T record) {
  struct Holder final : Writable {
    explicit Holder(T r) : r(std::move(r)) {}
    void ToJson(Writer& w) const override { w.Record(r); }
    T r;
  };
  return Payload(std::shared_ptr<const Writable>(std::make_shared<Holder>(std::move(record))));
}

template <typename T>
concept WritesItself = requires(const T& t, Writer& w) {
  t.ToJson(w);
};

template <typename T>
concept RecordList = requires {
  typename T::value_type;
}
&&(!std::is_same_v<T, std::string>)&&WritesItself<typename T::value_type>;

// A payload from anything an envelope carries: a Payload as it is, a record or a list of
// records with ToJson, or a value that converts to a generic JSON value (true, 0, "text").
template <typename T>
Payload MakePayload(T&& value) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Payload>) {
    return std::forward<T>(value);
  } else if constexpr (WritesItself<D>) {
    return Payload::Of<D>(std::forward<T>(value));
  } else if constexpr (RecordList<D>) {
    struct List {
      D items;
      void ToJson(Writer& w) const {
        w.BeginArray();
        for (const auto& r : items) r.ToJson(w);
        w.EndArray();
      }
    };
    return Payload::Of(List{std::forward<T>(value)});
  } else {
    return Payload(nlohmann::json(std::forward<T>(value)));
  }
}

// Shortest decimal text that reads back to the same double (exponent form only below 1e-6 or
// from 1e21 up), as JSON numbers are written.
std::string FormatDouble(double d);

}  // namespace tally::json
