// Fuzzes the form parameter file reader with each tool's limits. A form that
// is accepted must be usable: its records, built for an empty document, have
// exactly the record lengths the reader worked out, and the computed-field
// setup runs over it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/failure.h"
#include "form/form.h"
#include "form/formula.h"
#include "fuzz/fuzz_support.h"
#include "store/document.h"
#include "store/records.h"
#include "form/profile.h"

namespace {

using formstore::fuzz::check;

// The counts are checked before anything uses them, since the table sizes, the loops and the spans
// below are all computed from them. A failed check aborts, so it cannot pass for a rejection.
void check_form(const formstore::Form& form, const formstore::Profile& profile) {
  check(form.nhead >= 1 && form.nhead <= profile.max_head_fields, "header field count beyond the profile");
  check(form.nlines >= 0 && form.nlines <= profile.max_lines, "line count beyond the profile");
  check(form.nfields >= 0 && form.nfields <= profile.max_fields, "fields per line beyond the profile");
  check(form.head_fields.size() == static_cast<size_t>(form.nhead), "header descriptor table size");
  // The detail descriptors of all lines lie in one flat table: 3 lines of 5 fields need 15
  // entries, and no lines need none. Both factors are widened first, so the product is not formed
  // in int.
  check(form.line_fields.size() == static_cast<size_t>(form.nlines) * static_cast<size_t>(form.nfields),
        "detail descriptor table size");
  for (const formstore::FieldDesc& f : form.head_fields) check(f.len >= 0 && f.len <= formstore::kMaxWidth, "header width");
  for (const formstore::FieldDesc& f : form.line_fields) check(f.len >= 0 && f.len <= formstore::kMaxWidth, "detail width");

  formstore::Document document;
  document.reset(form);
  std::string record;
  formstore::format_head_record(form, document, record);
  check(static_cast<long>(record.size()) == form.head_reclen, "header record length differs from the form's");
  for (int q = 0; q < form.nlines; ++q) {
    document.ptr[q] = q;
    formstore::format_line_record(form, document, q, 0, record);
    check(static_cast<long>(record.size()) == form.line_reclen, "line record length differs from the form's");
  }

  // These formulas stay the same while the form varies: with nfields 0 there is no d00 to read and
  // no detail field to set, and the setup and the passes must cope with that.
  formstore::Computed computed(form, {{'h', 1, "h00 2 *"}, {'d', 1, "d00 h00 +"}});
  std::string expansion;
  computed.header_pass(document.head, expansion);
  for (int q = 0; q < form.nlines; ++q)
    computed.line_pass(q, document.head,
                       std::span<std::string>(document.doc)
                           .subspan(static_cast<size_t>(q) * form.nfields, static_cast<size_t>(form.nfields)),
                       expansion);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(formstore::fuzz::as_view(data, size));
  for (const formstore::Profile* profile :
       {&formstore::kFormputProfile, &formstore::kFormputsProfile, &formstore::kFormlistProfile}) {
    formstore::Form form;
    try {
      form = formstore::parse_form(text, *profile);
    } catch (const formstore::Failure&) {
      continue;  // a clean rejection
    }
    // Called outside the try: once a form is accepted, a Failure from building its records or
    // running its formulas escapes and counts as a crash.
    check_form(form, *profile);
  }
  return 0;
}
