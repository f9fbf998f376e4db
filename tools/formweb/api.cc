/*
 * Serves the forms as JSON over HTTP: lists, single documents, derived values, saving, suggestions
 * and history. add_api_routes() registers the handlers, which mostly look the form up in the App,
 * turn the request into store bytes or new values, let the FormService do the work and turn its
 * answer back into UTF-8 JSON. Changing a document takes two steps for a client: it reads the
 * document with its version, then sends that version back with the values. A line outside the form
 * is collected as a field error, while a body of the wrong shape ends the reading by an exception.
 */
#include "tools/formweb/api.h"

#include "tools/formweb/http.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "base/failure.h"
#include "base/text.h"
#include "tools/formweb/decimal.h"
#include "tools/formweb/fields.h"
#include "tools/formweb/guarded.h"
#include "document/change_history.h"
#include "tools/formweb/html.h"

namespace formstore::web {

using nlohmann::json;

namespace {

constexpr long kMaxLimit = 500;

// Bytes that are not UTF-8 become replacement characters; the library's default handler would
// throw here and lose the answer.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void reply(Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dump(body), "application/json; charset=utf-8");
}

void reply_error(Response& res, int status, const std::string& message) {
  reply(res, status, json{{"error", message}});
}

// errors must not be empty, as its first element is read without a check; both callers test this.
// That first error also stands at the top level, beside the full list.
void reply_errors(Response& res, int status, const FormService& service, const std::vector<FieldError>& errors) {
  json body = {{"error", errors.front().field + ": " + errors.front().message}, {"field", errors.front().field}};
  if (errors.front().line >= 0) body["line"] = errors.front().line;
  body["errors"] = errors_json(service, errors);
  reply(res, status, body);
}

// The key of a URL (UTF-8) as store bytes; nothing when it cannot be one.
std::optional<std::string> url_key(const App& app, const std::string& text) { return to_store(text, app.encoding); }

// The document goes out twice: header and lines hold display text of the fields, stored or not,
// while input holds the stored fields alone, written by input_text().
json document_json(const FormService& service, const LoadedDocument& doc, Encoding e) {
  const Form& form = service.form();
  json input = json::object();
  for (int i = 0; i < form.nhead; ++i)
    if (is_stored(form.head_fields[i].type)) input[field_id(true, i)] = input_text(form.head_fields[i], doc.document.head[i], e);
  json input_lines = json::array();
  for (int q = 0; q < form.nlines; ++q) {
    if (doc.document.ptr[q] < 0) continue;
    json fields = json::object();
    for (int j = 0; j < form.nfields; ++j)
      if (is_stored(form.line_field(q, j).type)) fields[field_id(false, j)] = input_text(form.line_field(q, j), doc.document.line(q, j), e);
    input_lines.push_back({{"line", q}, {"fields", fields}});
  }
  json out = {{"record", doc.record},
              {"key", display_utf8(doc.key, e)},
              {"version", doc.version},
              {"header", header_json(form, doc.document.head, e)},
              {"lines", lines_json(form, doc.document, e)},
              {"input", {{"header", input}, {"lines", input_lines}}}};
  if (!doc.damage.empty()) out["damage"] = doc.damage;  // lines whose records are not whole are left out
  return out;
}

template <typename F>
Handler guarded(F f) {
  return web::guarded(f, reply_error);
}

// Appends `text` (UTF-8) as a JSON string, as dump() writes it.
void append_json_string(std::string_view text, std::string& out) {
  // One byte outside ASCII sends the whole text through dump(), so nothing may be appended before
  // this loop ends, or the text would come out twice.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      out += dump(json(std::string(text)));  // dump() replaces what is no UTF-8
      return;
    }
  }
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The answer of the list: what dump() writes for the object
//   {"columns": [{"field", "kind", "label"}...], "documents": [{"header":
//   {FIELD: VALUE...}, "key", "record"}...], "limit", "offset", "sort",
//   "total", "totals": {FIELD: TOTAL...}}
// (members in the order of their names), written straight into the text:
// a page of 50 took 0.15 to 0.21 ms instead of 0.38 through json objects
// (web_bench, medians).
std::string list_json(const FormService& s, const ListQuery& query, const ListPage& page, Encoding e) {
  const Form& form = s.form();
  // The header fields in the order of their names, as an object holds them.
  std::vector<std::pair<std::string, int>> fields;
  // The index stays beside the name because cells and totals are held in form order and not by
  // name.
  for (int i = 0; i < form.nhead; ++i) fields.emplace_back(field_id(true, i), i);
  std::sort(fields.begin(), fields.end());
  std::string out = "{\"columns\":[";
  bool first = true;
  // columns is an array, so its order is the form's; unstored fields are left out here but stay in
  // each document's header below.
  for (int i = 0; i < form.nhead; ++i) {
    const FieldDesc& d = form.head_fields[static_cast<size_t>(i)];
    if (field_kind(d.type) == FieldKind::kUnstored) continue;
    const ColumnKind kind = column_kind(d);
    out += first ? "{\"field\":" : ",{\"field\":";
    append_json_string(field_id(true, i), out);
    out += kind == ColumnKind::kNumber ? ",\"kind\":\"number\"" : kind == ColumnKind::kDate ? ",\"kind\":\"date\"" : ",\"kind\":\"text\"";
    out += ",\"label\":";
    append_json_string(s.header_label(i), out);
    out += '}';
    first = false;
  }
  out += "]";
  // The member appears only when there is something to tell, and it must stand here to keep the
  // names in order: columns, damage, documents.
  if (!page.damage.empty()) {  // records not whole were left out
    out += ",\"damage\":";
    append_json_string(page.damage, out);
  }
  out += ",\"documents\":[";
  first = true;
  for (const ListPage::Row& d : page.rows) {
    out += first ? "{\"header\":{" : ",{\"header\":{";
    for (size_t k = 0; k < fields.size(); ++k) {
      if (k > 0) out += ',';
      append_json_string(fields[k].first, out);
      out += ':';
      append_json_string(display_utf8(until_nul(d.cells[static_cast<size_t>(fields[k].second)]), e), out);
    }
    out += "},\"key\":";
    append_json_string(display_utf8(d.key, e), out);
    out += ",\"record\":" + std::to_string(d.record) + "}";
    first = false;
  }
  out += "],\"limit\":" + std::to_string(query.limit) + ",\"offset\":" + std::to_string(query.offset) + ",\"sort\":";
  // A minus before the field name means descending, as in -h00; a negative sort has no field to
  // name and gives null.
  if (query.sort >= 0)
    append_json_string((query.descending ? "-" : "") + field_id(true, query.sort), out);
  else
    out += "null";
  out += ",\"total\":" + std::to_string(page.total) + ",\"totals\":{";
  first = true;
  for (const auto& [id, i] : fields) {
    const std::string& total = page.totals[static_cast<size_t>(i)];
    // Fields can be passed over here, so first and not the position in the loop must decide about
    // the comma.
    if (total.empty() || field_kind(form.head_fields[static_cast<size_t>(i)].type) == FieldKind::kUnstored) continue;
    if (!first) out += ',';
    append_json_string(id, out);
    out += ':';
    append_json_string(total, out);
    first = false;
  }
  return out + "}}";
}

}  // namespace

