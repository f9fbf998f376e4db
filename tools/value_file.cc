#include "tools/value_file.h"

#include <optional>

#include "base/text.h"

namespace formstore {

namespace {

// Reads a number at `pos` the way "%2d" does; on success moves `pos` past it.
bool read_number(std::string_view text, size_t& pos, int& value) {
  size_t used = 0;
  std::optional<int> n = read_2d(text.substr(pos), used);
  if (!n) return false;
  value = *n;
  pos += used;
  return true;
}

}  // namespace

std::vector<ValueEntry> parse_value_file(std::string_view text) {
  std::vector<ValueEntry> entries;
  size_t pos = 0;
  while (pos < text.size()) {
    char c = text[pos++];
    if (c != 'H' && c != 'D') continue;
    ValueEntry e;
    e.header = c == 'H';
    size_t p = pos;
    if (e.header) {
      if (!read_number(text, p, e.field)) continue;
    } else {
      if (!read_number(text, p, e.line) || !read_number(text, p, e.field)) continue;
    }
    // The value runs to the line end; the last character read (the line
    // end, or the last character of a file without one) is dropped.
    size_t nl = text.find('\n', p);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    if (end > p) e.value.assign(text.substr(p, end - p - 1));
    size_t z = e.value.find('\0');
    if (z != std::string::npos) e.value.resize(z);
    pos = end;
    entries.push_back(std::move(e));
  }
  return entries;
}

NewValues apply_entries(const Form& form, const std::vector<ValueEntry>& entries) {
  NewValues v;
  v.nfields = form.nfields;
  v.head.assign(static_cast<size_t>(form.nhead), std::string());
  v.doc.assign(static_cast<size_t>(form.nlines) * form.nfields, std::string());
  for (const ValueEntry& e : entries) {
    if (e.field < 0) continue;
    if (e.header) {
      if (e.field < form.nhead) v.head[e.field] = e.value;
    } else if (e.line >= 0 && e.line < form.nlines && e.field < form.nfields) {
      v.doc[static_cast<size_t>(e.line) * form.nfields + e.field] = e.value;
    }
  }
  return v;
}

}  // namespace formstore
