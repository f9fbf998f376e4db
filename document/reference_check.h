#ifndef FORMSTORE_DOCUMENT_REFERENCE_CHECK_H_
#define FORMSTORE_DOCUMENT_REFERENCE_CHECK_H_

// Whether the key in a reference field names a record of its table. An
// unknown key is no error (the update tools store it; the listing shows the
// key with blanks for its data), but a front end where a person types says
// so at the field, as a warning.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document/validate.h"
#include "form/form.h"
#include "form/reftable.h"
#include "store/document.h"

namespace formstore {

// The warning for the key `key` of reference field `d` ("is not a key of
// customers.dat"), or nothing: when the key is empty, when the table has it,
// or when `d` is no reference field. The table's key list must be loaded
// (RefTables::load_key_lists()).
std::optional<std::string> unknown_reference(RefTables& tables, const Form& form, const FieldDesc& d,
                                             std::string_view key);

// The warnings of every reference field of `values` (the header, then the
// lines that hold values), as FieldErrors whose message is the warning.
std::vector<FieldError> unknown_references(RefTables& tables, const Form& form, const NewValues& values);

}  // namespace formstore

#endif
