#include "tools/formweb/document_list.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include "base/text.h"
#include "document/fields.h"
#include "store/document.h"
#include "tools/formweb/decimal.h"
#include "tools/formweb/documents.h"
#include "tools/formweb/fields.h"
#include "tools/formweb/html.h"

namespace formstore::web {

namespace {

constexpr size_t kAnswersKept = 16;
constexpr size_t kMaxWords = 16;
constexpr long long kClockTickNs = 1000000000LL;  // a file time this close to the reading may hide a later change

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void append_folded(std::string_view s, std::string& out) {
  for (char c : s) out += fold(c);
}

// True when `hay` holds `needle` (already folded), ASCII letters without case.
bool holds_folded(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > hay.size()) return false;
  const char first = needle[0];
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (fold(hay[i]) != first) continue;
    size_t k = 1;
    while (k < needle.size() && fold(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size() && words.size() < kMaxWords) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) {
      std::string w;
      append_folded(text.substr(start, i - start), w);
      if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
    }
  }
  return words;
}

// A date DDMMYYYY as YYYYMMDD; nothing when the text is not eight digits.
std::optional<double> date_value(std::string_view v) {
  v = without_padding(v);
  if (v.size() != 8 || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::stod(std::string(v.substr(4, 4)) + std::string(v.substr(2, 2)) + std::string(v.substr(0, 2)));
}

std::optional<double> number_value(std::string_view v) {
  std::optional<Decimal> d = parse_decimal(v);
  if (!d) return std::nullopt;
  return to_double(*d);
}

std::string url_param(std::string_view name, std::string_view value) {
  return url_segment(name) + "=" + url_segment(value);
}

}  // namespace

std::string bound_text(double v, bool date) {
  char buf[64];
  if (date) {
    const long d = static_cast<long>(v);
    std::snprintf(buf, sizeof buf, "%02ld%02ld%04ld", d % 100, d / 100 % 100, d / 10000);
  } else {
    std::snprintf(buf, sizeof buf, "%.15g", v);
  }
  return buf;
}

ColumnKind column_kind(const FieldDesc& d) {
  switch (field_kind(d.type)) {
    case FieldKind::kNumber:
    case FieldKind::kComputed: return ColumnKind::kNumber;
    case FieldKind::kDate: return ColumnKind::kDate;
    default: return ColumnKind::kText;
  }
}

ListQuery parse_list_query(const Form& form, Encoding e, const Request& request, long default_limit,
                           long max_limit, std::vector<std::string>& errors) {
  ListQuery q;
  auto store_text = [&](const std::string& name, const std::string& text) {
    std::optional<std::string> v = to_store(text, e);
    if (!v) errors.push_back(name + ": cannot be written in " + encoding_name(e));
    return v.value_or("");
  };
  auto number = [&](const std::string& name, const std::string& text, long fallback) {
    if (text.empty()) return fallback;
    if (text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
      errors.push_back(name + ": must be a whole number");
      return fallback;
    }
    return std::stol(text);
  };
  q.search = store_text("q", request.get_param_value("q"));
  q.offset = number("offset", request.get_param_value("offset"), 0);
  q.limit = std::clamp(number("limit", request.get_param_value("limit"), default_limit), 1L, max_limit);
  std::string sort = request.get_param_value("sort");
  if (!sort.empty()) {
    q.descending = sort[0] == '-';
    if (q.descending) sort.erase(0, 1);
    std::optional<int> field = parse_field_name(sort, 'h', form.nhead);
    if (field)
      q.sort = *field;
    else
      errors.push_back("sort: " + sort + " is no header field of the form");
  }
  for (const auto& [name, text] : request.params) {
    if (name.rfind("filter.", 0) != 0 || text.empty()) continue;
    std::string rest = name.substr(7);
    std::string bound;
    if (size_t dot = rest.find('.'); dot != std::string::npos) bound = rest.substr(dot + 1), rest.resize(dot);
    std::optional<int> field = parse_field_name(rest, 'h', form.nhead);
    if (!field || (!bound.empty() && bound != "from" && bound != "to")) {
      errors.push_back(name + ": no such filter (filter.FIELD, filter.FIELD.from or filter.FIELD.to)");
      continue;
    }
    auto it = std::find_if(q.filters.begin(), q.filters.end(), [&](const ColumnFilter& f) { return f.column == *field; });
    if (it == q.filters.end()) it = q.filters.insert(q.filters.end(), ColumnFilter{*field, {}, {}, {}});
    const ColumnKind kind = column_kind(form.head_fields[static_cast<size_t>(*field)]);
    if (bound.empty()) {
      it->contains = store_text(name, text);
      continue;
    }
    std::optional<double> v = kind == ColumnKind::kDate ? date_value(text) : number_value(text);
    if (!v) {
      errors.push_back(name + (kind == ColumnKind::kDate ? ": must be a date written DDMMYYYY" : ": must be a number"));
      continue;
    }
    (bound == "from" ? it->from : it->to) = v;
  }
  std::sort(q.filters.begin(), q.filters.end(),
            [](const ColumnFilter& a, const ColumnFilter& b) { return a.column < b.column; });
  return q;
}

