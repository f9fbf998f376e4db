/*
 * Converts text between the store's bytes and the browser's UTF-8. Both directions go through the
 * same decoder, which checks one character at a time and reports its length. Towards the browser
 * the conversion never fails, because undecodable bytes are replaced; towards the store the first
 * character that cannot be kept abandons the whole text. No state is kept between calls.
 */
#include "tools/web/encoding.h"

#include <cstdint>
#include <strings.h>

namespace formstore::web {

namespace {

void put_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one UTF-8 character at s[i]; returns its length, 0 when the
// bytes there are not a valid (shortest-form, non-surrogate) character.
size_t decode_utf8(std::string_view s, size_t i, uint32_t& c) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char lead = b(0);
  size_t n;
  // The smallest code point that needs n bytes. The bytes C0 80 decode to 0, below the minimum
  // 0x80 for two bytes, so they are refused as overlong.
  uint32_t min;
  if (lead < 0x80) {
    c = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    n = 2, c = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, c = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(k) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::optional<Encoding> parse_encoding(std::string_view name) {
  // strcasecmp needs a terminating NUL, which a string_view does not promise.
  std::string n(name);
  if (strcasecmp(n.c_str(), "ISO-8859-1") == 0 || strcasecmp(n.c_str(), "latin1") == 0) return Encoding::kLatin1;
  if (strcasecmp(n.c_str(), "UTF-8") == 0 || strcasecmp(n.c_str(), "utf8") == 0) return Encoding::kUtf8;
  return std::nullopt;
}

const char* encoding_name(Encoding e) { return e == Encoding::kLatin1 ? "ISO-8859-1" : "UTF-8"; }

std::string to_browser(std::string_view bytes, Encoding e) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    uint32_t c;
    if (e == Encoding::kLatin1) {
      put_utf8(out, static_cast<unsigned char>(bytes[i++]));
    } else if (size_t n = decode_utf8(bytes, i, c)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // Skips one byte only, so a valid character right after a bad byte is still decoded.
      put_utf8(out, 0xFFFD);
      ++i;
    }
  }
  return out;
}

std::optional<std::string> to_store(std::string_view text, Encoding e) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t c;
    size_t n = decode_utf8(text, i, c);
    if (n == 0) return std::nullopt;
    if (e == Encoding::kLatin1) {
      // Code points up to 0xFF equal their ISO-8859-1 byte, so the cast below loses nothing.
      if (c > 0xFF) return std::nullopt;
      out += static_cast<char>(c);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace formstore::web
