#include "document/fields.h"

#include <cstdio>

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
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d", header ? 'h' : 'd', field);
  return buf;
}

std::optional<FieldId> parse_field_id(std::string_view id) {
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
  if (field < 0) return nullptr;
  if (header) return field < form.nhead ? &form.head_fields[static_cast<size_t>(field)] : nullptr;
  if (line < 0 || line >= form.nlines || field >= form.nfields) return nullptr;
  return &form.line_field(line, field);
}

}  // namespace formstore
