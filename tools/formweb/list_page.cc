// The list page of a form's documents and its CSV download (see
// document_list.h for what a query does).
//
// The page is one GET form: the search, a filter under each column
// heading (text: "contains"; numbers and dates: from and to), the page
// size; the headings are links that sort by their column (a second click
// sorts the other way). Below: the totals of the number and computed
// columns over every matching document, and the page numbers.
//
// The CSV download holds exactly the documents of the view, in its order,
// every column as the page shows it (RFC 4180, UTF-8, CRLF). A cell that a
// spreadsheet would take for a formula (its text begins with '=', '+', '-',
// '@', a tab or a carriage return) gets a "'" in front, which a spreadsheet
// shows as text; a plain number ("-12.50") is no formula and stays as it is.

#include <algorithm>

#include "base/text.h"
#include "document/exchange.h"
#include "document/fields.h"
#include "tools/formweb/decimal.h"
#include "tools/formweb/document_list.h"
#include "tools/formweb/guarded.h"
#include "tools/formweb/html.h"
#include "tools/formweb/layout.h"
#include "tools/formweb/page_parts.h"

namespace formstore::web {

namespace {

// page_link leaves the limit out of a link when it equals this value, and both handlers pass it to
// parse_list_query as the default, so a short link means 50 rows.
constexpr long kDefaultPageSize = 50;
// The largest entry of kPageSizes equals this bound; change the two together, or the page offers a
// size beyond the bound given to parse_list_query.
constexpr long kMaxPageSize = 500;
const long kPageSizes[] = {25, 50, 100, 200, 500};

// Binds send_error as the way failures are answered, for both routes alike. The web:: is needed:
// inside this unnamed namespace the plain name finds this one-argument template, which hides the
// two-argument one.
template <typename F>
Handler guarded(F f) {
  return web::guarded(f, send_error);
}

// Every loop over the header fields applies this same test, which keeps headings, filters, cells,
// totals and CSV columns aligned. A loop that left it out would shift its row against the others.
bool listed(const FieldDesc& d) { return field_kind(d.type) != FieldKind::kUnstored; }

// A cell as the page and the CSV show it: a date as a date, a reference
// as its key, a blank, and its table's data.
std::string cell_text(const FieldDesc& d, const std::string& cell, Encoding e) {
  // A negative length is raised to 0 first; cast directly to size_t it would become a huge width.
  const size_t width = static_cast<size_t>(std::max<int>(d.len, 0));
  // A reference cell longer than its field holds the key, padded to the width, and the table's
  // data after it.
  if (is_reference(d.type) && cell.size() > width) {
    // With a width of 6, "AB    Smith" splits into the key "AB    " and the data "Smith", and is
    // shown as "AB Smith". Blanks before the data are dropped, so that exactly one separates the
    // two.
    std::string_view data = std::string_view(cell).substr(width);
    while (!data.empty() && data.front() == ' ') data.remove_prefix(1);
    // The cut is made on the stored bytes and each part converted afterwards, because a character
    // may take several bytes in UTF-8 and the width would no longer fit.
    return display_utf8(without_padding(std::string_view(cell).substr(0, width)), e) +
           (data.empty() ? "" : " " + display_utf8(data, e));
  }
  return shown_value(d.type, display_utf8(cell, e));
}

// `text` with a "'" in front when a spreadsheet would run it as a formula.
std::string inert(const std::string& text) {
  if (text.empty()) return text;
  const char c = text[0];
  if (c != '=' && c != '+' && c != '-' && c != '@' && c != '\t' && c != '\r') return text;
  // Only a leading '-' has this exception: "-12.50" stays as it is, while "-A1" and also "+5" get
  // the quote. A blank anywhere in the text rules the exception out.
  if (c == '-' && parse_decimal(text) && text.find(' ') == std::string::npos) return text;
  return "'" + text;
}

// The offset counts documents, not pages: the third page of 50 has offset=100. The result is plain
// text with bare '&' characters, so callers escape it before it goes into an attribute.
std::string page_link(const std::string& base, long offset, long limit) {
  std::string out = base;
  out += (base.find('?') == std::string::npos ? "?" : "&");
  out += "offset=" + std::to_string(offset);
  if (limit != kDefaultPageSize) out += "&limit=" + std::to_string(limit);
  return out;
}

// The filter inputs under the heading of column `i`.
std::string filter_cell(const FormService& s, const ListQuery& q, int i, Encoding e) {
  const FieldDesc& d = s.form().head_fields[static_cast<size_t>(i)];
  const std::string id = field_id(true, i);
  const std::string& label = s.header_label(i);
  // Stays null when the column has no filter, and the inputs are then empty. If the query held two
  // filters for one column, the last would be shown.
  const ColumnFilter* f = nullptr;
  for (const ColumnFilter& g : q.filters)
    if (g.column == i) f = &g;
  const ColumnKind kind = column_kind(d);
  if (kind == ColumnKind::kText) {
    return "<input type=\"search\" class=\"filter\" name=\"filter." + id + "\" value=\"" +
           escape(f ? display_utf8(f->contains, e) : "") + "\" aria-label=\"" + escape(label + " contains") +
           "\" placeholder=\"contains\">";
  }
  const bool date = kind == ColumnKind::kDate;
  // The test is on the optional, not on its number, so a bound of 0 is shown as a bound and only
  // an unset one gives an empty input.
  auto bound = [&](const std::optional<double>& v) { return v ? bound_text(*v, date) : std::string(); };
  const std::string mode = date ? " inputmode=\"numeric\" placeholder=\"from\" title=\"from DDMMYYYY\""
                                : " inputmode=\"decimal\" placeholder=\"from\"";
  const std::string mode_to = date ? " inputmode=\"numeric\" placeholder=\"to\" title=\"to DDMMYYYY\""
                                   : " inputmode=\"decimal\" placeholder=\"to\"";
  return "<span class=\"range\"><input class=\"filter\" name=\"filter." + id + ".from\" value=\"" +
         escape(bound(f ? f->from : std::nullopt)) + "\" aria-label=\"" + escape(label + (date ? " from (DDMMYYYY)" : " from")) + "\"" + mode +
         "><input class=\"filter\" name=\"filter." + id + ".to\" value=\"" + escape(bound(f ? f->to : std::nullopt)) +
         "\" aria-label=\"" + escape(label + (date ? " to (DDMMYYYY)" : " to")) + "\"" + mode_to + "></span>";
}

// Page numbers: the first, the last, and those near the current one.
std::string page_numbers(const std::string& base, long total, long offset, long limit) {
  // Rounds up: 101 documents at 50 per page give (101 + 49) / 50 = 3 pages, and none give 0. The
  // limit must be above 0 here and in the next division.
  const long pages = (total + limit - 1) / limit;
  // Counted from 0, as p is below; only the link's text adds 1.
  const long current = offset / limit;
  if (pages <= 1) return "";
  std::string out = "<nav class=\"pages\" aria-label=\"Pages\"><ul>";
  // Writes one entry. The text goes in unescaped because the arrows are entities, so pass only
  // fixed text or digits. A null id marks a numbered link; "prev" and "next" also choose the rel
  // value.
  auto item = [&](long p, const std::string& text, const char* id) {
    out += "<li>";
    if (p == current) {
      out += "<a aria-current=\"page\" class=\"current\" href=\"" + escape(page_link(base, p * limit, limit)) + "\">" + text + "</a>";
    } else {
      out += "<a href=\"" + escape(page_link(base, p * limit, limit)) + "\"";
      if (id) out += std::string(" id=\"") + id + "\"";
      if (id) out += std::string(" rel=\"") + (std::string(id) == "prev" ? "prev" : "next") + "\"";
      out += ">" + text + "</a>";
    }
    out += "</li>";
  };
  if (current > 0) item(current - 1, "&lsaquo; Previous", "prev");
  // The last page number written, or -1 before the first; a jump of more than one from it calls
  // for an ellipsis.
  long shown = -1;
  for (long p = 0; p < pages; ++p) {
    // Of 20 pages with the tenth open (current is 9), this leaves 1, 8 to 12 and 20, with an
    // ellipsis on both sides of the middle group.
    if (p != 0 && p != pages - 1 && (p < current - 2 || p > current + 2)) continue;
    if (shown >= 0 && p > shown + 1) out += "<li class=\"gap\" aria-hidden=\"true\">&hellip;</li>";
    item(p, std::to_string(p + 1), nullptr);
    shown = p;
  }
  if (current + 1 < pages) item(current + 1, "Next &rsaquo;", "next");
  return out + "</ul></nav>";
}

}  // namespace

// Both handlers keep a reference to app, so it must outlive the router.
void add_list_routes(Router& router, App& app) {
  router.get(R"(/forms/([^/]+))", guarded([&app](const Request& req, Response& res) {
    FormService* s = app.form(req.matches[1]);
    if (!s) return send_error(res, 404, "No such form.");
    const Form& form = s->form();
    std::vector<std::string> wrong;
    // Complaints about the parameters are collected in wrong, and the page is still built, with
    // each shown as a banner above the list.
    ListQuery query = parse_list_query(form, app.encoding, req, kDefaultPageSize, kMaxPageSize, wrong);
    ListPage page = s->list().page(query);
    std::string note;
    if (page.total > 0 && query.offset >= page.total) {
      // A page past the end (the list got shorter, or a link was kept):
      // the last page instead.
      note = "<p class=\"banner notice\" role=\"status\" id=\"past-end\">There is no page " +
             std::to_string(query.offset / query.limit + 1) + ": the list holds " + std::to_string(page.total) +
             " documents. This is the last page.</p>";
      // With 120 documents at 50 per page, an offset of 500 becomes 119 / 50 * 50 = 100, the start
      // of the last page. The note is built before this, since it names the page that was asked
      // for.
      query.offset = (page.total - 1) / query.limit * query.limit;
      page = s->list().page(query);
    }
    const std::string params = list_query_string(form, app.encoding, query);
    const std::string base = form_path(*s) + (params.empty() ? "" : "?" + params);
    std::string body = breadcrumbs(s) + "<h1>" + escape(s->name()) + "</h1>";
    for (const std::string& w : wrong) body += "<p class=\"banner problem\" role=\"alert\">" + escape(w) + "</p>";
    if (!page.damage.empty())
      body += "<p class=\"banner problem\" role=\"alert\" id=\"damaged\">Some documents are not listed: the store "
              "is damaged, and what is damaged is never shown. Ask whoever looks after the store to run formcheck. "
              "<small>" + escape(page.damage) + "</small></p>";
    body += note;
    // The form stays open around the whole table, so the filter inputs in its heading are sent
    // together with the search and the page size. No offset is among its inputs: a changed search
    // starts at the first page.
    body += "<form method=\"get\" class=\"list\" id=\"list\" action=\"" + escape(form_path(*s)) + "\">";
    body += "<div class=\"tools\" role=\"search\"><label for=\"q\">Search</label> <input type=\"search\" name=\"q\" "
            "id=\"q\" value=\"" + escape(display_utf8(query.search, app.encoding)) +
            "\" placeholder=\"words in the document or its lines\"> <button type=\"submit\" id=\"search\">Search</button>";
    body += " <label for=\"limit\">Per page</label> <select name=\"limit\" id=\"limit\">";
    for (long n : kPageSizes)
      body += "<option" + std::string(n == query.limit ? " selected" : "") + ">" + std::to_string(n) + "</option>";
    body += "</select>";
    // The order is set by links and has no visible input; without this hidden one, a search would
    // lose it. A negative sort means no column was chosen.
    if (query.sort >= 0)
      body += "<input type=\"hidden\" name=\"sort\" value=\"" + std::string(query.descending ? "-" : "") +
              field_id(true, query.sort) + "\">";
    body += " <a class=\"button primary\" id=\"new\" href=\"" + escape(form_path(*s)) + "/new\">New document</a>";
    body += " <a class=\"button\" id=\"csv\" href=\"" + escape(form_path(*s) + "/csv" + (params.empty() ? "" : "?" + params)) +
            "\" download>Download CSV</a>";
    if (!params.empty()) body += " <a id=\"clear\" href=\"" + escape(form_path(*s)) + "\">Show all</a>";
    body += "</div>";

    body += "<div class=\"table-box\" tabindex=\"0\" role=\"region\" aria-label=\"Documents\"><table class=\"documents\"><thead><tr>";
    for (int i = 0; i < form.nhead; ++i) {
      if (!listed(form.head_fields[static_cast<size_t>(i)])) continue;
      const std::string id = field_id(true, i);
      const bool sorted = query.sort == i;
      // A copy, so that the heading's link keeps the search and the filters and changes only the
      // order.
      ListQuery next = query;
      next.sort = i;
      // A click on the column sorted ascending turns it descending and the next one turns it back;
      // another column starts ascending, since sorted is false for it.
      next.descending = sorted && !query.descending;
      const std::string next_params = list_query_string(form, app.encoding, next);
      const ColumnKind kind = column_kind(form.head_fields[static_cast<size_t>(i)]);
      // The link's offset is 0 because the old position means nothing in a new order. The arrow is
      // hidden from screen readers, which get the direction from aria-sort.
      body += "<th scope=\"col\" data-field=\"" + id + "\"" + (kind == ColumnKind::kNumber ? " class=\"num\"" : "") +
              (sorted ? std::string(" aria-sort=\"") + (query.descending ? "descending" : "ascending") + "\"" : "") +
              "><a class=\"sort\" href=\"" + escape(page_link(form_path(*s) + "?" + next_params, 0, query.limit)) + "\">" +
              escape(s->header_label(i)) +
              (sorted ? std::string(query.descending ? " <span aria-hidden=\"true\">&#9660;</span>"
                                                     : " <span aria-hidden=\"true\">&#9650;</span>")
                      : std::string()) +
              "</a></th>";
    }
    body += "</tr><tr class=\"filters\">";
    for (int i = 0; i < form.nhead; ++i)
      if (listed(form.head_fields[static_cast<size_t>(i)])) body += "<td>" + filter_cell(*s, query, i, app.encoding) + "</td>";
    body += "</tr></thead><tbody>";
    for (const ListPage::Row& d : page.rows) {
      // The link is built from the row's key and not from the cell's text, which may be
      // reformatted or carry a reference's data.
      const std::string key_text = display_utf8(d.key, app.encoding);
      body += "<tr>";
      for (int i = 0; i < form.nhead; ++i) {
        const FieldDesc& f = form.head_fields[static_cast<size_t>(i)];
        if (!listed(f)) continue;
        // Cells are indexed by field number, unlisted fields included, so i must not be replaced
        // by a count of the columns written. Escaping comes before the link is wrapped around the
        // cell; afterwards it would turn the tag into text.
        std::string cell = escape(cell_text(f, d.cells[static_cast<size_t>(i)], app.encoding));
        if (i == 0) cell = "<a href=\"" + escape(document_path(*s, key_text)) + "\">" + cell + "</a>";
        body += std::string(column_kind(f) == ColumnKind::kNumber ? "<td class=\"num\">" : "<td>") + cell + "</td>";
      }
      body += "</tr>";
    }
    body += "</tbody>";
    bool any_total = false;
    // A column without a total has an empty text; when all are empty, the foot is left out.
    for (const std::string& t : page.totals) any_total = any_total || !t.empty();
    if (any_total && page.total > 0) {
      body += "<tfoot><tr>";
      bool first = true;
      for (int i = 0; i < form.nhead; ++i) {
        if (!listed(form.head_fields[static_cast<size_t>(i)])) continue;
        const std::string& t = page.totals[static_cast<size_t>(i)];
        // The first listed column holds the row's heading in place of a total.
        if (first)
          body += "<th scope=\"row\">Total of " + std::to_string(page.total) + "</th>";
        else
          body += (t.empty() ? "<td></td>" : "<td class=\"num\" data-total=\"" + field_id(true, i) + "\">" + escape(t) + "</td>");
        first = false;
      }
      body += "</tr></tfoot>";
    }
    body += "</table></div>";
    if (page.total == 0) {
      body += "<p id=\"none\" class=\"banner notice\" role=\"status\">No documents match" +
              std::string(params.empty() ? "." : ". <a href=\"" + escape(form_path(*s)) + "\">Show all documents</a>") +
              "</p>";
    }
    body += "<div class=\"paging\"><span id=\"count\">";
    // Uses the offset as corrected above: offset 100 with 20 rows of 120 reads "101 to 120 of
    // 120".
    if (page.total > 0)
      body += std::to_string(query.offset + 1) + " to " + std::to_string(query.offset + static_cast<long>(page.rows.size())) +
              " of " + std::to_string(page.total);
    body += "</span>" + page_numbers(base, page.total, query.offset, query.limit) + "</div>";
    body += "<p class=\"hint\"><button type=\"submit\" id=\"apply\">Apply filters</button></p></form>";
    send_page(res, 200, s->name(), body);
  }));

  router.get(R"(/forms/([^/]+)/csv)", guarded([&app](const Request& req, Response& res) {
    FormService* s = app.form(req.matches[1]);
    if (!s) return send_error(res, 404, "No such form.");
    const Form& form = s->form();
    std::vector<std::string> wrong;
    ListQuery query = parse_list_query(form, app.encoding, req, kDefaultPageSize, kMaxPageSize, wrong);
    // Unlike the page, a download has no place for messages, so one bad parameter refuses it, and
    // only the first complaint is sent.
    if (!wrong.empty()) return send_error(res, 400, wrong.front());
    std::string out;
    bool first = true;
    for (int i = 0; i < form.nhead; ++i) {
      if (!listed(form.head_fields[static_cast<size_t>(i)])) continue;
      if (!first) out += ',';
      // The formula quote is added before the CSV quoting, so that it ends up inside the cell;
      // headings are treated like cells.
      append_csv_field(inert(s->header_label(i)), out);
      first = false;
    }
    out += "\r\n";
    std::string damage;
    // Rows are appended as the list hands them over, and the whole file is gathered in memory
    // before it is answered.
    s->list().each(query, [&](const ListPage::Row& row) {
      bool first_cell = true;
      for (int i = 0; i < form.nhead; ++i) {
        const FieldDesc& f = form.head_fields[static_cast<size_t>(i)];
        if (!listed(f)) continue;
        if (!first_cell) out += ',';
        append_csv_field(inert(cell_text(f, row.cells[static_cast<size_t>(i)], app.encoding)), out);
        first_cell = false;
      }
      out += "\r\n";
    }, damage);
    res.status = 200;
    // Known only once each() has returned, which is why the headers are set after the rows. The
    // file is still sent, and this header tells that the store reported damage.
    if (!damage.empty()) res.set_header("X-Store-Damage", damage);
    res.set_content(std::move(out), "text/csv; charset=utf-8");
    res.set_header("Content-Disposition", "attachment; filename=\"" + url_segment(s->name()) + ".csv\"");
  }));
}

}  // namespace formstore::web
