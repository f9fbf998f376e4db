#ifndef FORMSTORE_TOOLS_WEB_FIELDS_H_
#define FORMSTORE_TOOLS_WEB_FIELDS_H_

// Fields as the front end names, shows and checks them.
//
// Names follow the listing's selectors: "h03" is header field 3, "d04" field
// 4 of a detail line (the line is given apart). Two digits at least.
//
// Input rules by type (the terminal field editor applies the same ones):
// types 1 to 5 are numbers with type - 1 decimals, 8 and 9 dates written
// DDMMYYYY, every other stored type text. Every stored value fits its
// field's width in bytes of the store's encoding. Lookup (40 to 49) and
// computed (30) fields are derived, and unstored ones (31 to 39) always
// empty: none of them is ever taken from input.

#include <optional>
#include <string>
#include <string_view>

#include "form/form.h"

namespace formstore::web {

enum class FieldKind { kText, kNumber, kDate, kReference, kLookup, kComputed, kUnstored };

FieldKind field_kind(int type);
inline bool is_input(int type) { return is_stored(type); }

// "h03" / "d04".
std::string field_name(bool header, int field);
// The field number of a name of the given area ('h' or 'd'), or nothing.
std::optional<int> parse_field_name(std::string_view name, char area, int count);

// Checks `value` (store bytes) against the rules of field `d`. Returns the
// message to show at the field, or nothing when the value is valid.
std::optional<std::string> check_value(const FieldDesc& d, std::string_view value);

}  // namespace formstore::web

#endif