std::string list_query_string(const Form& form, Encoding e, const ListQuery& q) {
  std::vector<std::string> parts;
  if (!q.search.empty()) parts.push_back(url_param("q", display_utf8(q.search, e)));
  if (q.sort >= 0) parts.push_back(url_param("sort", (q.descending ? "-" : "") + field_id(true, q.sort)));
  for (const ColumnFilter& f : q.filters) {
    const std::string base = "filter." + field_id(true, f.column);
    const bool date = column_kind(form.head_fields[static_cast<size_t>(f.column)]) == ColumnKind::kDate;
    auto bound = [&](double v) { return bound_text(v, date); };
    if (!f.contains.empty()) parts.push_back(url_param(base, display_utf8(f.contains, e)));
    if (f.from) parts.push_back(url_param(base + ".from", bound(*f.from)));
    if (f.to) parts.push_back(url_param(base + ".to", bound(*f.to)));
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "&") + p;
  return out;
}

// Every header of the store, as one block of text and the numbers read
// from it.
struct DocumentList::Table {
  StoreStamp stamp;
  long long read_at_ns = 0;
  long count = 0;
  int columns = 0;
  std::string text;             // the cells, one after another
  std::vector<uint32_t> start;  // of cell (r, c) at r * columns + c; one more at the end
  std::vector<double> value;    // a number or date column's value (NaN: none)
  std::vector<bool> numeric;    // per column: sorted as numbers (its kind, or text cells that are all numbers)
  std::vector<ColumnKind> kinds;
  std::vector<bool> whole;  // per record: its header record is whole, so it can be listed
  std::string damage;       // what the reading found not whole, as ListPage::damage

  std::string_view cell(long r, int c) const {
    const size_t i = static_cast<size_t>(r) * static_cast<size_t>(columns) + static_cast<size_t>(c);
    return std::string_view(text).substr(start[i], start[i + 1] - start[i]);
  }
  double number(long r, int c) const { return value[static_cast<size_t>(r) * static_cast<size_t>(columns) + static_cast<size_t>(c)]; }
};

struct DocumentList::Answer {
  std::vector<long> rows;           // the records that match, in order
  std::vector<std::string> totals;  // per column
};

DocumentList::DocumentList(FormService& service) : service_(service) {}
DocumentList::~DocumentList() = default;

