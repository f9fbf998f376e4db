#ifndef FORMSTORE_DOCUMENT_VALIDATE_H_
#define FORMSTORE_DOCUMENT_VALIDATE_H_

// The rules of the values that a front end takes in, written once for all
// of them.
//
// Every stored value:
//   - holds no line end and no zero byte (what no record can hold; the save
//     transaction refuses them too, whatever the front end);
//   - fits its field's width once its trailing blanks are left out (they
//     are the records' padding); a front end that cuts values to the width
//     instead (formput) says so with ValueRules::cut_over_wide;
// and, with ValueRules::type_rules (the front ends where a person types):
//   - a number field (types 1 to 5) holds an optional '-', digits, and for
//     types 2 to 5 an optional '.' with at most type - 1 decimals;
//   - a date field (types 8 and 9) holds a day of the calendar as DDMMYYYY;
//   - a detail line that holds values has its first field filled in (a
//     line is kept with its first field only);
//   - the document's key (header field 0) is not empty, when the caller
//     needs one.
// Values that arrive as UTF-8 text must also convert to the store's
// encoding (see encoding.h). Lookup, computed and unstored fields are never
// taken from input, so they are never checked.
//
// A reference value that is not a key of its table is no error: it is saved
// (its lookups show blanks, and formcheck counts it), so a front end shows it
// as a warning (see reference_check.h).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document/encoding.h"
#include "form/form.h"
#include "store/document.h"

namespace formstore {

// A value refused at its field: `field` is its id ("h03", "d02"), `line`
// its detail line (-1 in the header).
struct FieldError {
  std::string field;
  int line = -1;
  std::string message;
};

struct ValueRules {
  bool cut_over_wide = false;  // over-wide values are cut to the width, not refused
  bool type_rules = true;      // numbers, dates, lines and keys as above
  bool key_needed = false;     // header field 0 must not be empty
  Encoding encoding = Encoding::kLatin1;  // words the width as characters (ISO-8859-1) or bytes (UTF-8)
};

// What is wrong with the store bytes `value` of a field described by `d`,
// as words that follow "the value" ("holds a line end", "must be a whole
// number"), to show at the field; nothing when it is valid.
std::optional<std::string> check_value(const FieldDesc& d, std::string_view value, const ValueRules& rules);

// The store bytes of the UTF-8 text `text` for field `d`, into `out`, and
// what is wrong with them (conversion first, then check_value()).
std::optional<std::string> value_from_utf8(const FieldDesc& d, std::string_view text, const ValueRules& rules,
                                           std::string& out);

// Every refused stored value of `values`, in field order, the lines after
// the header.
std::vector<FieldError> check_values(const Form& form, const NewValues& values, const ValueRules& rules);

// True when detail line q of `values` holds a value in a stored field.
bool line_has_values(const Form& form, const NewValues& values, int q);

}  // namespace formstore

#endif
