// The HTML pages: forms, one document, new and edit (the list and the
// history have files of their own). Every state-changing form post carries
// the CSRF token, checked here before anything else.
//
// Saving from the page. With the script, the form is saved through the
// JSON API and every refusal is shown on the page as it stands, every typed
// value kept (see static/app.js). Without it, the form is posted; a refused
// post answers the form again with the values as they were posted and the
// reasons, the form token included (a token from an earlier run of the
// server is refused, and the answer carries a fresh one: press Save again).

#include "tools/formweb/http.h"

#include "base/failure.h"
#include "base/text.h"
#include "tools/formweb/app.h"
#include "tools/formweb/fields.h"
#include "tools/formweb/guarded.h"
#include "tools/formweb/html.h"
#include "tools/formweb/layout.h"
#include "tools/formweb/page_parts.h"
#include "tools/formweb/request_context.h"

namespace formstore::web {

namespace {

// Gives this file's routes send_error as their way to report a failure, so that each of them
// passes just its handler.
template <typename F>
Handler guarded(F f) {
  return web::guarded(f, send_error);
}

// The banner at the top of a form or document: `kind` "notice" (role
// status) or "problem" (role alert).
std::string banner(const std::string& kind, const std::string& html) {
  // `html` goes in as it is, so callers must escape any text from a user or the store first. The
  // id is the one that document_form gives its hidden placeholder: a form holds one or the other.
  // The tabindex of -1 lets a script move the focus here without adding a stop for the Tab key.
  return "<div id=\"message\" class=\"banner " + kind + "\" role=\"" + (kind == "problem" ? "alert" : "status") +
         "\" tabindex=\"-1\">" + html + "</div>";
}

// What a document page shows of a document whose line records are not all
// whole: its whole lines only, and this.
std::string damage_banner(const std::string& damage) {
  return "<p class=\"banner problem\" role=\"alert\" id=\"damaged\">Some lines of this document are not shown: "
         "the store is damaged there, and it cannot be saved until formcheck has been run. <small>" + escape(damage) +
         "</small></p>";
}

// The form of a new or changed document; `shown` holds the values.
std::string document_form(const App& app, const FormService& s, const Shown& shown, bool create,
                          const std::string& key_text, const std::string& version, bool auto_number,
                          const std::string& message) {
  // For form F, a new document posts to /forms/F/new and a change to /forms/F/edit/KEY, the two
  // post routes below. The key of a change travels in this path; `key_text` is empty for a new
  // document.
  std::string action = create ? form_path(s) + "/new" : document_path(s, key_text, "edit");
  std::string out = "<form method=\"post\" id=\"doc\" accept-charset=\"utf-8\" action=\"" + escape(action) +
                    "\" data-api=\"/api/forms/" + escape(url_segment(s.name())) + "\" data-mode=\"" +
                    (create ? "new" : "edit") + "\" data-key=\"" + escape(key_text) + "\" data-view=\"" +
                    escape(form_path(s) + "/documents/") + "\" data-encoding=\"" + encoding_name(app.encoding) +
                    "\" novalidate>";
  // The first submit button is the one that Enter in a field would press:
  // it does nothing, so that Enter never saves (with the script, Enter
  // moves to the next field).
  out += "<button type=\"submit\" class=\"enter-catcher\" disabled hidden aria-hidden=\"true\" tabindex=\"-1\"></button>";
  // `message` is finished HTML from banner(). Without one, an empty hidden element with the same
  // id takes its place, so that there is always an element to put a message in.
  out += message.empty() ? "<div id=\"message\" class=\"banner\" role=\"alert\" tabindex=\"-1\" hidden></div>" : message;
  out += "<input type=\"hidden\" name=\"csrf\" value=\"" + app.auth->csrf_token(current_user()) + "\">";
  // The version the document had when it was opened comes back with the post, and save() gets it
  // to tell whether someone else saved in between. A new document has none to compare.
  if (!create) out += "<input type=\"hidden\" name=\"version\" value=\"" + escape(version) + "\">";
  // A negative base means that the form has no automatic numbers, so the box is not offered.
  if (create && s.auto_number_base() >= 0)
    out += std::string("<p><label><input type=\"checkbox\" name=\"auto\" value=\"1\" id=\"auto\"") +
           (auto_number ? " checked" : "") + "> Number automatically</label></p>";
  out += document_grid(s, shown, create ? GridMode::kNew : GridMode::kEdit);
  out += "<p class=\"actions\">";
  out += "<button type=\"submit\" id=\"save\" class=\"primary\" title=\"Save (Ctrl+S)\">Save</button> ";
  if (s.form().nlines > 0) out += "<button type=\"button\" id=\"add-line\">Add a line</button> ";
  out += "<a href=\"" + escape(create ? form_path(s) : document_path(s, key_text)) + "\" id=\"cancel\">Cancel</a>";
  out += " <span id=\"status\" role=\"status\"></span></p></form>";
  return out;
}

// Posted HTML form fields as store values.
NewValues posted_values(const App& app, const FormService& s, const Request& req, std::vector<FieldError>& errors) {
  const Form& form = s.form();
  NewValues values = s.empty_values();
  for (const auto& [name, text] : req.params) {
    // These belong to the form's own workings and are not fields of the document.
    if (name == "csrf" || name == "version" || name == "auto") continue;
    int line = -1;
    std::string field = name;
    size_t dot = name.find('.');
    if (dot != std::string::npos) {
      const std::string q = name.substr(0, dot);
      // Names such as ".d02", "x.d02" or "1234567.d02" are skipped without an error. Six digits at
      // most keep the number within 999999, which std::stoi can hold.
      if (q.empty() || q.size() > 6 || q.find_first_not_of("0123456789") != std::string::npos) continue;
      line = std::stoi(q);
      field = name.substr(dot + 1);
    }
    put_posted(form, app.encoding, field, line, text, values, errors);
  }
  return values;
}

// What the page shows after a refused post: the values as typed, derived
// ones as they follow from them, and the messages.
Shown shown_after_post(const App& app, FormService& s, const NewValues& values, const Request& req,
                       std::vector<FieldError> errors, bool key_needed) {
  // The checked document comes first and the posted text is laid over it below. In the other
  // order, text that could not be turned into a store value would be lost, and the user could not
  // correct it. Derived fields that were not posted keep the values worked out here.
  FormService::Checked checked = s.derive_checked(values, {}, key_needed);
  Shown shown = shown_of(s.form(), checked.document, app.encoding);
  const Form& form = s.form();
  for (const auto& [name, text] : req.params) {
    size_t dot = name.find('.');
    if (dot == std::string::npos) {
      // Names that are not head fields of this form, such as "csrf", give no index and change
      // nothing.
      if (auto i = parse_field_name(name, 'h', form.nhead)) shown.head[*i] = text;
    } else if (name.size() < 12 && name.find_first_not_of("0123456789") == dot) {
      int q = std::stoi(name.substr(0, dot));
      if (auto j = parse_field_name(name.substr(dot + 1), 'd', form.nfields); j && q < form.nlines) {
        shown.doc[static_cast<size_t>(q) * form.nfields + *j] = text;
        // Typed text makes a line show even if its value was refused; an empty text does not hide
        // a line that the checked document already has.
        if (!text.empty()) shown.present[q] = true;
      }
    }
  }
  // The caller's errors are shown, since they include those from reading the posted text, which a
  // check of the values alone would not find.
  shown.errors = std::move(errors);
  shown.warnings = std::move(checked.warnings);
  return shown;
}

// The page of a refused update: what the user sent beside what the store
// holds now, field by field where they differ, each named by its label.
std::string conflict_body(const App& app, FormService& s, const LoadedDocument& current, const Shown& yours) {
  const Form& form = s.form();
  // Both sides are in the same shown form, `yours` built from the post and `now` from the store,
  // so they can be compared as text.
  Shown now = shown_of(form, current.document, app.encoding);
  const std::string key_text = display_utf8(current.key, app.encoding);
  std::string out = breadcrumbs(&s, key_text) +
                    "<h1>Not saved: the document changed</h1><p class=\"error\" id=\"conflict\" role=\"alert\">Someone "
                    "saved this document after you opened it. Nothing of yours was written. Below: your values "
                    "beside the ones saved now.</p><table class=\"conflict\"><thead><tr><th scope=\"col\">Field</th>"
                    "<th scope=\"col\">Yours</th><th scope=\"col\">Saved now</th></tr></thead><tbody>";
  // Compares the texts before they are formatted and adds a row just when they differ. It appends
  // to `out`, so its calls must stay between the opening of the table body above and its end
  // below.
  auto row = [&](const std::string& label, int type, const std::string& a, const std::string& b) {
    if (a != b)
      out += "<tr><th scope=\"row\">" + escape(label) + "</th><td class=\"yours\">" + escape(shown_value(type, a)) +
             "</td><td class=\"theirs\">" + escape(shown_value(type, b)) + "</td></tr>";
  };
  // Starts at 1 because field 0 is the key, which is the same on both sides. Fields that are not
  // stored are left out here and in the lines: they are derived, and would repeat a difference
  // already shown.
  for (int i = 1; i < form.nhead; ++i)
    if (is_stored(form.head_fields[i].type))
      row(s.field_words(field_id(true, i), -1), form.head_fields[i].type, yours.head[i], now.head[i]);
  // Goes through every line the form can have, not just the filled ones, so that a line added or
  // emptied on one side shows up as well.
  for (int q = 0; q < form.nlines; ++q)
    for (int j = 0; j < form.nfields; ++j)
      if (is_stored(form.line_field(q, j).type)) {
        size_t k = static_cast<size_t>(q) * form.nfields + j;
        row(s.field_words(field_id(false, j), q), form.line_field(q, j).type, yours.doc[k], now.doc[k]);
      }
  out += "</tbody></table><h2>Saved now</h2>" + document_grid(s, now, GridMode::kView);
  // The link loads the edit page anew, so its form carries the version saved now, and a save from
  // there is no longer measured against the old one.
  out += "<p><a href=\"" + escape(document_path(s, key_text, "edit")) + "\">Edit the saved version</a></p>";
  return out;
}

// With 1 the text reads "1 field needs correcting; see the message at it.", with 3 "3 fields need
// correcting; see the message at each." Callers use it only with at least one error.
std::string refused_banner(size_t errors) {
  return banner("problem", "Not saved: " + std::to_string(errors) + (errors == 1 ? " field needs" : " fields need") +
                               " correcting; see the message at " + (errors == 1 ? "it" : "each") + ".");
}

}  // namespace

// The handlers keep a reference to `app`, so it must outlive the router.
void add_page_routes(Router& router, App& app) {
  add_list_routes(router, app);
  add_history_routes(router, app);

  // A page about the document that the URL names.
  auto on_document = [&app](auto page) {
    // `page` is copied into the handler, because the parameter is gone by the time a request
    // comes. It runs only when the document was found; otherwise named_document has already
    // answered.
    return guarded([&app, page](const Request& req, Response& res) {
      if (std::optional<Named> named = named_document(app, req, res)) page(*named, req, res);
    });
  };

  router.get("/", guarded([&app](const Request&, Response& res) {
    std::string body = "<h1>Forms</h1><ul class=\"forms\">";
    for (const auto& [name, s] : app.forms)
      body += "<li><a href=\"" + escape(form_path(*s)) + "\">" + escape(name) + "</a></li>";
    body += "</ul>";
    if (app.forms.empty()) body += "<p>No form here: a form is four files F, F.0, F.1 and F.c0.</p>";
    send_page(res, 200, "Forms", body);
  }));

  router.get(R"(/forms/([^/]+)/new)", guarded([&app](const Request& req, Response& res) {
    FormService* s = app.form(req.matches[1]);
    if (!s) return send_error(res, 404, "No such form.");
    // Even an empty document goes through derive(), so that fields worked out from others show
    // their starting values.
    Shown shown = shown_of(s->form(), s->derive(s->empty_values()), app.encoding);
    send_page(res, 200, "New document",
              breadcrumbs(s, "new") + "<h1>New document</h1>" +
                  document_form(app, *s, shown, true, "", "", s->auto_number_base() >= 0, ""));
  }));

  // The posted values are read before the form token is judged, so that a refusal can show them
  // again; nothing is saved until the token, the values and the form's rules have all passed.
  router.post(R"(/forms/([^/]+)/new)", guarded([&app](const Request& req, Response& res) {
    FormService* s = app.form(req.matches[1]);
    if (!s) return send_error(res, 404, "No such form.");
    SaveRequest request;
    request.create = true;
    // An unticked box is not posted at all and reads as an empty value. A posted "1" counts only
    // if the form has automatic numbers.
    request.auto_number = s->auto_number_base() >= 0 && req.get_param_value("auto") == "1";
    request.user = current_user();
    std::vector<FieldError> errors;
    request.values = posted_values(app, *s, req, errors);
    // Answers the form again with what was typed. With automatic numbering the key is not asked
    // for, since it is assigned on saving. The `errors` parameter hides the outer list, so each
    // call says which errors to show.
    auto again = [&](int status, const std::string& message, std::vector<FieldError> errors) {
      Shown shown = shown_after_post(app, *s, request.values, req, std::move(errors), !request.auto_number);
      send_page(res, status, "New document",
                breadcrumbs(s, "new") + "<h1>New document</h1>" +
                    document_form(app, *s, shown, true, "", "", request.auto_number, message));
    };
    if (!request_context().form_token_ok)
      return again(403, banner("problem", "Not saved: the page's form token has expired (the server was restarted, "
                                          "or you signed in again). Your values are below: press Save again."),
                   {});
    // The rules' errors join those from reading the text, so the user sees them all at once: one
    // unreadable value and two broken rules make a count of 3.
    std::vector<FieldError> rules = s->check(request.values, !request.auto_number);
    errors.insert(errors.end(), rules.begin(), rules.end());
    if (!errors.empty()) return again(422, refused_banner(errors.size()), errors);
    SaveOutcome outcome = s->save(request);
    if (outcome.errors.empty() && outcome.status == SaveStatus::kInserted) {
      // A 303 makes the browser fetch the document with GET, so reloading the page does not post
      // the form again. The key comes from the outcome, because an automatic number is not known
      // before the save.
      res.status = 303;
      res.set_header("Location", document_path(*s, display_utf8(outcome.key, app.encoding)) + "?saved=1");
      return;
    }
    if (!outcome.errors.empty()) return again(422, refused_banner(outcome.errors.size()), outcome.errors);
    // With no errors and nothing inserted, the key is taken to be in use; the message is put at
    // the key, h00, with -1 because it is not on a line.
    again(409, banner("problem", "Not saved: a document with this number already exists."),
          {{"h00", -1, "a document with this key already exists"}});
  }));

  // The form's name ends at the next slash, but the key takes the rest of the path and may contain
  // slashes.
  router.get(R"(/forms/([^/]+)/documents/(.+))", on_document([&app](const Named& named, const Request& req, Response& res) {
    FormService* s = named.form;
    const std::string& key_text = named.key_text;
    Shown shown = shown_of(s->form(), named.doc.document, app.encoding);
    std::string body = breadcrumbs(s, key_text);
    if (!named.doc.damage.empty()) body += damage_banner(named.doc.damage);
    if (req.get_param_value("saved") == "1") body += banner("notice", "Saved.");
    // The text comes from the URL and banner() does not escape, so it is escaped here.
    if (const std::string restored = req.get_param_value("restored"); !restored.empty())
      body += banner("notice", "Saved: the version of " + escape(restored) + " is restored.");
    body += "<h1>" + escape(key_text) + "</h1>" + document_grid(*s, shown, GridMode::kView) +
            "<p class=\"actions\"><a class=\"button primary\" id=\"edit\" href=\"" +
            escape(document_path(*s, key_text, "edit")) + "\">Edit</a> <a class=\"button\" id=\"new\" href=\"" +
            escape(form_path(*s)) + "/new\">New document</a> <a class=\"button\" id=\"history\" href=\"" +
            escape(document_path(*s, key_text, "history")) + "\">History</a> <button type=\"button\" id=\"print\" "
            "hidden>Print</button></p>";
    send_page(res, 200, key_text, body);
  }));

  router.get(R"(/forms/([^/]+)/edit/(.+))", on_document([&app](const Named& named, const Request&, Response& res) {
    FormService* s = named.form;
    const std::string& key_text = named.key_text;
    if (!named.doc.damage.empty())  // saving would write the missing lines over
      return send_page(res, 409, "Edit " + key_text,
                       breadcrumbs(s, key_text) + "<h1>Edit " + escape(key_text) + "</h1>" +
                           damage_banner(named.doc.damage) + "<p>It cannot be edited until the store is mended.</p>");
    Shown shown = shown_of(s->form(), named.doc.document, app.encoding);
    // The version read together with these values goes into the form; the two must come from the
    // same load, or a change in between would go unnoticed.
    send_page(res, 200, "Edit " + key_text,
              breadcrumbs(s, key_text) + "<h1>Edit " + escape(key_text) + "</h1>" +
                  document_form(app, *s, shown, false, key_text, named.doc.version, false, ""));
  }));

  // Does not use on_document: the stored document is read here only after a conflict, and save()
  // itself reports one that is missing.
  router.post(R"(/forms/([^/]+)/edit/(.+))", guarded([&app](const Request& req, Response& res) {
    FormService* s = app.form(req.matches[1]);
    if (!s) return send_error(res, 404, "No such form.");
    std::optional<std::string> key = to_store(req.matches[2], app.encoding);
    if (!key) return send_error(res, 404, "No document with this key.");
    // The URL's text is kept for links and headings, while `key` is the same key in the store's
    // encoding.
    const std::string key_text = req.matches[2];
    SaveRequest request;
    request.user = current_user();
    request.version = req.get_param_value("version");
    std::vector<FieldError> errors;
    request.values = posted_values(app, *s, req, errors);
    // The key of the URL replaces a posted h00, so an edit cannot move the document to another
    // key. This has to follow posted_values, whose result replaces all the values.
    request.values.head[0] = *key;
    auto again = [&](int status, const std::string& message, std::vector<FieldError> errors) {
      Shown shown = shown_after_post(app, *s, request.values, req, std::move(errors), true);
      // Undoes a posted h00 here too, so the page shows the key it will save under. The form gets
      // back the version that was posted, not a newer one, so a change by someone else is still
      // noticed at the next save.
      shown.head[0] = key_text;
      send_page(res, status, "Edit " + key_text,
                breadcrumbs(s, key_text) + "<h1>Edit " + escape(key_text) + "</h1>" +
                    document_form(app, *s, shown, false, key_text, request.version, false, message));
    };
    if (!request_context().form_token_ok)
      return again(403, banner("problem", "Not saved: the page's form token has expired (the server was restarted, "
                                          "or you signed in again). Your values are below: press Save again."),
                   {});
    std::vector<FieldError> rules = s->check(request.values, true);
    errors.insert(errors.end(), rules.begin(), rules.end());
    if (!errors.empty()) return again(422, refused_banner(errors.size()), errors);
    SaveOutcome outcome = s->save(request);
    // Errors are looked at before the status, which is relied on only when there are none.
    if (!outcome.errors.empty()) return again(422, refused_banner(outcome.errors.size()), outcome.errors);
    if (outcome.status == SaveStatus::kUpdated) {
      res.status = 303;
      res.set_header("Location", document_path(*s, display_utf8(outcome.key, app.encoding)) + "?saved=1");
      return;
    }
    if (outcome.status == SaveStatus::kNotFound) return send_error(res, 404, "No document with this key.");
    // What remains is a document changed since it was opened. It is read again for the comparison,
    // and may have gone since the save was tried.
    std::optional<LoadedDocument> current = s->find(*key);
    if (!current) return send_error(res, 404, "No document with this key.");
    // No errors are passed, because the values had passed the checks and the conflict page shows
    // differences only.
    Shown yours = shown_after_post(app, *s, request.values, req, {}, true);
    send_page(res, 409, "Not saved", conflict_body(app, *s, *current, yours));
  }));
}

}  // namespace formstore::web