std::shared_ptr<const DocumentList::Table> DocumentList::table() {
  const StoreStamp now = service_.stamp();
  auto fresh = [&](const std::shared_ptr<const Table>& t) {
    if (!t || !(t->stamp == now)) return false;
    // Read within a tick of the last change: a later change may have kept
    // the same time. Good until a tick has passed; then read once more.
    if (t->read_at_ns - t->stamp.newest_change_ns < kClockTickNs) {
      timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      const long long wall = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
      return wall - t->stamp.newest_change_ns < kClockTickNs;
    }
    return true;
  };
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fresh(table_)) return table_;
  }
  std::lock_guard<std::mutex> building(build_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fresh(table_)) return table_;  // another request read it meanwhile
  }
  auto t = std::make_shared<Table>();
  t->stamp = service_.stamp();
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  t->read_at_ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  const Form& form = service_.form();
  t->columns = form.nhead;
  for (int c = 0; c < form.nhead; ++c) t->kinds.push_back(column_kind(form.head_fields[static_cast<size_t>(c)]));
  std::vector<bool> all_numbers(static_cast<size_t>(form.nhead), true), any(static_cast<size_t>(form.nhead), false);
  t->start.push_back(0);
  DamageTally damage;
  t->count = service_.scan_headers([&](long, const std::vector<std::string>& head, bool whole) {
    t->whole.push_back(whole);
    for (int c = 0; c < form.nhead; ++c) {
      std::string_view v = without_padding(until_nul(head[static_cast<size_t>(c)]));
      t->text.append(v);
      t->start.push_back(static_cast<uint32_t>(t->text.size()));
      double x = std::numeric_limits<double>::quiet_NaN();
      if (!v.empty()) {
        std::optional<double> n = t->kinds[static_cast<size_t>(c)] == ColumnKind::kDate ? date_value(v) : number_value(v);
        if (n) x = *n;
        if (!n) all_numbers[static_cast<size_t>(c)] = false;
        any[static_cast<size_t>(c)] = true;
      }
      t->value.push_back(x);
    }
  }, damage);
  if (damage.any()) t->damage = damage.message();
  for (int c = 0; c < form.nhead; ++c)
    t->numeric.push_back(t->kinds[static_cast<size_t>(c)] != ColumnKind::kText ||
                         (all_numbers[static_cast<size_t>(c)] && any[static_cast<size_t>(c)]));
  std::lock_guard<std::mutex> lock(mutex_);
  table_ = t;
  answers_.clear();
  return t;
}

