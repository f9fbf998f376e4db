#ifndef FORMSTORE_BASE_TEXT_H_
#define FORMSTORE_BASE_TEXT_H_

// The fixed-width text readers and writers of the file formats: values as
// terminated strings, white space and numbers the way the C conversions of
// those formats read them, and blank-padded fields.

#include <optional>
#include <string>
#include <string_view>

namespace formstore {

// A value as a terminated string: the text up to its first zero byte.
inline std::string_view until_nul(std::string_view v) {
  size_t z = v.find('\0');
  return z == std::string_view::npos ? v : v.substr(0, z);
}

// White space as the "%d" and "%s" conversions skip it.
inline bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a number at the start of `s` the way "%2d" does: white space
// skipped, then at most two characters of an optional sign and digits. Sets
// `used` to the characters taken; nothing when no digit follows.
inline std::optional<int> read_2d(std::string_view s, size_t& used) {
  size_t i = 0;
  while (i < s.size() && is_c_space(s[i])) ++i;
  size_t end = i + 2 < s.size() ? i + 2 : s.size();
  bool negative = false;
  if (i < end && (s[i] == '-' || s[i] == '+')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i >= end || s[i] < '0' || s[i] > '9') return std::nullopt;
  int n = 0;
  while (i < end && s[i] >= '0' && s[i] <= '9') n = n * 10 + (s[i++] - '0');
  used = i;
  return negative ? -n : n;
}

// Appends `value` (up to its first zero byte) left-justified, padded with
// blanks and cut to `width` characters: the "%-W.Ws" conversion.
inline void append_field(std::string& out, std::string_view value, int width) {
  if (width <= 0) return;
  std::string_view v = until_nul(value);
  size_t w = static_cast<size_t>(width);
  if (v.size() >= w) {
    out.append(v.data(), w);
  } else {
    out.append(v.data(), v.size());
    out.append(w - v.size(), ' ');
  }
}

// The value without its trailing blanks (the padding of the fixed-width
// records).
inline std::string_view without_padding(std::string_view v) {
  size_t n = v.size();
  while (n > 0 && v[n - 1] == ' ') --n;
  return v.substr(0, n);
}

// `s` with the ASCII letters A to Z in lower case.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Removes trailing blanks.
inline void trim_right(std::string& v) {
  size_t n = v.size();
  while (n > 0 && v[n - 1] == ' ') --n;
  v.resize(n);
}

}  // namespace formstore

#endif
