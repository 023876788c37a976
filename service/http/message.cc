/*
 * Implements the header list, the decoded name/value pairs, query and target parsing, path
 * escaping and the form access of a request. Headers matches names case-insensitively and Values
 * matches them exactly, each by a linear scan in arrival order. ParseQuery feeds both Query() and
 * PostForm(), and FormValue looks in the body form before the query. A lookup that finds nothing
 * returns an empty text.
 */
#include "service/http/message.h"

#include <algorithm>
#include <cctype>

#include "common/http_client/encoding.h"

namespace tally::httpd {
namespace {

// The sizes are compared first, so the element-wise compare never reads past either text; the cast
// to unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Only spaces and tabs are stripped, from both ends; an all-blank text becomes empty.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The first matching field wins, so a repeated name yields its earliest value.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return std::string();
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreCase(n, name)) out.push_back(v);
  }
  return out;
}

// Because Del comes before Add, the new field goes to the end of the list instead of taking the
// old field's position.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

std::string Values::Get(std::string_view name) const {
  for (const auto& [n, v] : pairs_) {
    if (n == name) return v;
  }
  return std::string();
}

bool Values::Has(std::string_view name) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == name; });
}

void Values::Add(std::string name, std::string value) {
  pairs_.emplace_back(std::move(name), std::move(value));
}

// Splits on '&' and skips empty pairs; a pair without '=' gets an empty value. For example,
// "a=1&&b" gives a="1" and b="".
Values ParseQuery(std::string_view query, std::string* error) {
  Values values;
  auto note = [&](std::string message) {
    // Only the first problem is kept; later ones are dropped.
    if (error != nullptr && error->empty()) *error = std::move(message);
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // When there is no '&', this pair was the last one, so nothing is left to split.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair that contains ';' is dropped whole, even when the rest of it would decode.
    if (pair.find(';') != std::string_view::npos) {
      note("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto name = http::Unescape(pair.substr(0, eq), true);
    if (!name) {
      note(name.error().message);
      continue;
    }
    auto value = http::Unescape(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!value) {
      note(value.error().message);
      continue;
    }
    values.Add(std::move(name).value(), std::move(value).value());
  }
  return values;
}

// Each byte outside ASCII letters and digits and the listed set becomes "%XX" in upper-case hex.
// For example, a space gives "%20" and the byte 0xC3 gives "%C3".
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    // The c < 0x80 test keeps bytes above 0x7F away from isalnum, so they are always escaped.
    bool keep = c < 0x80 && (std::isalnum(c) ||
                             std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos);
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<Target> ParseTarget(std::string_view target) {
  std::string_view rest = target;
  if (rest == "*") return Target{"*", ""};
  if (rest.empty() || rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    size_t sep = rest.find("://");
    bool scheme_ok =
        sep != std::string_view::npos && sep > 0 &&
        std::all_of(rest.begin(), rest.begin() + sep, [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
    if (!scheme_ok) return MakeError("invalid URI for request");
    rest.remove_prefix(sep + 3);
    size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  size_t q = rest.find('?');
  Target out;
  // The query is kept encoded; only the path is unescaped.
  if (q != std::string_view::npos) out.raw_query = std::string(rest.substr(q + 1));
  auto path = http::Unescape(rest.substr(0, q), false);
  if (!path) return path.error();
  out.path = std::move(path).value();
  return out;
}

std::string HttpRequest::PathVar(std::string_view name) const {
  auto it = path_vars.find(name);
  return it == path_vars.end() ? std::string() : it->second;
}

Values HttpRequest::PostForm() const {
  if (method != "POST" && method != "PUT" && method != "PATCH") return Values();
  std::string content_type = headers.Get("Content-Type");
  std::string_view type = content_type;
  // Parameters after ';' are cut off and the blanks around the type are trimmed, so
  // "Application/X-WWW-Form-Urlencoded ; charset=utf-8" still matches.
  type = TrimSpace(type.substr(0, type.find(';')));
  if (!EqualsIgnoreCase(type, "application/x-www-form-urlencoded")) return Values();
  return ParseQuery(body);
}

// The body is parsed again on each call. Has() lets a form field that is present but empty win
// over the query.
std::string HttpRequest::FormValue(std::string_view name) const {
  Values form = PostForm();
  if (form.Has(name)) return form.Get(name);
  return Query().Get(name);
}

// Set replaces any earlier Content-Type, and assign replaces any body the handler already wrote.
void WriteTextError(HttpResponse& res, int status, std::string_view text) {
  res.status = status;
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.body.assign(text);
  res.body.push_back('\n');
}

}  // namespace tally::httpd
