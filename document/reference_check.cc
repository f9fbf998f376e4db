/*
 * Looks up reference keys in their tables and words a warning for each one not found. The
 * single-field check decides; the whole-document check runs it over the header and then the lines,
 * adding field id and line number.
 */
#include "document/reference_check.h"

#include "base/text.h"
#include "document/fields.h"

namespace formstore {

std::optional<std::string> unknown_reference(RefTables& tables, const Form& form, const FieldDesc& d,
                                             std::string_view key) {
  if (!is_reference(d.type)) return std::nullopt;
  // Padding is no part of the key: "C0002   " is looked up as "C0002", and a value of blanks only
  // counts as empty.
  std::string_view k = without_padding(until_nul(key));
  if (k.empty()) return std::nullopt;
  const int t = ref_table(d.type);
  // The number indexes table_files below, which has slots 0 to 19; type 69 would give 20, so it
  // yields no warning.
  if (t < 0 || t >= kTableSlots) return std::nullopt;
  if (tables.fetch_data(t, k, d.len) == 1) return std::nullopt;
  return "is not a key of " + form.table_files[static_cast<size_t>(t)];
}

std::vector<FieldError> unknown_references(RefTables& tables, const Form& form, const NewValues& values) {
  std::vector<FieldError> out;
  for (int i = 0; i < form.nhead; ++i)
    if (auto w = unknown_reference(tables, form, form.head_fields[static_cast<size_t>(i)], values.head[static_cast<size_t>(i)]))
      out.push_back({field_id(true, i), -1, *w});
  for (int q = 0; q < form.nlines; ++q) {
    if (!line_has_values(form, values, q)) continue;
    for (int j = 0; j < form.nfields; ++j)
      if (auto w = unknown_reference(tables, form, form.line_field(q, j), values.line(q, j)))
        out.push_back({field_id(false, j), q, *w});
  }
  return out;
}

}  // namespace formstore
