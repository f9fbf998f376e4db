// The history of a document: its saves from the change log with full dates
// (see document/change_history.h for the year), each version viewable, and
// "Restore this version", which saves the version's values as an edit
// does: through the save transaction, refused when the document changed
// since the page was shown, logged as a change by the user who restored.

#include <algorithm>

#include "base/text.h"
#include "document/change_history.h"
#include "document/fields.h"
#include "tools/formweb/guarded.h"
#include "tools/formweb/html.h"
#include "tools/formweb/layout.h"
#include "tools/formweb/page_parts.h"
#include "tools/formweb/request_context.h"

namespace formstore::web {

namespace {

// Binds the two-argument web::guarded to send_error, so an exception thrown anywhere in a route
// below becomes an error page with the right status. The web:: qualification picks the template of
// guarded.h, not this one.
template <typename F>
Handler guarded(F f) {
  return web::guarded(f, send_error);
}

// A stored value of a loaded document as an editor holds it: cut to its
// field (a header reference field is listed with its table's data after
// the key), without the padding.
std::string stored_value(const FieldDesc& d, const std::string& value) {
  // The cut to the field's length comes before the padding is removed: in a header reference the
  // key's padding is followed by table data, so trimming first would leave it in place. With a len
  // of 8, a 30-byte value keeps its first 8 bytes and then loses their padding. The max with 0
  // keeps a negative len from turning into a huge size_t; such a field yields an empty text.
  std::string_view v = until_nul(value);
  v = v.substr(0, std::min(v.size(), static_cast<size_t>(std::max<int>(d.len, 0))));
  return std::string(without_padding(v));
}

// The stored values of a loaded document as an editor holds them.
NewValues stored_values(const Form& form, const Document& d) {
  // reset gives the value table the form's shape before anything is assigned by index. Fields that
  // are not stored keep what reset left there.
  NewValues v;
  v.reset(form);
  for (int i = 0; i < form.nhead; ++i)
    if (is_stored(form.head_fields[static_cast<size_t>(i)].type))
      v.head[static_cast<size_t>(i)] = stored_value(form.head_fields[static_cast<size_t>(i)], d.head[static_cast<size_t>(i)]);
  for (int q = 0; q < form.nlines; ++q) {
    // A line with a negative ptr is passed over, so its cells stay as reset left them.
    if (d.ptr[static_cast<size_t>(q)] < 0) continue;
    for (int j = 0; j < form.nfields; ++j)
      if (is_stored(form.line_field(q, j).type)) v.line(q, j) = stored_value(form.line_field(q, j), d.line(q, j));
  }
  return v;
}

// Combines the values stored now with the dated log entries of the document's key. The view, the
// table and the restore all number versions by their place in this list, oldest first, with the
// present version last.
std::vector<Version> versions(const Named& named) {
  const Form& form = named.form->form();
  return versions_of(form, stored_values(form, named.doc.document), dated_history(named.doc.key));
}

std::string when(const Version& v) { return date_text(v.year, v.month, v.day) + " " + v.time; }

// One change of a save, in the form's words.
std::string change_html(const FormService& s, const HistoryEntry& h, Encoding e) {
  // An entry that is not a field change has no old and new value to put in words, so its raw log
  // text is shown.
  if (h.what != "field") return "<code>" + escape(display_utf8(h.raw, e)) + "</code>";
  // A negative line marks a header field; field_words gets the same line, so the text can say
  // where the change was made.
  const std::string field = field_id(h.line < 0, h.field);
  const std::string& form_field = field;
  // Log text is converted with display_utf8 before escape, which expects valid UTF-8.
  return escape(s.field_words(field, h.line)) + ": <q>" +
         escape(shown_field_value(s.form(), form_field, display_utf8(h.old_value, e))) + "</q> &rarr; <q>" +
         escape(shown_field_value(s.form(), form_field, display_utf8(h.new_value, e))) + "</q>";
}

std::string history_table(const App& app, const Named& named) {
  const FormService& s = *named.form;
  std::vector<Version> list = versions(named);
  if (list.empty()) return "<p>The change log holds nothing about this document.</p>";
  std::string out = "<table class=\"history\"><thead><tr><th scope=\"col\">Date</th><th scope=\"col\">Time</th>"
                    "<th scope=\"col\">User</th><th scope=\"col\">Change</th><th scope=\"col\">Version</th>"
                    "</tr></thead><tbody>";
  // Runs from the newest version to the oldest. The test decrements k after comparing it, so the
  // unsigned index ends at 0 without wrapping: three versions give k = 2, 1, 0.
  for (size_t k = list.size(); k-- > 0;) {
    const Version& v = list[k];
    std::string what;
    if (v.inserted) {
      what = "inserted";
    } else {
      for (const HistoryEntry& c : v.changes) what += "<div>" + change_html(s, c, app.encoding) + "</div>";
      // A version that is no insertion and lists no changes still gets a word in its row.
      if (what.empty()) what = "saved";
    }
    // Versions count from 1 in the URL, so index 2 of three links to ?v=3 and is the one marked
    // "View (now)".
    const std::string link = document_path(s, named.key_text, "history") + "?v=" + std::to_string(k + 1);
    out += "<tr><td>" + date_text(v.year, v.month, v.day) + "</td><td>" + escape(v.time) + "</td><td>" +
           escape(display_utf8(v.user, app.encoding)) + "</td><td>" + what + "</td><td><a href=\"" + escape(link) +
           "\" class=\"version\">" + (k + 1 == list.size() ? "View (now)" : "View") + "</a></td></tr>";
  }
  return out + "</tbody></table>";
}

// The version that the URL names (/history/KEY?v=N, N from 1), or null
// after answering 404.
const Version* named_version(const std::vector<Version>& list, const std::string& n, Response& res) {
  // The order of the tests matters: at most six characters, digits only, are left when stoul runs,
  // so it cannot throw. Zero is refused because the index below is N - 1 and would wrap.
  if (n.empty() || n.size() > 6 || n.find_first_not_of("0123456789") != std::string::npos || std::stoul(n) == 0 ||
      std::stoul(n) > list.size()) {
    send_error(res, 404, "No such version of this document.");
    return nullptr;
  }
  // The pointer refers into the caller's list, which must outlive it and stay unchanged.
  return &list[std::stoul(n) - 1];
}

}  // namespace

// Both routes run through on_document, which loads the document first and calls the page only when
// there is one. Since guarded is outermost, a failure while loading is answered too. The handlers
// keep a reference to app, so app must outlive the router.
void add_history_routes(Router& router, App& app) {
  auto on_document = [&app](auto page) {
    return guarded([&app, page](const Request& req, Response& res) {
      if (std::optional<Named> named = named_document(app, req, res)) page(*named, req, res);
    });
  };

  // The last group takes the rest of the path, slashes included, so a key such as A/1 arrives
  // whole.
  router.get(R"(/forms/([^/]+)/history/(.+))",
             on_document([&app](const Named& named, const Request& req, Response& res) {
               FormService* s = named.form;
               if (!req.has_param("v"))
                 return send_page(res, 200, "History of " + named.key_text,
                                  breadcrumbs(s, named.key_text) + "<h1>History of <a href=\"" +
                                      escape(document_path(*s, named.key_text)) + "\">" + escape(named.key_text) +
                                      "</a></h1>" + history_table(app, named));
               // Kept in a local because v points into it until the page is sent.
               std::vector<Version> list = versions(named);
               const Version* v = named_version(list, req.get_param_value("v"), res);
               if (!v) return;
               // Compares addresses, not values: an older version with the same values as the
               // present one can still be restored. The list is not empty here, since
               // named_version found an entry.
               const bool now = v == &list.back();
               // The version carries stored fields only, so derive runs over them before they are
               // shown.
               Shown shown = shown_of(s->form(), s->derive(v->values), app.encoding);
               std::string body = breadcrumbs(s, named.key_text) + "<h1>" + escape(named.key_text) + " as saved on " +
                                  when(*v) + "</h1><p>" + (v->inserted ? "Inserted" : "Saved") + " by " +
                                  escape(display_utf8(v->user, app.encoding)) + ". <a href=\"" +
                                  escape(document_path(*s, named.key_text, "history")) + "\">All versions</a></p>";
               // Doubt about the values adds a banner but does not withhold the restore form.
               if (v->uncertain)
                 body += "<p class=\"banner problem\" role=\"status\">The change log does not tell every value of "
                         "this version for sure (a change it could not read, or a save it does not hold): some "
                         "values may differ from what was saved then.</p>";
               body += document_grid(*s, shown, GridMode::kView);
               if (now) {
                 body += "<p>This is the version saved now.</p>";
               } else {
                 // The form sends back two different things: v is the number of the version to
                 // restore, while version identifies the document's state when this page was
                 // built, for the conflict check of the save.
                 body += "<form method=\"post\" class=\"actions\" action=\"" + escape(document_path(*s, named.key_text, "history")) +
                         "\"><input type=\"hidden\" name=\"v\" value=\"" + escape(req.get_param_value("v")) + "\"><input type=\"hidden\" name=\"csrf\" value=\"" +
                         app.auth->csrf_token(current_user()) + "\"><input type=\"hidden\" name=\"version\" value=\"" +
                         escape(named.doc.version) + "\"><button type=\"submit\" id=\"restore\" class=\"primary\">"
                         "Restore this version</button> <span class=\"hint\">Saves these values as a new change; "
                         "the history keeps every version.</span></form>";
               }
               send_page(res, 200, named.key_text + " on " + when(*v), body);
             }));

  router.post(R"(/forms/([^/]+)/history/(.+))",
              on_document([&app](const Named& named, const Request& req, Response& res) {
                FormService* s = named.form;
                // Checked before the change log is read or anything is saved.
                if (!request_context().form_token_ok)
                  return send_error(res, 403, "Not restored: the page's form token has expired (the server was "
                                              "restarted). Go back, reload the page and restore again.");
                // The list is built afresh for this request, so v is checked against the log as it
                // stands now.
                std::vector<Version> list = versions(named);
                const Version* v = named_version(list, req.get_param_value("v"), res);
                if (!v) return;
                SaveRequest request;
                request.user = current_user();
                // Taken from the form, not from the document just loaded: with the loaded version,
                // a save made since the page was shown would go unnoticed.
                request.version = req.get_param_value("version");
                request.values = v->values;
                // The first header value is the key. Setting it from the loaded document makes the
                // save address that document, whatever the version's values hold there.
                request.values.head[0] = named.doc.key;
                SaveOutcome outcome = s->save(request);
                // Values that were accepted once can be refused now, for which the answer is 422
                // with one item for each error. This is tested before the status.
                if (!outcome.errors.empty()) {
                  std::string list_html;
                  for (const FieldError& e : outcome.errors)
                    list_html += "<li>" + escape(s->field_words(e.field, e.line) + ": " + e.message) + "</li>";
                  return send_page(res, 422, "Not restored",
                                   breadcrumbs(s, named.key_text) + "<h1>Not restored</h1><p class=\"error\" role=\"alert\">"
                                   "The values of this version are refused today:</p><ul>" + list_html + "</ul>");
                }
                if (outcome.status == SaveStatus::kConflict)
                  return send_page(res, 409, "Not restored",
                                   breadcrumbs(s, named.key_text) + "<h1>Not restored: the document changed</h1>"
                                   "<p class=\"error\" role=\"alert\" id=\"conflict\">Someone saved this document after "
                                   "you opened this version; nothing was written. <a href=\"" +
                                   escape(document_path(*s, named.key_text, "history")) +
                                   "\">See the history again</a>.</p>");
                // Success here means an update of an existing document; whatever else remains
                // after the errors and the conflict is answered as a missing document.
                if (outcome.status != SaveStatus::kUpdated) return send_error(res, 404, "No document with this key.");
                // A 303 makes the browser fetch the document with GET, so reloading the page does
                // not post the restore again. url_segment turns the space between date and time
                // into %20.
                res.status = 303;
                res.set_header("Location", document_path(*s, named.key_text) + "?restored=" + url_segment(when(*v)));
              }));
}

}  // namespace formstore::web
