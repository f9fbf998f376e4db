#ifndef FORMSTORE_TOOLS_FORMWEB_PAGE_PARTS_H_
#define FORMSTORE_TOOLS_FORMWEB_PAGE_PARTS_H_

// What the HTML pages share: answering with a page or an error page, the
// paths of a form's pages, the breadcrumbs, and the document a URL names.

#include <optional>
#include <string>
#include <string_view>

#include "tools/formweb/app.h"
#include "tools/formweb/http.h"

namespace formstore::web {

// Answers `status` with the page `body` (HTML) titled `title` (text).
void send_page(Response& res, int status, std::string_view title, const std::string& body);
// Answers `status` with an error page saying `message`.
void send_error(Response& res, int status, const std::string& message);

// "/forms/F" and "/forms/F/WHAT/KEY" (KEY as the browser shows it, UTF-8).
std::string form_path(const FormService& s);
std::string document_path(const FormService& s, const std::string& key_text, const char* what = "documents");

// The trail "Forms / F / LAST" above a page's heading.
std::string breadcrumbs(const FormService* s, const std::string& last = "");

// The form and document that a page's URL names (/forms/F/.../KEY, the
// first two groups of its pattern).
struct Named {
  FormService* form;
  LoadedDocument doc;
  std::string key_text;  // the key as the browser shows it
};
// Answers 404 itself when either is missing.
std::optional<Named> named_document(const App& app, const Request& req, Response& res);

// A value of a document as a page shows it (dates as dates), for the
// field `field` ("h03", "d02") of the form.
std::string shown_field_value(const Form& form, const std::string& field, const std::string& text);

void add_list_routes(Router& router, App& app);
void add_history_routes(Router& router, App& app);

}  // namespace formstore::web

#endif