json header_json(const Form& form, const std::vector<std::string>& head, Encoding e) {
  json out = json::object();
  for (int i = 0; i < form.nhead; ++i) out[field_id(true, i)] = display_utf8(until_nul(head[i]), e);
  return out;
}

json lines_json(const Form& form, const Document& d, Encoding e) {
  json out = json::array();
  for (int q = 0; q < form.nlines; ++q) {
    if (d.ptr[q] < 0) continue;
    json fields = json::object();
    for (int j = 0; j < form.nfields; ++j) fields[field_id(false, j)] = display_utf8(until_nul(d.line(q, j)), e);
    out.push_back({{"line", q}, {"fields", fields}});
  }
  return out;
}

json errors_json(const FormService& service, const std::vector<FieldError>& errors) {
  json out = json::array();
  for (const FieldError& f : errors) {
    json e = {{"field", f.field}, {"error", f.message}, {"label", service.field_words(f.field, -1)}};
    if (f.line >= 0) e["line"] = f.line;
    out.push_back(e);
  }
  return out;
}

// Two kinds of trouble end differently. A body of the wrong shape throws invalid_argument; a line
// outside the form is added to errors and reading goes on, so the client can learn of several at
// once. Fields the body does not name keep what empty_values() gave them.
NewValues values_from_json(const FormService& service, Encoding e, const json& body, std::vector<FieldError>& errors) {
  const Form& form = service.form();
  NewValues values = service.empty_values();
  if (!body.is_object()) throw std::invalid_argument("the body is not a JSON object");
  if (body.contains("header")) {
    const json& header = body.at("header");
    if (!header.is_object()) throw std::invalid_argument("\"header\" is not an object");
    for (const auto& [name, value] : header.items()) {
      if (!value.is_string()) throw std::invalid_argument("\"" + name + "\" is not a string");
      put_posted(form, e, name, -1, value.get_ref<const std::string&>(), values, errors);
    }
  }
  if (body.contains("lines")) {
    const json& lines = body.at("lines");
    if (!lines.is_array()) throw std::invalid_argument("\"lines\" is not an array");
    for (const json& line : lines) {
      if (!line.is_object() || !line.contains("line") || !line.at("line").is_number_integer())
        throw std::invalid_argument("a line without its number");
      long q = line.at("line").get<long>();
      if (q < 0 || q >= form.nlines) {
        // FieldError gets the line as an int, so the number is clamped first: 5000000 is reported
        // as 1048576 and -7 as -1, which errors_json() then shows without a line.
        errors.push_back({"line", static_cast<int>(std::max(-1L, std::min(q, 1L << 20))), "no such line"});
        continue;
      }
      if (!line.contains("fields")) continue;
      const json& fields = line.at("fields");
      if (!fields.is_object()) throw std::invalid_argument("\"fields\" is not an object");
      for (const auto& [name, value] : fields.items()) {
        if (!value.is_string()) throw std::invalid_argument("\"" + name + "\" is not a string");
        put_posted(form, e, name, static_cast<int>(q), value.get_ref<const std::string&>(), values, errors);
      }
    }
  }
  return values;
}

