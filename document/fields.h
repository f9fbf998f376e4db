#ifndef FORMSTORE_DOCUMENT_FIELDS_H_
#define FORMSTORE_DOCUMENT_FIELDS_H_

// Fields as the front ends name and class them.
//
// A field id is "h" (a header field) or "d" (a field of a detail line; the
// line is given apart) and the field number in at least two digits: "h00",
// "d05", "h123". The listing's selectors, the exchange files, the web's
// field names and the change log's field numbers all follow it.
//
// Kinds by type: 1 to 5 numbers with type - 1 decimals, 8 and 9 dates
// written DDMMYYYY, every other data type text; reference fields (50 and
// more) hold keys of a reference table; lookup (40 to 49) and computed (30)
// fields are derived when a document is read, and unstored ones (31 to 39)
// are always empty: none of them is ever taken from input.

#include <optional>
#include <string>
#include <string_view>

#include "form/form.h"

namespace formstore {

enum class FieldKind { kText, kNumber, kDate, kReference, kLookup, kComputed, kUnstored };

FieldKind field_kind(int type);
// The decimals of a number field (type 1 to 5).
inline int number_decimals(int type) { return type - 1; }

// "h03" / "d04".
std::string field_id(bool header, int field);

struct FieldId {
  bool header = true;
  int field = 0;
};

// Parses a field id: "h" or "d" (either case) followed by one to five
// decimal digits only. Nothing for anything else. (field_id() of the result
// gives the id back when it was written the usual way.)
std::optional<FieldId> parse_field_id(std::string_view id);

// The descriptor of header field `field` or of field `field` of detail line
// `line`; null when the form has no such field.
const FieldDesc* field_desc(const Form& form, bool header, int line, int field);

}  // namespace formstore

#endif
