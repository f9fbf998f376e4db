// The HTML pages: forms, documents of a form, one document, new and edit,
// history. Every state-changing form post carries the CSRF token (checked
// before routing, see server.cc).

#include "tools/formweb/http.h"

#include "base/failure.h"
#include "base/text.h"
#include "tools/formweb/app.h"
#include "tools/formweb/fields.h"
#include "tools/formweb/guarded.h"
#include "store/change_log_history.h"
#include "tools/formweb/html.h"
#include "tools/formweb/layout.h"

namespace formstore::web {

namespace {

constexpr long kPageSize = 50;

void send_page(Response& res, int status, std::string_view title, const std::string& body) {
  res.status = status;
  res.set_content(html_page(title, body, current_user()), "text/html; charset=utf-8");
}

void send_error(Response& res, int status, const std::string& message) {
  send_page(res, status, "Error", "<h1>Error</h1><p class=\"error\">" + escape(message) + "</p>");
}

template <typename F>
Handler guarded(F f) {
  return web::guarded(f, send_error);
}

std::string form_path(const FormService& s) { return "/forms/" + url_segment(s.name()); }

std::string document_path(const FormService& s, const std::string& key_text, const char* what = "documents") {
  return form_path(s) + "/" + what + "/" + url_segment(key_text);
}

long page_offset(const Request& req) {
  const std::string v = req.get_param_value("offset");
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stol(v);
}

std::string breadcrumbs(const FormService* s, const std::string& last = "") {
  std::string out = "<nav><a href=\"/\">Forms</a>";
  if (s) out += " / <a href=\"" + form_path(*s) + "\">" + escape(s->name()) + "</a>";
  if (!last.empty()) out += " / " + escape(last);
  return out + "</nav>";
}

// The form and document that a page's URL names (/forms/F/.../KEY); answers
// 404 itself when either is missing.
struct Named {
  FormService* form;
  LoadedDocument doc;
  std::string key_text;  // the key as the browser shows it
};

std::optional<Named> named_document(const App& app, const Request& req, Response& res) {
  FormService* s = app.form(req.matches[1]);
  if (!s) {
    send_error(res, 404, "No such form.");
    return std::nullopt;
  }
  std::optional<std::string> key = to_store(req.matches[2], app.encoding);
  std::optional<LoadedDocument> doc = key ? s->find(*key) : std::nullopt;
  if (!doc) {
    send_error(res, 404, "No document with this key.");
    return std::nullopt;
  }
  std::string key_text = display_utf8(doc->key, app.encoding);
  return Named{s, std::move(*doc), std::move(key_text)};
}

// The form of a new or changed document; `shown` holds the values.
std::string document_form(const App& app, const FormService& s, const Shown& shown, bool create,
                          const std::string& key_text, const std::string& version, bool auto_number) {
  std::string action = create ? form_path(s) + "/new" : document_path(s, key_text, "edit");
  std::string out = "<form method=\"post\" id=\"doc\" accept-charset=\"utf-8\" action=\"" + escape(action) +
                    "\" data-api=\"/api/forms/" + escape(url_segment(s.name())) + "\" data-encoding=\"" +
                    encoding_name(app.encoding) + "\">";
  out += "<input type=\"hidden\" name=\"csrf\" value=\"" + app.auth->csrf_token(current_user()) + "\">";
  if (!create) out += "<input type=\"hidden\" name=\"version\" value=\"" + escape(version) + "\">";
  if (create && s.auto_number_base() >= 0)
    out += std::string("<p><label><input type=\"checkbox\" name=\"auto\" value=\"1\" id=\"auto\"") +
           (auto_number ? " checked" : "") + "> number automatically</label></p>";
  out += document_grid(s.form(), shown, create ? GridMode::kNew : GridMode::kEdit);
  out += "<p class=\"actions\">";
  if (s.form().nlines > 0) out += "<button type=\"button\" id=\"add-line\">Add a line</button> ";
  out += "<button type=\"submit\" id=\"save\">Save</button> <span id=\"status\"></span></p></form>";
  return out;
}

// Posted HTML form fields as store values.
NewValues posted_values(const App& app, const FormService& s, const Request& req, Shown& shown) {
  const Form& form = s.form();
  NewValues values = s.empty_values();
  for (const auto& [name, text] : req.params) {
    if (name == "csrf" || name == "version" || name == "auto") continue;
    int line = -1;
    std::string field = name;
    size_t dot = name.find('.');
    if (dot != std::string::npos) {
      const std::string q = name.substr(0, dot);
      if (q.empty() || q.size() > 6 || q.find_first_not_of("0123456789") != std::string::npos) continue;
      line = std::stoi(q);
      field = name.substr(dot + 1);
    }
    put_posted(form, app.encoding, field, line, text, values, shown.errors);
  }
  return values;
}

// What the page shows after a refused post: the values as typed, derived
// ones as they follow from them, and the messages.
Shown shown_after_post(const App& app, FormService& s, const NewValues& values, const Request& req,
                       std::vector<FieldError> errors) {
  Shown shown = shown_of(s.form(), s.derive(values), app.encoding);
  const Form& form = s.form();
  for (const auto& [name, text] : req.params) {
    size_t dot = name.find('.');
    if (dot == std::string::npos) {
      if (auto i = parse_field_name(name, 'h', form.nhead)) shown.head[*i] = text;
    } else if (name.size() < 12 && name.find_first_not_of("0123456789") == dot) {
      int q = std::stoi(name.substr(0, dot));
      if (auto j = parse_field_name(name.substr(dot + 1), 'd', form.nfields); j && q < form.nlines) {
        shown.doc[static_cast<size_t>(q) * form.nfields + *j] = text;
        if (!text.empty()) shown.present[q] = true;
      }
    }
  }
  shown.errors = std::move(errors);
  return shown;
}

std::string history_table(const App& app, const FormService& s, const std::string& key) {
  std::vector<HistoryEntry> entries = history_of(key);
  if (entries.empty()) return "<p>The change log holds nothing about this document.</p>";
  std::string out = "<table class=\"history\"><thead><tr><th>day</th><th>time</th><th>user</th><th>change</th>"
                    "</tr></thead><tbody>";
  for (const HistoryEntry& h : entries) {
    std::string what;
    if (h.what == "inserted") {
      what = "inserted";
    } else if (h.what == "saved") {
      what = "saved";
    } else if (h.what == "field") {
      what = (h.line >= 0 ? "line " + std::to_string(h.line) + ", " : std::string()) +
             field_id(h.line < 0, h.field) + ": <q>" + escape(display_utf8(h.old_value, app.encoding)) +
             "</q> &rarr; <q>" + escape(display_utf8(h.new_value, app.encoding)) + "</q>";
    } else {
      what = "<code>" + escape(display_utf8(h.raw, app.encoding)) + "</code>";
    }
    out += "<tr><td>" + escape(h.day) + "</td><td>" + escape(h.time) + "</td><td>" +
           escape(display_utf8(h.user, app.encoding)) + "</td><td>" + what + "</td></tr>";
  }
  (void)s;
  return out + "</tbody></table>";
}

// The page of a refused update: what the user sent beside what the store
// holds now, field by field where they differ.
std::string conflict_body(const App& app, FormService& s, const LoadedDocument& current, const Shown& yours) {
  const Form& form = s.form();
  Shown now = shown_of(form, current.document, app.encoding);
  const std::string key_text = display_utf8(current.key, app.encoding);
  std::string out = breadcrumbs(&s, key_text) +
                    "<h1>Not saved: the document changed</h1><p class=\"error\" id=\"conflict\">Someone saved this "
                    "document after you opened it. Nothing of yours was written. Below: your values beside the ones "
                    "saved now.</p><table class=\"conflict\"><thead><tr><th>field</th><th>yours</th><th>saved now</th>"
                    "</tr></thead><tbody>";
  auto row = [&](const std::string& label, const std::string& a, const std::string& b) {
    if (a != b)
      out += "<tr><td>" + escape(label) + "</td><td class=\"yours\">" + escape(a) + "</td><td class=\"theirs\">" +
             escape(b) + "</td></tr>";
  };
  for (int i = 1; i < form.nhead; ++i)
    if (is_stored(form.head_fields[i].type)) row(field_id(true, i), yours.head[i], now.head[i]);
  for (int q = 0; q < form.nlines; ++q)
    for (int j = 0; j < form.nfields; ++j)
      if (is_stored(form.line_field(q, j).type)) {
        size_t k = static_cast<size_t>(q) * form.nfields + j;
        row("line " + std::to_string(q) + ", " + field_id(false, j), yours.doc[k], now.doc[k]);
      }
  out += "</tbody></table><h2>Saved now</h2>" + document_grid(form, now, GridMode::kView);
  out += "<p><a href=\"" + escape(document_path(s, key_text, "edit")) + "\">Edit the saved version</a></p>";
  return out;
}

}  // namespace

void add_page_routes(Router& router, App& app) {
  // A page about the document that the URL names.
  auto on_document = [&app](auto page) {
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

  router.get(R"(/forms/([^/]+))", guarded([&app](const Request& req, Response& res) {
    FormService* s = app.form(req.matches[1]);
    if (!s) return send_error(res, 404, "No such form.");
    const Form& form = s->form();
    const std::string q_text = req.get_param_value("q");
    std::optional<std::string> q = to_store(q_text, app.encoding);
    if (!q) return send_error(res, 400, std::string("The search cannot be written in ") + encoding_name(app.encoding));
    const long offset = page_offset(req);
    Listing listing = s->list(offset, kPageSize, *q);
    std::string body = breadcrumbs(s) + "<h1>" + escape(s->name()) + "</h1>";
    body += "<form method=\"get\" class=\"search\"><input type=\"search\" name=\"q\" id=\"q\" value=\"" +
            escape(q_text) + "\" placeholder=\"key prefix or text\"> <button type=\"submit\">Search</button></form>";
    body += "<p><a class=\"button\" id=\"new\" href=\"" + escape(form_path(*s)) + "/new\">New document</a></p>";
    body += "<table class=\"documents\"><thead><tr>";
    for (int i = 0; i < form.nhead; ++i)
      if (field_kind(form.head_fields[i].type) != FieldKind::kUnstored) body += "<th>" + field_id(true, i) + "</th>";
    body += "</tr></thead><tbody>";
    for (const ListedDocument& d : listing.documents) {
      const std::string key_text = display_utf8(d.key, app.encoding);
      body += "<tr>";
      for (int i = 0; i < form.nhead; ++i) {
        if (field_kind(form.head_fields[i].type) == FieldKind::kUnstored) continue;
        std::string cell = escape(display_utf8(until_nul(d.head[i]), app.encoding));
        if (i == 0) cell = "<a href=\"" + escape(document_path(*s, key_text)) + "\">" + cell + "</a>";
        body += "<td>" + cell + "</td>";
      }
      body += "</tr>";
    }
    body += "</tbody></table>";
    const long first = listing.total == 0 ? 0 : offset + 1;
    const long last = offset + static_cast<long>(listing.documents.size());
    body += "<p class=\"paging\"><span id=\"count\">" + std::to_string(first) + " to " + std::to_string(last) +
            " of " + std::to_string(listing.total) + "</span>";
    const std::string base = form_path(*s) + "?q=" + url_segment(q_text) + "&offset=";
    if (offset > 0)
      body += " <a id=\"prev\" href=\"" + escape(base + std::to_string(std::max(0L, offset - kPageSize))) +
              "\">previous</a>";
    if (last < listing.total) body += " <a id=\"next\" href=\"" + escape(base + std::to_string(last)) + "\">next</a>";
    body += "</p>";
    send_page(res, 200, s->name(), body);
  }));

  router.get(R"(/forms/([^/]+)/new)", guarded([&app](const Request& req, Response& res) {
    FormService* s = app.form(req.matches[1]);
    if (!s) return send_error(res, 404, "No such form.");
    Shown shown = shown_of(s->form(), s->derive(s->empty_values()), app.encoding);
    send_page(res, 200, "New document",
              breadcrumbs(s, "new") + "<h1>New document</h1>" +
                  document_form(app, *s, shown, true, "", "", s->auto_number_base() >= 0));
  }));

  router.post(R"(/forms/([^/]+)/new)", guarded([&app](const Request& req, Response& res) {
    FormService* s = app.form(req.matches[1]);
    if (!s) return send_error(res, 404, "No such form.");
    if (!app.auth->csrf_ok(current_user(), req.get_param_value("csrf")))
      return send_error(res, 403, "The form token is missing or wrong: reload the page and save again.");
    Shown scratch;
    SaveRequest request;
    request.create = true;
    request.auto_number = s->auto_number_base() >= 0 && req.get_param_value("auto") == "1";
    request.user = current_user();
    request.values = posted_values(app, *s, req, scratch);
    std::vector<FieldError> errors = scratch.errors;
    std::vector<FieldError> rules = s->check(request.values, !request.auto_number);
    errors.insert(errors.end(), rules.begin(), rules.end());
    int status = 422;
    if (errors.empty()) {
      SaveOutcome outcome = s->save(request);
      if (outcome.errors.empty() && outcome.status == SaveStatus::kInserted) {
        res.status = 303;
        res.set_header("Location", document_path(*s, display_utf8(outcome.key, app.encoding)));
        return;
      }
      if (outcome.errors.empty()) {
        status = 409;
        errors.push_back({"h00", -1, "a document with this key already exists"});
      } else {
        errors = std::move(outcome.errors);
      }
    }
    Shown shown = shown_after_post(app, *s, request.values, req, errors);
    send_page(res, status, "New document",
              breadcrumbs(s, "new") + "<h1>New document</h1><p class=\"error\">Not saved: see the messages at the "
                                      "fields.</p>" +
                  document_form(app, *s, shown, true, "", "", request.auto_number));
  }));

  router.get(R"(/forms/([^/]+)/documents/(.+))", on_document([&app](const Named& named, const Request&, Response& res) {
    FormService* s = named.form;
    const LoadedDocument* doc = &named.doc;
    const std::string& key_text = named.key_text;
    Shown shown = shown_of(s->form(), doc->document, app.encoding);
    std::string body = breadcrumbs(s, key_text) + "<h1>" + escape(key_text) + "</h1>" +
                       document_grid(s->form(), shown, GridMode::kView) + "<p class=\"actions\"><a class=\"button\" "
                       "id=\"edit\" href=\"" + escape(document_path(*s, key_text, "edit")) + "\">Edit</a> "
                       "<a id=\"history\" href=\"" + escape(document_path(*s, key_text, "history")) + "\">History</a></p>";
    send_page(res, 200, key_text, body);
  }));

  router.get(R"(/forms/([^/]+)/edit/(.+))", on_document([&app](const Named& named, const Request&, Response& res) {
    FormService* s = named.form;
    const LoadedDocument* doc = &named.doc;
    const std::string& key_text = named.key_text;
    Shown shown = shown_of(s->form(), doc->document, app.encoding);
    send_page(res, 200, key_text,
              breadcrumbs(s, key_text) + "<h1>Edit " + escape(key_text) + "</h1>" +
                  document_form(app, *s, shown, false, key_text, doc->version, false));
  }));

  router.post(R"(/forms/([^/]+)/edit/(.+))", guarded([&app](const Request& req, Response& res) {
    FormService* s = app.form(req.matches[1]);
    if (!s) return send_error(res, 404, "No such form.");
    std::optional<std::string> key = to_store(req.matches[2], app.encoding);
    if (!key) return send_error(res, 404, "No document with this key.");
    if (!app.auth->csrf_ok(current_user(), req.get_param_value("csrf")))
      return send_error(res, 403, "The form token is missing or wrong: reload the page and save again.");
    Shown scratch;
    SaveRequest request;
    request.user = current_user();
    request.version = req.get_param_value("version");
    request.values = posted_values(app, *s, req, scratch);
    request.values.head[0] = *key;
    std::vector<FieldError> errors = scratch.errors;
    std::vector<FieldError> rules = s->check(request.values, true);
    errors.insert(errors.end(), rules.begin(), rules.end());
    const std::string key_text = req.matches[2];
    SaveOutcome outcome;
    if (errors.empty()) {
      outcome = s->save(request);
      errors = std::move(outcome.errors);
    }
    if (errors.empty()) {
      if (outcome.status == SaveStatus::kUpdated) {
        res.status = 303;
        res.set_header("Location", document_path(*s, display_utf8(outcome.key, app.encoding)));
        return;
      }
      if (outcome.status == SaveStatus::kNotFound) return send_error(res, 404, "No document with this key.");
      std::optional<LoadedDocument> current = s->find(*key);
      if (!current) return send_error(res, 404, "No document with this key.");
      Shown yours = shown_after_post(app, *s, request.values, req, {});
      return send_page(res, 409, "Not saved", conflict_body(app, *s, *current, yours));
    }
    Shown shown = shown_after_post(app, *s, request.values, req, errors);
    shown.head[0] = key_text;
    send_page(res, 422, key_text,
              breadcrumbs(s, key_text) + "<h1>Edit " + escape(key_text) +
                  "</h1><p class=\"error\">Not saved: see the messages at the fields.</p>" +
                  document_form(app, *s, shown, false, key_text, request.version, false));
  }));

  router.get(R"(/forms/([^/]+)/history/(.+))", on_document([&app](const Named& named, const Request&, Response& res) {
    FormService* s = named.form;
    const LoadedDocument* doc = &named.doc;
    const std::string& key_text = named.key_text;
    send_page(res, 200, "History of " + key_text,
              breadcrumbs(s, key_text) + "<h1>History of <a href=\"" + escape(document_path(*s, key_text)) + "\">" +
                  escape(key_text) + "</a></h1>" + history_table(app, *s, doc->key));
  }));
}

}  // namespace formstore::web