// The handlers keep a reference to app, so it must outlive the router.
void add_api_routes(Router& router, App& app) {
  router.get("/api/forms", guarded([&app](const Request&, Response& res) {
    json names = json::array();
    for (const auto& [name, service] : app.forms) names.push_back(name);
    reply(res, 200, names);
  }));

  router.get(R"(/api/forms/([^/]+))", guarded([&app](const Request& req, Response& res) {
    FormService* s = app.form(req.matches[1]);
    if (!s) return reply_error(res, 404, "no such form");
    const Form& f = s->form();
    auto describe = [](const FieldDesc& d, const std::string& name) {
      return json{{"name", name}, {"row", d.row}, {"col", d.col}, {"len", d.len}, {"type", d.type}};
    };
    json header = json::array(), line = json::array();
    for (int i = 0; i < f.nhead; ++i) header.push_back(describe(f.head_fields[i], field_id(true, i)));
    for (int j = 0; j < f.nfields && f.nlines > 0; ++j) line.push_back(describe(f.line_field(0, j), field_id(false, j)));
    reply(res, 200,
          {{"name", s->name()}, {"lines", f.nlines}, {"header", header}, {"line", line},
           {"auto_number", s->auto_number_base() >= 0}, {"encoding", encoding_name(app.encoding)}});
  }));

  router.get(R"(/api/forms/([^/]+)/documents)", guarded([&app](const Request& req, Response& res) {
    FormService* s = app.form(req.matches[1]);
    if (!s) return reply_error(res, 404, "no such form");
    const Form& form = s->form();
    std::vector<std::string> wrong;
    // At most 9 digits, so std::stol cannot overflow even where long has 32 bits; longer or
    // non-numeric text is left to parse_list_query(). A limit of 501 is refused, 500 is not.
    if (const std::string limit = req.get_param_value("limit"); !limit.empty() && limit.size() <= 9 &&
        limit.find_first_not_of("0123456789") == std::string::npos && std::stol(limit) > kMaxLimit)
      wrong.push_back("limit: at most " + std::to_string(kMaxLimit));
    ListQuery query = parse_list_query(form, app.encoding, req, 50, kMaxLimit, wrong);
    if (!wrong.empty()) return reply(res, 400, {{"error", wrong.front()}, {"errors", wrong}});
    ListPage page = s->list().page(query);
    res.status = 200;
    if (!page.damage.empty()) res.set_header("X-Store-Damage", page.damage);
    res.set_content(list_json(*s, query, page, app.encoding), "application/json; charset=utf-8");
  }));

  // The key pattern (.+) takes slashes too, unlike the form name, so a key containing one still
  // fits this route.
  router.get(R"(/api/forms/([^/]+)/documents/(.+))",
             guarded([&app](const Request& req, Response& res) {
               FormService* s = app.form(req.matches[1]);
               if (!s) return reply_error(res, 404, "no such form");
               std::optional<std::string> key = url_key(app, req.matches[2]);
               std::string damage;
               // A key that cannot be written in the store's encoding cannot name a document, so
               // it ends in 404 without a search.
               std::optional<LoadedDocument> doc = key ? s->find(*key, &damage) : std::nullopt;
               // find() reports damage through its second argument; without a document that gives
               // 409 and not 404, so a client does not take the key for free.
               if (!doc && !damage.empty()) return reply(res, 409, {{"error", damage}, {"damage", damage}});
               if (!doc) return reply_error(res, 404, "no document with this key");
               reply(res, 200, document_json(*s, *doc, app.encoding));
             }));

  // Computes without calling save(). Errors and warnings travel in a 200 answer beside the derived
  // values, unlike the 422 of saving, so a half-filled form still gets its totals.
  router.post(R"(/api/forms/([^/]+)/derive)", guarded([&app](const Request& req, Response& res) {
    FormService* s = app.form(req.matches[1]);
    if (!s) return reply_error(res, 404, "no such form");
    std::vector<FieldError> errors;
    NewValues values = values_from_json(*s, app.encoding, json::parse(req.body), errors);
    FormService::Checked checked = s->derive_checked(values, std::move(errors), false);
    const Form& form = s->form();
    json totals = json::object();
    for (int j = 0; j < form.nfields && form.nlines > 0; ++j) {
      const FieldKind k = field_kind(form.line_field(0, j).type);
      if (k != FieldKind::kNumber && k != FieldKind::kComputed) continue;
      DecimalSum sum;
      for (int q = 0; q < form.nlines; ++q)
        if (checked.document.ptr[static_cast<size_t>(q)] >= 0)
          if (std::optional<Decimal> d = parse_decimal(until_nul(checked.document.line(q, j)))) sum.add(*d);
      totals[field_id(false, j)] = sum.text();
    }
    reply(res, 200,
          {{"header", header_json(form, checked.document.head, app.encoding)},
           {"lines", lines_json(form, checked.document, app.encoding)},
           {"totals", totals},
           {"errors", errors_json(*s, checked.errors)},
           {"warnings", errors_json(*s, checked.warnings)}});
  }));

  // Shared by POST (create) and PUT (change). save() is not called until the body has been read
  // and the rules have passed; request.values is still needed after it, where the key may be taken
  // from it.
  auto save = [&app](const Request& req, Response& res, bool create) {
    FormService* s = app.form(req.matches[1]);
    if (!s) return reply_error(res, 404, "no such form");
    json body = json::parse(req.body);
    std::vector<FieldError> errors;
    SaveRequest request;
    request.create = create;
    request.user = current_user();
    request.values = values_from_json(*s, app.encoding, body, errors);
    if (create) {
      // values_from_json() has already refused a body that is no object, which body.value() needs.
      request.auto_number = body.value("auto_number", false);
      if (request.auto_number && s->auto_number_base() < 0)
        return reply_error(res, 400, "this form has no auto-numbering");
    } else {
      std::optional<std::string> key = url_key(app, req.matches[2]);
      if (!key) return reply_error(res, 404, "no document with this key");
      // The version the client read goes into the request, where it backs the kConflict answer
      // below; a PUT without one gets 400.
      if (!body.contains("version") || !body.at("version").is_string())
        return reply_error(res, 400, "\"version\" (the version read) is needed");
      request.version = body.at("version").get<std::string>();
      // The key in the URL wins over any h00 in the body, so a PUT cannot be turned to another
      // document.
      request.values.head[0] = *key;
    }
    std::vector<FieldError> rules = s->check(request.values, !request.auto_number);
    errors.insert(errors.end(), rules.begin(), rules.end());
    if (!errors.empty()) return reply_errors(res, 422, *s, errors);
    SaveOutcome outcome = s->save(request);
    if (!outcome.errors.empty()) return reply_errors(res, 422, *s, outcome.errors);
    std::string stored_key = outcome.key;
    // Rebuilds the key from the posted value when save() names none: cut at a zero byte, then to
    // the key width, then trimmed at the right, so ABCDEF with width 4 gives ABCD.
    if (stored_key.empty()) {
      stored_key = std::string(until_nul(request.values.head[0])).substr(0, static_cast<size_t>(s->form().key_width()));
      trim_right(stored_key);
    }
    const std::string key = display_utf8(stored_key, app.encoding);
    switch (outcome.status) {
      case SaveStatus::kInserted:
      case SaveStatus::kUpdated:
      case SaveStatus::kUnchanged: {
        json out = {{"record", outcome.record}, {"key", key}};
        // Read again after the save, so that the client gets the version its next PUT must send;
        // it is missing when the document is not found by then.
        if (auto doc = s->find(stored_key)) out["version"] = doc->version;
        res.set_header("Location", "/api/forms/" + url_segment(s->name()) + "/documents/" + url_segment(key));
        return reply(res, outcome.status == SaveStatus::kInserted ? 201 : 200, out);
      }
      case SaveStatus::kExists:
      case SaveStatus::kDuplicate:
        return reply(res, 409, {{"error", "a document with key " + key + " already exists"}, {"field", "h00"}});
      case SaveStatus::kNotFound:
        return reply_error(res, 404, "no document with key " + key);
      case SaveStatus::kConflict: {
        json out = {{"error", "the document was changed since it was read"}};
        // Sends the document as it is now, with its present version, so that the client can
        // compare and send again.
        if (auto doc = s->find(stored_key)) out["current"] = document_json(*s, *doc, app.encoding);
        return reply(res, 409, out);
      }
    }
  };
  // save is captured by value, since the local lambda ends with this function while the handlers
  // live on.
  router.post(R"(/api/forms/([^/]+)/documents)",
              guarded([save](const Request& req, Response& res) { save(req, res, true); }));
  router.put(R"(/api/forms/([^/]+)/documents/(.+))",
             guarded([save](const Request& req, Response& res) { save(req, res, false); }));

  router.get(R"(/api/forms/([^/]+)/suggest/([hd][0-9]+))",
             guarded([&app](const Request& req, Response& res) {
               FormService* s = app.form(req.matches[1]);
               if (!s) return reply_error(res, 404, "no such form");
               const std::string name = req.matches[2];
               const bool header = name[0] == 'h';
               const Form& f = s->form();
               std::optional<int> field = parse_field_name(name, name[0], header ? f.nhead : f.nfields);
               std::optional<std::string> prefix = to_store(req.get_param_value("q"), app.encoding);
               // A name that gives no field or a prefix that cannot be converted leaves the list
               // empty and answers 200, not an error.
               json out = json::array();
               if (field && prefix)
                 for (const Suggestion& g : s->suggest(header, *field, *prefix, 20))
                   out.push_back({{"key", display_utf8(g.key, app.encoding)}, {"data", display_utf8(g.data, app.encoding)}});
               reply(res, 200, out);
             }));

  router.get(R"(/api/forms/([^/]+)/history/(.+))", guarded([&app](const Request& req, Response& res) {
    FormService* s = app.form(req.matches[1]);
    if (!s) return reply_error(res, 404, "no such form");
    std::optional<std::string> key = url_key(app, req.matches[2]);
    std::optional<LoadedDocument> doc = key ? s->find(*key) : std::nullopt;
    if (!doc) return reply_error(res, 404, "no document with this key");
    json out = json::array();
    // Asks with doc->key, the key of the document found, and not with the text of the URL.
    for (const DatedEntry& dated : dated_history(doc->key)) {
      const HistoryEntry& h = dated.entry;
      json e = {{"user", display_utf8(h.user, app.encoding)}, {"day", h.day}, {"time", h.time},
                {"date", date_text(dated.year, dated.month, dated.day)}, {"what", h.what},
                {"line", display_utf8(h.raw, app.encoding)}};
      // In this object "line" is the raw text, so the number of the detail line is called
      // "detail_line"; a negative h.line means a header field.
      if (h.what == "field") {
        e["field"] = field_id(h.line < 0, h.field);
        if (h.line >= 0) e["detail_line"] = h.line;
        e["old"] = display_utf8(h.old_value, app.encoding);
        e["new"] = display_utf8(h.new_value, app.encoding);
      }
      out.push_back(e);
    }
    reply(res, 200, out);
  }));
}

}  // namespace formstore::web
