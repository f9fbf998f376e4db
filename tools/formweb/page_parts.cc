/*
 * Builds the HTML answers, links and breadcrumb trail that the page routes share, and finds the
 * form and document that a URL names. Pages go out through send_page, which puts the current user
 * into the layout; send_error uses it too. Bodies must already be HTML, while error messages are
 * plain text and are escaped here. When named_document returns nothing it has already filled in
 * the response, so the caller must leave that alone.
 */
#include "tools/formweb/page_parts.h"

#include "document/fields.h"
#include "tools/formweb/html.h"
#include "tools/formweb/layout.h"

namespace formstore::web {

void send_page(Response& res, int status, std::string_view title, const std::string& body) {
  res.status = status;
  res.set_content(html_page(title, body, current_user()), "text/html; charset=utf-8");
}

void send_error(Response& res, int status, const std::string& message) {
  send_page(res, status, "Error", "<h1>Error</h1><p class=\"error\" role=\"alert\">" + escape(message) + "</p>");
}

std::string form_path(const FormService& s) { return "/forms/" + url_segment(s.name()); }

std::string document_path(const FormService& s, const std::string& key_text, const char* what) {
  return form_path(s) + "/" + what + "/" + url_segment(key_text);
}

std::string breadcrumbs(const FormService* s, const std::string& last) {
  std::string out = "<nav aria-label=\"Breadcrumb\" class=\"crumbs\"><a href=\"/\">Forms</a>";
  if (s) out += " / <a href=\"" + form_path(*s) + "\">" + escape(s->name()) + "</a>";
  if (!last.empty()) out += " / " + escape(last);
  return out + "</nav>";
}

std::optional<Named> named_document(const App& app, const Request& req, Response& res) {
  FormService* s = app.form(req.matches[1]);
  if (!s) {
    send_error(res, 404, "No such form.");
    return std::nullopt;
  }
  // A key that the store's encoding cannot express is never looked up; it ends in the same 404 as
  // a key that is not found.
  std::optional<std::string> key = to_store(req.matches[2], app.encoding);
  std::string damage;
  std::optional<LoadedDocument> doc = key ? s->find(*key, &damage) : std::nullopt;
  if (!doc && !damage.empty()) {
    send_error(res, 409, "This document cannot be shown: its header record is not whole. " + damage);
    return std::nullopt;
  }
  if (!doc) {
    send_error(res, 404, "No document with this key.");
    return std::nullopt;
  }
  // Taken from the document found, not from the URL, and before the document is moved into the
  // result.
  std::string key_text = display_utf8(doc->key, app.encoding);
  return Named{s, std::move(*doc), std::move(key_text)};
}

std::string shown_field_value(const Form& form, const std::string& field, const std::string& text) {
  std::optional<FieldId> id = parse_field_id(field);
  if (!id) return text;
  const FieldDesc* d = field_desc(form, id->header, 0, id->field);
  return d ? shown_value(d->type, text) : text;
}

}  // namespace formstore::web
