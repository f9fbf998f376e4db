#ifndef FORMSTORE_TOOLS_FORMWEB_FIELDS_H_
#define FORMSTORE_TOOLS_FORMWEB_FIELDS_H_

// Fields as the web names them: the field ids of document/fields.h ("h03",
// "d04", the detail line given apart), written the usual way only, so that
// one field has one name in a form post or a JSON body.

#include <optional>
#include <string_view>

#include "document/fields.h"

namespace formstore::web {

// The field number of `name` in the area `area` ('h' or 'd') of a form
// with `count` fields there; nothing when `name` is not such a field's id
// as field_id() writes it.
inline std::optional<int> parse_field_name(std::string_view name, char area, int count) {
  std::optional<FieldId> id = parse_field_id(name);
  if (!id || name[0] != area || id->field >= count || field_id(id->header, id->field) != name) return std::nullopt;
  return id->field;
}

}  // namespace formstore::web

#endif
