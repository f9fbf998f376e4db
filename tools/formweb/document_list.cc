#include "tools/formweb/document_list.h"

#include <algorithm>
#include <cstring>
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

// Every header of the store: the cells as one block of text, the numbers
// read from them, and per column the cells folded to lower case for the
// filters and the search.
struct DocumentList::Table {
  StoreStamp stamp;
  long long read_at_ns = 0;
  long count = 0;
  int columns = 0;
  std::vector<ColumnKind> kinds;
  std::vector<bool> whole;  // per row: its header record is whole, so it can be listed
  std::string damage;       // what the reading found not whole, as ListPage::damage
  std::string text;             // the cells, row after row
  std::vector<uint32_t> start;  // of cell (r, c) at r * columns + c; one more at the end
  std::vector<double> value;    // a cell's value as a number or date (NaN: none)
  std::vector<std::vector<Decimal>> decimals;  // per number column, per row (decimals < 0: no number)
  // Per column: every cell folded (ASCII letters to lower case), each
  // followed by a zero byte (no cell holds one), and where each row's cell
  // starts, one more at the end. A filter or a word is found with one
  // memmem() over a column instead of a search per cell. With the orders
  // kept (order()) and the totals added from `decimals`, a query not asked
  // before (a customer filter, sorted by any column) took 3.0 ms instead of
  // 5.3 on the full store (web_bench, medians).
  std::vector<std::string> folded;
  std::vector<std::vector<uint32_t>> folded_at;
  std::vector<size_t> record_hash;  // per row: of its header record as HEAD held it
  std::vector<bool> numeric;        // per column: sorted as numbers (its kind, or text cells that are all numbers)
  // Per column, once asked for: the rows in ascending order (see order()).
  mutable std::mutex orders_mutex;
  mutable std::vector<std::shared_ptr<const std::vector<uint32_t>>> orders;

  size_t at(long r, int c) const { return static_cast<size_t>(r) * static_cast<size_t>(columns) + static_cast<size_t>(c); }
  std::string_view cell(long r, int c) const {
    const size_t i = at(r, c);
    return std::string_view(text).substr(start[i], start[i + 1] - start[i]);
  }
  std::string_view folded_cell(long r, int c) const {
    const std::vector<uint32_t>& a = folded_at[static_cast<size_t>(c)];
    const size_t i = static_cast<size_t>(r);
    return std::string_view(folded[static_cast<size_t>(c)]).substr(a[i], a[i + 1] - a[i] - 1);
  }
  double number(long r, int c) const { return value[at(r, c)]; }
};

