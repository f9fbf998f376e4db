/*
 * Converts values between the store's bytes and UTF-8, names form fields and quotes text for JSON
 * and CSV. The conversions into and out of the store share one strict UTF-8 decoder, so both
 * directions refuse the same malformed sequences. Labels come from cutting a form's masks into
 * lines and looking at the text around each field's position, with the field id as the last
 * resort. Most appending functions add to the caller's string, and a failed JSON conversion leaves
 * a partial value there.
 */
#include "tools/transfer.h"

#include <algorithm>
#include <cstdio>

namespace formstore {

namespace {

// Changes only A to Z, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Length of the valid UTF-8 sequence at the start of `s` and its code
// point; 0 when the bytes there are not one (a stray continuation byte, a
// cut sequence, an overlong form, a surrogate, a code point past U+10FFFF).
size_t utf8_sequence(std::string_view s, unsigned* code) {
  // The unsigned cast matters: a plain char may be signed, and bytes from 0x80 would then compare
  // as negative numbers.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned c = byte(0);
  if (c < 0x80) {
    *code = c;
    return 1;
  }
  size_t n;
  unsigned min;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, min = 0x80, c &= 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, min = 0x800, c &= 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, min = 0x10000, c &= 0x07;
  } else {
    return 0;
  }
  // Checked before the loop, which indexes up to n - 1.
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    // Each continuation byte must be 10xxxxxx and adds six bits. For e2 82 ac, c goes from 0x2 to
    // 0x82 to 0x20ac.
    if ((byte(i) & 0xc0) != 0x80) return 0;
    c = (c << 6) | (byte(i) & 0x3f);
  }
  // The lead byte alone does not rule these out: e0 80 af decodes to 0x2f, below the minimum of
  // 0x800, and f4 90 80 80 to 0x110000.
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  *code = c;
  return n;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned code;
    // i is below the size here, so the decoder gets at least the one byte it reads without
    // checking.
    size_t n = utf8_sequence(s.substr(i), &code);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::optional<Encoding> parse_encoding(std::string_view name) {
  std::string n = lower(name);
  if (n == "iso-8859-1" || n == "iso8859-1" || n == "latin1") return Encoding::kLatin1;
  if (n == "utf-8" || n == "utf8") return Encoding::kUtf8;
  return std::nullopt;
}

std::optional<TransferFormat> parse_format(std::string_view name) {
  std::string n = lower(name);
  if (n == "jsonl") return TransferFormat::kJsonl;
  if (n == "csv") return TransferFormat::kCsv;
  return std::nullopt;
}

bool store_to_utf8(std::string_view value, Encoding encoding, std::string& out) {
  // ASCII bytes are the same in both encodings and need no conversion.
  if (is_ascii(value)) {
    out.append(value);
    return true;
  }
  if (encoding == Encoding::kUtf8) {
    if (!valid_utf8(value)) return false;
    out.append(value);
    return true;
  }
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      // The top two bits go into the lead byte and the low six into the second: 0xe9 becomes c3
      // a9.
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return true;
}

ConvertError utf8_to_store(std::string_view text, Encoding encoding, std::string& out) {
  // Cleared before text is read, so text must not be a view into out. On an error out keeps what
  // was converted up to the bad character.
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
      // Latin-1 has no character above 0xff; up to there the code point is the byte itself.
      if (code > 0xff) return ConvertError::kNotLatin1;
      out.push_back(static_cast<char>(code));
    }
    i += n;
  }
  return ConvertError::kNone;
}

std::string field_id(bool header, int field) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d", header ? 'h' : 'd', field);
  return buf;
}

std::optional<FieldId> parse_field_id(std::string_view id) {
  // At most five digits follow the letter, so the number stays within 99999 and cannot overflow an
  // int.
  if (id.size() < 2 || id.size() > 6) return std::nullopt;
  FieldId f;
  char area = id[0];
  if (area == 'h' || area == 'H')
    f.header = true;
  else if (area == 'd' || area == 'D')
    f.header = false;
  else
    return std::nullopt;
  f.field = 0;
  for (char c : id.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    f.field = f.field * 10 + (c - '0');
  }
  return f;
}

