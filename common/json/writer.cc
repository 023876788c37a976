/*
 * Builds JSON text by appending to out_. need_comma_ records whether the next sibling needs a
 * comma: scalars and closing brackets set it, while opening brackets and keys clear it. The caller
 * must pair each Begin with its End and write a Key before each member value; Writer does not
 * check this. Strings pass through AppendQuoted with the chosen escape mode, and doubles pass
 * through FormatDouble. Value walks a generic nlohmann value recursively, and Payload picks null,
 * Value or the record's ToJson depending on what it holds.
 */
#include "common/json/writer.h"

#include <charconv>
#include <cmath>

#include "common/json/utf8.h"

namespace tally::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

void AppendQuoted(std::string& out, std::string_view s, Escape escape) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII is handled one byte at a time; only bytes of 0x80 and above go through DecodeUtf8.
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        default:
          break;
      }
      if (c < 0x20 || (escape == Escape::kHtmlSafe && (c == '<' || c == '>' || c == '&'))) {
        AppendUnicodeEscape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    char32_t cp;
    size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";  // an invalid byte never reaches the document
      ++i;
      continue;
    }
    // The line and paragraph separators end a line in JavaScript; they are always escaped.
    if (cp == 0x2028 || cp == 0x2029) {
      AppendUnicodeEscape(out, static_cast<unsigned>(cp));
    } else {
      // Valid multibyte text is copied byte for byte, not escaped.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// 24 characters hold every 64-bit integer with its sign.
template <typename Integer>
void AppendInteger(std::string& out, Integer n) {
  // int64's minimum takes 20 characters with its sign, so the buffer leaves room to spare.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

}  // namespace

std::string FormatDouble(double d) {
  if (!std::isfinite(d)) return "null";  // JSON has no text for them
  char buf[64];
  double abs = std::fabs(d);
  // Zero is kept out of the exponent form so that 0 and -0 print as "0" and "-0". 1e20 prints as
  // 21 digits in fixed form, while 1e21 switches to "1e+21".
  bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  // With no precision given, to_chars writes the shortest text that reads back to the same double.
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, d,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, end);
  if (exponent) {
    // "1e-07" -> "1e-7": a negative exponent keeps no leading zero.
    size_t n = text.size();
    // to_chars writes at least two exponent digits, so "1e-07" is trimmed to "1e-7". "1e-10" and
    // positive exponents such as "1e+21" are left as they are.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  return text;
}

Writer::Writer(Escape escape) : escape_(escape) {}

void Writer::Separate() {
  if (need_comma_) out_ += ',';
}

Writer& Writer::BeginObject() {
  Separate();
  out_ += '{';
  // The first member of a new object needs no comma.
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  // The closed object is now a finished sibling, so whatever follows it needs a comma.
  need_comma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  Separate();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  Separate();
  AppendQuoted(out_, name, escape_);
  out_ += ':';
  // The value that follows a key must not be preceded by a comma.
  need_comma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  Separate();
  AppendQuoted(out_, text, escape_);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Int(int64_t n) {
  Separate();
  AppendInteger(out_, n);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Uint(uint64_t n) {
  Separate();
  AppendInteger(out_, n);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Double(double d) {
  Separate();
  out_ += FormatDouble(d);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
  need_comma_ = true;
  return *this;
}

Writer& Writer::Null() {
  Separate();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

// Goes through String, so the escape mode applies to the time text as well.
Writer& Writer::Time(const Timestamp& t) { return String(t.ToRfc3339()); }

Writer& Writer::Value(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::boolean:
      return Bool(value.get<bool>());
    case T::number_integer:
      return Int(value.get<int64_t>());
    case T::number_unsigned:
      return Uint(value.get<uint64_t>());
    case T::number_float:
      return Double(value.get<double>());
    case T::string:
      return String(value.get_ref<const std::string&>());
    case T::array:
      BeginArray();
      for (const auto& item : value) Value(item);
      return EndArray();
    case T::object:
      // nlohmann keeps object members in a std::map: ascending byte order of the names.
      BeginObject();
      // Members come out in the object's ascending byte order, not in the order they were parsed.
      for (const auto& [name, item] : value.items()) {
        Key(name);
        Value(item);
      }
      return EndObject();
    default:  // null, binary, discarded
      return Null();
  }
}

// A JSON null leaves the variant as monostate, so present() is false, just as for Payload().
Payload::Payload(nlohmann::json value) {
  if (!value.is_null()) value_ = std::move(value);
}

// An empty pointer is also treated as absent.
Payload::Payload(std::shared_ptr<const Writable> record) {
  if (record) value_ = std::move(record);
}

// Absent payloads write "null".
void Payload::WriteTo(Writer& w) const {
  if (const auto* generic = std::get_if<nlohmann::json>(&value_)) {
    w.Value(*generic);
  } else if (const auto* record = std::get_if<std::shared_ptr<const Writable>>(&value_)) {
    (*record)->ToJson(w);
  } else {
    w.Null();
  }
}

}  // namespace tally::json
