/*
 * Converts values between the bytes of a store and UTF-8. Decoding of multi-byte text goes through
 * utf8_sequence(), which the validity check, the display and the way back to the store all share,
 * so they agree on what is valid. Pure ASCII is the same in both encodings and takes a short cut
 * in each conversion.
 */
#include "document/encoding.h"

#include "base/text.h"

namespace formstore {

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::optional<Encoding> parse_encoding(std::string_view name) {
  std::string n = ascii_lower(name);
  if (n == "iso-8859-1" || n == "iso8859-1" || n == "latin1") return Encoding::kLatin1;
  if (n == "utf-8" || n == "utf8") return Encoding::kUtf8;
  return std::nullopt;
}

const char* encoding_name(Encoding e) { return e == Encoding::kLatin1 ? "ISO-8859-1" : "UTF-8"; }

// Keeps the payload bits of the lead byte, then shifts in six bits per continuation byte: e2 82 ac
// gives 2, then 0x82, then 0x20ac. `code` is written only on success.
size_t utf8_sequence(std::string_view s, unsigned* code) {
  if (s.empty()) return 0;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned c = byte(0);
  if (c < 0x80) {
    *code = c;
    return 1;
  }
  size_t n;
  unsigned min;
  // Lead bytes c0 and c1 are left out because they could only spell values below 0x80, in overlong
  // form.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, min = 0x80, c &= 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, min = 0x800, c &= 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, min = 0x10000, c &= 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    c = (c << 6) | (byte(i) & 0x3f);
  }
  // `min` catches longer overlong forms, such as e0 80 80; the upper bound catches f4 90 80 80,
  // which decodes to 0x110000.
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  *code = c;
  return n;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned code;
    size_t n = utf8_sequence(s.substr(i), &code);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Does not check `c`: a surrogate would be encoded like any other value. For example, 0xe9 becomes
// c3 a9.
void append_utf8(unsigned c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

bool store_to_utf8(std::string_view value, Encoding encoding, std::string& out) {
  if (is_ascii(value)) {
    out.append(value);
    return true;
  }
  if (encoding == Encoding::kUtf8) {
    if (!valid_utf8(value)) return false;
    out.append(value);
    return true;
  }
  // In ISO-8859-1 the byte is the code point, so this cannot fail. The cast to unsigned char keeps
  // bytes from 0x80 up from turning negative.
  for (char ch : value) append_utf8(static_cast<unsigned char>(ch), out);
  return true;
}

std::string display_utf8(std::string_view bytes, Encoding encoding) {
  std::string out;
  out.reserve(bytes.size());
  if (encoding == Encoding::kLatin1 || is_ascii(bytes)) {
    // ASCII of either encoding may pass as ISO-8859-1, and that conversion always succeeds, so the
    // result is not checked.
    store_to_utf8(bytes, Encoding::kLatin1, out);
    return out;
  }
  for (size_t i = 0; i < bytes.size();) {
    unsigned code;
    if (size_t n = utf8_sequence(bytes.substr(i), &code)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      append_utf8(0xfffd, out);
      // Moves on by a single byte, so a valid character right after a bad byte is still found: e2
      // 41 shows U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

ConvertError utf8_to_store(std::string_view text, Encoding encoding, std::string& out) {
  // `text` must not be a view into `out`, which is emptied before `text` is read.
  out.clear();
  if (is_ascii(text)) {
    out.assign(text);
    return ConvertError::kNone;
  }
  for (size_t i = 0; i < text.size();) {
    unsigned code;
    size_t n = utf8_sequence(text.substr(i), &code);
    if (n == 0) return ConvertError::kBadUtf8;
    if (encoding == Encoding::kUtf8) {
      out.append(text.substr(i, n));
    } else {
      // Code points up to 0xff fit one byte; U+20AC does not and ends the conversion. After an
      // error `out` holds just the part converted so far.
      if (code > 0xff) return ConvertError::kNotLatin1;
      out.push_back(static_cast<char>(code));
    }
    i += n;
  }
  return ConvertError::kNone;
}

std::optional<std::string> to_store(std::string_view text, Encoding encoding) {
  std::string out;
  // Drops the partial output and the reason; callers that need the reason use utf8_to_store().
  if (utf8_to_store(text, encoding, out) != ConvertError::kNone) return std::nullopt;
  return out;
}

std::string convert_error_text(ConvertError error) {
  switch (error) {
    case ConvertError::kBadUtf8: return "is not valid UTF-8";
    case ConvertError::kNotLatin1: return "holds a character that ISO-8859-1 cannot encode";
    case ConvertError::kNone: break;
  }
  return "";
}

}  // namespace formstore