std::shared_ptr<const DocumentList::Answer> DocumentList::answer(const std::shared_ptr<const Table>& table,
                                                                 const ListQuery& query) {
  const Form& form = service_.form();
  std::string id = list_query_string(form, Encoding::kLatin1, query);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = answers_.begin(); it != answers_.end(); ++it) {
      if (it->first != id) continue;
      answers_.splice(answers_.begin(), answers_, it);
      return it->second;
    }
  }
  const Table& t = *table;
  auto a = std::make_shared<Answer>();
  const std::vector<std::string> words = words_of(query.search);
  std::vector<std::string> contains;
  for (const ColumnFilter& f : query.filters) {
    std::string folded;
    append_folded(f.contains, folded);
    contains.push_back(folded);
  }
  // The filters and the words found in the header; the documents where a
  // word is missing are searched whole afterwards.
  std::vector<long> lines_needed;
  std::vector<uint32_t> missing_words;
  std::vector<bool> matched(static_cast<size_t>(t.count), false);
  for (long r = 0; r < t.count; ++r) {
    bool ok = t.whole[static_cast<size_t>(r)];
    for (size_t k = 0; k < query.filters.size() && ok; ++k) {
      const ColumnFilter& f = query.filters[k];
      if (!contains[k].empty() && !holds_folded(t.cell(r, f.column), contains[k])) ok = false;
      if (f.from || f.to) {
        const double v = t.number(r, f.column);
        if (std::isnan(v) || (f.from && v < *f.from) || (f.to && v > *f.to)) ok = false;
      }
    }
    if (!ok) continue;
    uint32_t missing = 0;
    for (size_t w = 0; w < words.size(); ++w) {
      bool found = false;
      for (int c = 0; c < t.columns && !found; ++c) found = holds_folded(t.cell(r, c), words[w]);
      if (!found) missing |= 1u << w;
    }
    if (missing == 0) {
      matched[static_cast<size_t>(r)] = true;
    } else {
      lines_needed.push_back(r);
      missing_words.push_back(missing);
    }
  }
  if (!lines_needed.empty()) {
    size_t next = 0;
    service_.scan_documents(lines_needed, [&](long r, const Document& d) {
      while (next < lines_needed.size() && lines_needed[next] != r) ++next;
      if (next == lines_needed.size()) return;
      uint32_t missing = missing_words[next];
      for (int q = 0; q < form.nlines && missing; ++q) {
        if (d.ptr[static_cast<size_t>(q)] < 0) continue;
        for (int j = 0; j < form.nfields && missing; ++j) {
          std::string_view v = until_nul(d.line(q, j));
          for (size_t w = 0; w < words.size(); ++w)
            if ((missing & (1u << w)) && holds_folded(v, words[w])) missing &= ~(1u << w);
        }
      }
      if (missing == 0) matched[static_cast<size_t>(r)] = true;
    });
  }
  for (long r = 0; r < t.count; ++r)
    if (matched[static_cast<size_t>(r)]) a->rows.push_back(r);

  if (query.sort >= 0 && query.sort < t.columns) {
    const int c = query.sort;
    const bool down = query.descending;
    if (t.numeric[static_cast<size_t>(c)]) {
      // Cells without a number go last either way.
      std::stable_sort(a->rows.begin(), a->rows.end(), [&](long x, long y) {
        const double vx = t.number(x, c), vy = t.number(y, c);
        if (std::isnan(vx) || std::isnan(vy)) return !std::isnan(vx) && std::isnan(vy);
        return down ? vy < vx : vx < vy;
      });
    } else {
      auto less = [&](std::string_view a, std::string_view b) {
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
          const unsigned char ca = static_cast<unsigned char>(fold(a[i])), cb = static_cast<unsigned char>(fold(b[i]));
          if (ca != cb) return ca < cb;
        }
        return a.size() < b.size();
      };
      std::stable_sort(a->rows.begin(), a->rows.end(), [&](long x, long y) {
        return down ? less(t.cell(y, c), t.cell(x, c)) : less(t.cell(x, c), t.cell(y, c));
      });
    }
  }

  a->totals.assign(static_cast<size_t>(t.columns), "");
  for (int c = 0; c < t.columns; ++c) {
    if (t.kinds[static_cast<size_t>(c)] != ColumnKind::kNumber) continue;
    DecimalSum sum;
    for (long r : a->rows)
      if (std::optional<Decimal> d = parse_decimal(t.cell(r, c))) sum.add(*d);
    a->totals[static_cast<size_t>(c)] = sum.text();
  }

  std::lock_guard<std::mutex> lock(mutex_);
  if (table_ == table) {
    answers_.emplace_front(id, a);
    if (answers_.size() > kAnswersKept) answers_.pop_back();
  }
  return a;
}

ListPage::Row DocumentList::row_of(const Table& t, long r) const {
  ListPage::Row row;
  row.record = r;
  const int width = std::max(service_.form().key_width(), 0);
  row.key = std::string(without_padding(t.cell(r, 0).substr(0, static_cast<size_t>(width))));
  for (int c = 0; c < t.columns; ++c) row.cells.emplace_back(t.cell(r, c));
  return row;
}

ListPage DocumentList::page(const ListQuery& query) {
  std::shared_ptr<const Table> t = table();
  std::shared_ptr<const Answer> a = answer(t, query);
  ListPage page;
  page.damage = t->damage;
  page.total = static_cast<long>(a->rows.size());
  page.totals = a->totals;
  const long offset = std::max(0L, query.offset);
  for (long i = offset; i < page.total && i < offset + query.limit; ++i)
    page.rows.push_back(row_of(*t, a->rows[static_cast<size_t>(i)]));
  return page;
}

std::vector<std::string> DocumentList::each(const ListQuery& query,
                                            const std::function<void(const ListPage::Row&)>& row,
                                            std::string& damage) {
  std::shared_ptr<const Table> t = table();
  damage = t->damage;
  std::shared_ptr<const Answer> a = answer(t, query);
  for (long r : a->rows) row(row_of(*t, r));
  return a->totals;
}

}  // namespace formstore::web