namespace {

using Table = DocumentList::Table;  // for the helpers below

// Empties `t` for the headers of `form`, keeping the memory it holds.
void begin_table(Table& t, const Form& form) {
  t.count = 0;
  t.columns = form.nhead;
  t.kinds.clear();
  for (int c = 0; c < form.nhead; ++c) t.kinds.push_back(column_kind(form.head_fields[static_cast<size_t>(c)]));
  t.text.clear();
  t.start.assign(1, 0);
  t.value.clear();
  t.decimals.resize(static_cast<size_t>(t.columns));
  t.folded.resize(static_cast<size_t>(t.columns));
  t.folded_at.resize(static_cast<size_t>(t.columns));
  for (int c = 0; c < t.columns; ++c) {
    t.decimals[static_cast<size_t>(c)].clear();
    t.folded[static_cast<size_t>(c)].clear();
    t.folded_at[static_cast<size_t>(c)].clear();
  }
  t.record_hash.clear();
  t.whole.clear();
  t.damage.clear();
  t.numeric.clear();
  t.orders.assign(static_cast<size_t>(t.columns), nullptr);
}

void add_folded(Table& t, int c, std::string_view v) {
  std::string& f = t.folded[static_cast<size_t>(c)];
  t.folded_at[static_cast<size_t>(c)].push_back(static_cast<uint32_t>(f.size()));
  append_folded(v, f);
  f += '\0';
}

// A row read from the store: its cells as the listing derives them (empty
// when its header record is not `whole`: such a row is in no answer).
void add_row(Table& t, size_t hash, const std::vector<std::string>& head, bool whole) {
  for (int c = 0; c < t.columns; ++c) {
    const std::string_view v = without_padding(until_nul(head[static_cast<size_t>(c)]));
    t.text.append(v);
    t.start.push_back(static_cast<uint32_t>(t.text.size()));
    const ColumnKind kind = t.kinds[static_cast<size_t>(c)];
    double x = std::numeric_limits<double>::quiet_NaN();
    std::optional<Decimal> d = kind == ColumnKind::kDate || v.empty() ? std::nullopt : parse_decimal(v);
    if (kind == ColumnKind::kDate) {
      if (std::optional<double> n = date_value(v)) x = *n;
    } else if (d) {
      x = to_double(*d);
    }
    t.value.push_back(x);
    if (kind == ColumnKind::kNumber) t.decimals[static_cast<size_t>(c)].push_back(d.value_or(Decimal{0, -1}));
    add_folded(t, c, v);
  }
  t.record_hash.push_back(hash);
  t.whole.push_back(whole);
}

// Rows `first` to `end` (excluded) of `from`, unchanged, copied a block
// at a time.
void copy_rows(Table& t, const Table& from, long first, long end) {
  if (first >= end) return;
  auto append = [](auto& to, const auto& source, size_t a, size_t b) {
    to.insert(to.end(), source.begin() + static_cast<std::ptrdiff_t>(a), source.begin() + static_cast<std::ptrdiff_t>(b));
  };
  const size_t a = from.at(first, 0), b = from.at(end, 0);
  const uint32_t shift = static_cast<uint32_t>(t.text.size()) - from.start[a];
  t.text.append(from.text, from.start[a], from.start[b] - from.start[a]);
  for (size_t i = a + 1; i <= b; ++i) t.start.push_back(from.start[i] + shift);
  append(t.value, from.value, a, b);
  for (int c = 0; c < t.columns; ++c) {
    const size_t k = static_cast<size_t>(c);
    if (t.kinds[k] == ColumnKind::kNumber)
      append(t.decimals[k], from.decimals[k], static_cast<size_t>(first), static_cast<size_t>(end));
    const std::vector<uint32_t>& at = from.folded_at[k];
    const uint32_t folded_shift = static_cast<uint32_t>(t.folded[k].size()) - at[static_cast<size_t>(first)];
    t.folded[k].append(from.folded[k], at[static_cast<size_t>(first)], at[static_cast<size_t>(end)] - at[static_cast<size_t>(first)]);
    for (long r = first; r < end; ++r) t.folded_at[k].push_back(at[static_cast<size_t>(r)] + folded_shift);
  }
  append(t.record_hash, from.record_hash, static_cast<size_t>(first), static_cast<size_t>(end));
  append(t.whole, from.whole, static_cast<size_t>(first), static_cast<size_t>(end));
}

void end_table(Table& t) {
  for (int c = 0; c < t.columns; ++c) {
    t.folded_at[static_cast<size_t>(c)].push_back(static_cast<uint32_t>(t.folded[static_cast<size_t>(c)].size()));
    bool all_numbers = true, any = false;
    for (long r = 0; r < t.count && all_numbers; ++r) {
      if (t.cell(r, c).empty()) continue;
      any = true;
      all_numbers = !std::isnan(t.number(r, c));
    }
    t.numeric.push_back(t.kinds[static_cast<size_t>(c)] != ColumnKind::kText || (all_numbers && any));
  }
}

// Marks in `rows` the rows whose cell of column `c` holds `needle`
// (folded).
void mark_holding(const Table& t, int c, std::string_view needle, std::vector<uint8_t>& rows) {
  if (needle.find('\0') != std::string_view::npos) return;  // no cell holds a zero byte
  const std::string& text = t.folded[static_cast<size_t>(c)];
  const std::vector<uint32_t>& at = t.folded_at[static_cast<size_t>(c)];
  size_t from = 0;
  while (from < text.size()) {
    const void* hit = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    if (hit == nullptr) break;
    const size_t offset = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    // The row whose cell holds the match: the needle has no zero byte, so
    // the match lies within one cell.
    const size_t r = static_cast<size_t>(std::upper_bound(at.begin(), at.end(), offset) - at.begin()) - 1;
    rows[r] = 1;
    from = at[r + 1];
  }
}

// The rows of column `c` in ascending order: numbers (or dates) by value,
// text by its folded bytes; equal cells in record order, cells without a
// number last.
std::shared_ptr<const std::vector<uint32_t>> order(const Table& t, int c) {
  {
    std::lock_guard<std::mutex> lock(t.orders_mutex);
    if (t.orders[static_cast<size_t>(c)]) return t.orders[static_cast<size_t>(c)];
  }
  auto rows = std::make_shared<std::vector<uint32_t>>(static_cast<size_t>(t.count));
  for (size_t r = 0; r < rows->size(); ++r) (*rows)[r] = static_cast<uint32_t>(r);
  if (t.numeric[static_cast<size_t>(c)]) {
    std::stable_sort(rows->begin(), rows->end(), [&](uint32_t x, uint32_t y) {
      const double vx = t.number(x, c), vy = t.number(y, c);
      if (std::isnan(vx) || std::isnan(vy)) return !std::isnan(vx) && std::isnan(vy);
      return vx < vy;
    });
  } else {
    std::stable_sort(rows->begin(), rows->end(),
                     [&](uint32_t x, uint32_t y) { return t.folded_cell(x, c) < t.folded_cell(y, c); });
  }
  std::lock_guard<std::mutex> lock(t.orders_mutex);
  if (!t.orders[static_cast<size_t>(c)]) t.orders[static_cast<size_t>(c)] = rows;
  return t.orders[static_cast<size_t>(c)];
}

// True when rows `x` and `y` sort alike by column `c`.
bool sort_alike(const Table& t, int c, long x, long y) {
  if (t.numeric[static_cast<size_t>(c)]) {
    const double vx = t.number(x, c), vy = t.number(y, c);
    return vx == vy || (std::isnan(vx) && std::isnan(vy));
  }
  return t.folded_cell(x, c) == t.folded_cell(y, c);
}

// The rows marked in `matched`, sorted by column `c`, up or down; equal
// cells in record order, cells without a number last either way. The
// column's order kept with the table is walked instead of sorting the rows
// that match: linear, and no comparison of cells.
std::vector<long> sorted_rows(const Table& t, int c, bool down, const std::vector<uint8_t>& matched) {
  const std::vector<uint32_t>& up = *order(t, c);
  std::vector<long> out;
  out.reserve(static_cast<size_t>(std::count(matched.begin(), matched.end(), 1)));
  auto take = [&](size_t i) {
    if (matched[up[i]]) out.push_back(up[i]);
  };
  if (!down) {
    for (size_t i = 0; i < up.size(); ++i) take(i);
    return out;
  }
  size_t no_number = up.size();
  if (t.numeric[static_cast<size_t>(c)])
    while (no_number > 0 && std::isnan(t.number(up[no_number - 1], c))) --no_number;
  // Groups of equal cells from the last to the first, each in record order.
  size_t end = no_number;
  while (end > 0) {
    size_t begin = end - 1;
    while (begin > 0 && sort_alike(t, c, up[begin - 1], up[end - 1])) --begin;
    for (size_t i = begin; i < end; ++i) take(i);
    end = begin;
  }
  for (size_t i = no_number; i < up.size(); ++i) take(i);
  return out;
}

}  // namespace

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
  std::shared_ptr<const Table> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fresh(table_)) return table_;
  }
  std::lock_guard<std::mutex> building(build_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fresh(table_)) return table_;  // another request read it meanwhile
    old = table_;
  }
  // A row whose header record is as it was keeps its cells, unless the
  // reference tables changed (the lookups may show other data): a save
  // costs the next list about 28 ms instead of the 490 ms of reading every
  // header again (medians during web_bench's load runs).
  if (old && old->stamp.tables != now.tables) old.reset();
  // The table before the last one holds as much memory as the next needs:
  // used again once no request reads it, the new table's memory is not
  // touched for the first time (about 10 µs a page on this machine), and
  // the load runs of web_bench answered 60 to 84 requests a second instead
  // of 28.
  std::shared_ptr<Table> t;
  if (spare_ && spare_.use_count() == 1)
    t = std::move(spare_);
  else
    t = std::make_shared<Table>();
  t->stamp = service_.stamp();
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  t->read_at_ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  begin_table(*t, service_.form());
  size_t hash = 0;
  long kept_from = 0;  // the rows kept from `old` not yet copied: kept_from to the current one
  DamageTally damage;
  t->count = service_.scan_headers(
      [&](long r, std::string_view bytes) {
        hash = std::hash<std::string_view>()(bytes);
        if (old && r < old->count && old->record_hash[static_cast<size_t>(r)] == hash) return false;
        if (old) copy_rows(*t, *old, kept_from, std::min(r, old->count));
        kept_from = r + 1;
        return true;
      },
      [&](long, const std::vector<std::string>& head, bool whole) { add_row(*t, hash, head, whole); }, damage);
  if (old) copy_rows(*t, *old, kept_from, std::min(t->count, old->count));
  end_table(*t);
  if (damage.any()) t->damage = damage.message();
  std::lock_guard<std::mutex> lock(mutex_);
  spare_ = std::const_pointer_cast<Table>(table_);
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
  const size_t n = static_cast<size_t>(t.count);
  auto a = std::make_shared<Answer>();
  // The filters.
  std::vector<uint8_t> matched(n, 1), holding(n);
  for (size_t r = 0; r < n; ++r) matched[r] = t.whole[r];
  for (const ColumnFilter& f : query.filters) {
    if (f.column < 0 || f.column >= t.columns) continue;
    if (!f.contains.empty()) {
      std::string needle;
      append_folded(f.contains, needle);
      std::fill(holding.begin(), holding.end(), 0);
      mark_holding(t, f.column, needle, holding);
      for (size_t r = 0; r < n; ++r) matched[r] &= holding[r];
    }
    if (f.from || f.to) {
      const double from = f.from.value_or(-std::numeric_limits<double>::infinity());
      const double to = f.to.value_or(std::numeric_limits<double>::infinity());
      for (size_t r = 0; r < n; ++r) {
        const double v = t.number(static_cast<long>(r), f.column);
        if (!(v >= from && v <= to)) matched[r] = 0;  // no number (NaN) fails too
      }
    }
  }
  // The words found in the header; the documents where a word is missing
  // are searched whole afterwards.
  const std::vector<std::string> words = words_of(query.search);
  if (!words.empty()) {
    std::vector<uint32_t> missing(n, 0);
    for (size_t w = 0; w < words.size(); ++w) {
      std::fill(holding.begin(), holding.end(), 0);
      for (int c = 0; c < t.columns; ++c) mark_holding(t, c, words[w], holding);
      for (size_t r = 0; r < n; ++r)
        if (!holding[r]) missing[r] |= 1u << w;
    }
    std::vector<long> lines_needed;
    for (size_t r = 0; r < n; ++r) {
      if (!matched[r] || missing[r] == 0) continue;
      matched[r] = 0;
      lines_needed.push_back(static_cast<long>(r));
    }
    if (!lines_needed.empty()) {
      service_.scan_documents(lines_needed, [&](long r, const Document& d) {
        uint32_t left = missing[static_cast<size_t>(r)];
        for (int q = 0; q < form.nlines && left; ++q) {
          if (d.ptr[static_cast<size_t>(q)] < 0) continue;
          for (int j = 0; j < form.nfields && left; ++j) {
            std::string_view v = until_nul(d.line(q, j));
            for (size_t w = 0; w < words.size(); ++w)
              if ((left & (1u << w)) && holds_folded(v, words[w])) left &= ~(1u << w);
          }
        }
        if (left == 0) matched[static_cast<size_t>(r)] = 1;
      });
    }
  }
  if (query.sort >= 0 && query.sort < t.columns) {
    a->rows = sorted_rows(t, query.sort, query.descending, matched);
  } else {
    a->rows.reserve(static_cast<size_t>(std::count(matched.begin(), matched.end(), 1)));
    for (size_t r = 0; r < n; ++r)
      if (matched[r]) a->rows.push_back(static_cast<long>(r));
  }

  a->totals.assign(static_cast<size_t>(t.columns), "");
  for (int c = 0; c < t.columns; ++c) {
    if (t.kinds[static_cast<size_t>(c)] != ColumnKind::kNumber) continue;
    const std::vector<Decimal>& d = t.decimals[static_cast<size_t>(c)];
    DecimalSum sum;
    for (long r : a->rows)
      if (d[static_cast<size_t>(r)].decimals >= 0) sum.add(d[static_cast<size_t>(r)]);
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
