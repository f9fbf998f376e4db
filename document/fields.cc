/*
 * Classifies field types, converts between field ids and numbers, and finds a field's descriptor
 * in a form. Parsing checks only how an id is written, so its result may name a field the form
 * lacks. The range is checked in field_desc(), which answers null for such a field.
 */
#include "document/fields.h"

#include <charconv>

namespace formstore {

FieldKind field_kind(int type) {
  if (is_computed(type)) return FieldKind::kComputed;
  if (is_lookup(type)) return FieldKind::kLookup;
  if (is_reference(type)) return FieldKind::kReference;
  if (!is_stored(type)) return FieldKind::kUnstored;
  if (type >= 1 && type <= 5) return FieldKind::kNumber;
  if (type == 8 || type == 9) return FieldKind::kDate;
  return FieldKind::kText;
}

std::string field_id(bool header, int field) {
  // What "%c%02d" writes, without snprintf(): formimport names the field of
  // every value it reads, and an import of 20000 documents as JSON Lines
  // ran 2.17 instead of 2.95 billion instructions (callgrind).
  char buf[16];
  buf[0] = header ? 'h' : 'd';
  char* at = buf + 1;
  // to_chars() does not pad, so the leading zero is written here: 7 gives "d07", 123 gives "d123".
  if (field >= 0 && field < 10) *at++ = '0';
  at = std::to_chars(at, buf + sizeof buf, field).ptr;
  return std::string(buf, at);
}

std::optional<FieldId> parse_field_id(std::string_view id) {
  // At most five digits reach the loop, so the number stays within 99999 and needs no overflow
  // check.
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

const FieldDesc* field_desc(const Form& form, bool header, int line, int field) {
  // Tested before either area, because the header index is cast to size_t.
  if (field < 0) return nullptr;
  if (header) return field < form.nhead ? &form.head_fields[static_cast<size_t>(field)] : nullptr;
  if (line < 0 || line >= form.nlines || field >= form.nfields) return nullptr;
  return &form.line_field(line, field);
}

}  // namespace formstore
