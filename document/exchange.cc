#include "document/exchange.h"

#include "base/text.h"

namespace formstore {

std::optional<ExchangeFormat> parse_format(std::string_view name) {
  std::string n = ascii_lower(name);
  if (n == "jsonl") return ExchangeFormat::kJsonl;
  if (n == "csv") return ExchangeFormat::kCsv;
  return std::nullopt;
}

namespace {

// Appends the JSON escape of a quote, a backslash or a control character.
void append_json_escape(unsigned char c, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out.append("\\\""); break;
    case '\\': out.append("\\\\"); break;
    case '\n': out.append("\\n"); break;
    case '\r': out.append("\\r"); break;
    case '\t': out.append("\\t"); break;
    default:
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
  }
}

}  // namespace

void append_json_string(std::string_view text, std::string& out) {
  out.push_back('"');
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    append_json_escape(c, out);
  }
  out.append(text.substr(plain));
  out.push_back('"');
}

bool append_json_value(std::string_view value, Encoding encoding, std::string& out) {
  // One pass: runs of plain ASCII are copied whole; a byte from 0x80 starts
  // a character (two bytes in UTF-8 for ISO-8859-1, a checked sequence for
  // UTF-8); quotes, backslashes and control characters are escaped.
  out.push_back('"');
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(value.substr(plain, i - plain));
    if (c < 0x80) {
      append_json_escape(c, out);
      ++i;
    } else if (encoding == Encoding::kLatin1) {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
      ++i;
    } else {
      unsigned code;
      size_t n = utf8_sequence(value.substr(i), &code);
      if (n == 0) return false;
      out.append(value.substr(i, n));
      i += n;
    }
    plain = i;
  }
  out.append(value.substr(plain));
  out.push_back('"');
  return true;
}

namespace {

bool csv_special(char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; }

}  // namespace

void append_csv_field(std::string_view text, std::string& out) {
  bool plain = true;
  for (char c : text) plain = plain && !csv_special(c);
  if (plain) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

bool append_csv_value(std::string_view value, Encoding encoding, std::string& out) {
  bool plain = true;  // ASCII without a character that needs quoting
  for (char c : value) plain = plain && static_cast<unsigned char>(c) < 0x80 && !csv_special(c);
  if (plain) {
    out.append(value);
    return true;
  }
  std::string text;
  if (!store_to_utf8(value, encoding, text)) return false;
  append_csv_field(text, out);
  return true;
}

}  // namespace formstore
