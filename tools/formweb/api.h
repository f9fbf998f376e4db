#ifndef FORMSTORE_TOOLS_WEB_API_H_
#define FORMSTORE_TOOLS_WEB_API_H_

// The JSON forms of documents, shared by the API and the pages' scripts.
// See docs/web.md for every route.

#include <nlohmann/json.hpp>

#include "tools/formweb/app.h"

namespace formstore::web {

// {"h00": "...", ...}: every header field of `head`.
nlohmann::json header_json(const Form& form, const std::vector<std::string>& head, Encoding e);
// [{"line": q, "fields": {"d00": ...}}] of the present lines (pointer >= 0).
nlohmann::json lines_json(const Form& form, const Document& d, Encoding e);
// The field errors as [{"field", "line"?, "error", "label"}], the label
// being the field's (document/labels.h).
nlohmann::json errors_json(const FormService& service, const std::vector<FieldError>& errors);
// Posted {"header": {...}, "lines": [{"line", "fields"}]} as store values;
// refusals go to `errors`. A body that is not such an object throws
// std::invalid_argument.
NewValues values_from_json(const FormService& form, Encoding e, const nlohmann::json& body,
                           std::vector<FieldError>& errors);

}  // namespace formstore::web

#endif