namespace {

// The returned views point into mask, which must outlive them. Empty lines are kept because
// callers find rows by index; a final line feed adds no extra line.
std::vector<std::string_view> mask_lines(const std::string& mask) {
  std::vector<std::string_view> lines;
  std::string_view rest = until_nul(mask);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The text left of column `col` on `row`: back to the nearest '_', gap of two
// blanks or the row's start.
std::string label_left_of(std::string_view row, int col) {
  // This also keeps a negative column from turning into a huge size in the cast below.
  if (col <= 0) return "";
  std::string_view s = row.substr(0, std::min(row.size(), static_cast<size_t>(col)));
  size_t blank = s.rfind('_');
  if (blank != std::string_view::npos) s.remove_prefix(blank + 1);
  // Trimmed before the gap search, or the blanks just before the field would count as the gap.
  // With "  x  Ship to " the trim leaves "x  Ship to", and the cut at the gap leaves "Ship to".
  s = trim(s);
  size_t gap = s.rfind("  ");
  if (gap != std::string_view::npos) s.remove_prefix(gap + 2);
  return std::string(trim(s));
}

// The pointer is into lines and is null for an index outside it, so callers may pass computed rows
// unchecked.
const std::string_view* line_at(const std::vector<std::string_view>& lines, long index) {
  if (index < 0 || index >= static_cast<long>(lines.size())) return nullptr;
  return &lines[static_cast<size_t>(index)];
}

}  // namespace

std::vector<std::string> header_labels(const Form& form) {
  std::vector<std::string_view> lines = mask_lines(form.header_mask);
  std::vector<std::string> labels;
  for (int i = 0; i < form.nhead; ++i) {
    const FieldDesc& f = form.head_fields[static_cast<size_t>(i)];
    // Rows count from 1 and the lines from 0.
    const std::string_view* row = line_at(lines, f.row - 1L);
    std::string label = row ? label_left_of(*row, f.col) : "";
    labels.push_back(label.empty() ? field_id(true, i) : label);
  }
  return labels;
}

std::vector<std::string> detail_labels(const Form& form) {
  std::vector<std::string> labels;
  if (form.nlines <= 0) {
    for (int j = 0; j < form.nfields; ++j) labels.push_back(field_id(false, j));
    return labels;
  }
  std::vector<std::string_view> lines = mask_lines(form.detail_mask);
  long first = -1;  // the mask line of detail line 0's fields
  for (size_t k = 0; k < lines.size() && first < 0; ++k)
    if (lines[k].find('_') != std::string_view::npos) first = static_cast<long>(k);
  const int row0 = form.line_field(0, 0).row;
  for (int j = 0; j < form.nfields; ++j) {
    const FieldDesc& f = form.line_field(0, j);
    std::string label;
    if (first >= 0) {
      if (const std::string_view* row = line_at(lines, first + (f.row - row0))) label = label_left_of(*row, f.col);
      const std::string_view* heading = line_at(lines, first + (f.row - row0) - 1);
      // The heading is used only when nothing stands left of the field. A column past the
      // heading's end is skipped, since substr would throw there.
      if (label.empty() && heading && f.col >= 0 && static_cast<size_t>(f.col) < heading->size()) {
        // Stays this large for the last field on the row; substr then stops at the heading's end.
        int next = 1 << 30;  // the column of the next field on the row
        for (int k = 0; k < form.nfields; ++k) {
          const FieldDesc& g = form.line_field(0, k);
          if (g.row == f.row && g.col > f.col) next = std::min<int>(next, g.col);
        }
        label = std::string(trim(heading->substr(static_cast<size_t>(f.col), static_cast<size_t>(next - f.col))));
      }
    }
    labels.push_back(label.empty() ? field_id(false, j) : label);
  }
  return labels;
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
    // Bytes from 0x80 pass unchecked, so the caller must supply valid UTF-8.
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
    // The waiting run has to go out before the special byte to keep the order.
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
      // out already holds the opening quote and the text before the bad sequence, so the caller
      // must discard or cut it back.
      if (n == 0) return false;
      out.append(value.substr(i, n));
      i += n;
    }
    // i is already past the character just written, so the next run starts there.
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
    // A quote is written twice: say "hi" becomes "say ""hi""".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace formstore

namespace formstore {

bool append_csv_value(std::string_view value, Encoding encoding, std::string& out) {
  bool plain = true;  // ASCII without a character that needs quoting
  for (char c : value) plain = plain && static_cast<unsigned char>(c) < 0x80 && !csv_special(c);
  if (plain) {
    out.append(value);
    return true;
  }
  // Converting into a separate string leaves out untouched when the value is not valid.
  std::string text;
  if (!store_to_utf8(value, encoding, text)) return false;
  append_csv_field(text, out);
  return true;
}

}  // namespace formstore
