// The list of documents over a store of a few dozen invoices: every query
// (sorts up and down, filters, searches reaching the lines) against a plain
// scan of every document; the header table kept between requests and read
// again when the store changes (a save of this server, another program's
// save, counters cut back, a reference table changed).
#include "tools/formweb/document_list.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "document/open.h"
#include "tests/testsupport.h"
#include "tools/formweb/decimal.h"
#include "tools/formweb/documents.h"

namespace formstore::web {
namespace {

using test::TempDir;
using namespace std::string_literals;

// The example store in a directory of its own, as the current directory
// (a FormService reads the store there), with `extra` invoices saved.
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::copy_example(dir_);
    old_dir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    form_ = open_form("invoice", kFormwebProfile);
    service_ = std::make_unique<FormService>("invoice", form_, -1, Encoding::kLatin1, mutex_);
  }
  void TearDown() override {
    service_.reset();
    std::filesystem::current_path(old_dir_);
  }

  // Saves a new invoice: key, date, customer, VAT, and lines of product
  // and quantity.
  void save(const std::string& key, const std::string& date, const std::string& customer, const std::string& vat,
            const std::vector<std::pair<std::string, std::string>>& lines) {
    SaveRequest r;
    r.create = true;
    r.user = "test";
    r.values = service_->empty_values();
    r.values.head[0] = key;
    r.values.head[1] = date;
    r.values.head[2] = customer;
    r.values.head[4] = vat;
    for (size_t q = 0; q < lines.size(); ++q) {
      r.values.line(static_cast<int>(q), 0) = lines[q].first;
      r.values.line(static_cast<int>(q), 2) = lines[q].second;
    }
    SaveOutcome o = service_->save(r);
    ASSERT_TRUE(o.errors.empty()) << key << ": " << o.errors.front().message;
  }

  // Thirty-odd invoices with ties in every column, empty cells, and
  // products that only their lines name.
  void fill() {
    const char* customers[] = {"C0001", "C0002", "C0003", ""};
    const char* dates[] = {"01022026", "15012026", "01022026", "", "28022025"};
    const char* vats[] = {"20", "7", "", "20", "0", "7.5"};
    const char* products[] = {"P00100", "P00200", "P00300", "P00400", "P00500"};
    for (int i = 0; i < 33; ++i) {
      std::vector<std::pair<std::string, std::string>> lines;
      for (int q = 0; q < i % 4; ++q) lines.emplace_back(products[(i + q) % 5], std::to_string(1 + (i * q) % 7));
      save("T" + std::to_string(100 + i * 7 % 33), dates[i % 5], customers[i % 4], vats[i % 6], lines);
    }
  }

  // Every row of the list that `query` asks for: key and cells.
  std::vector<std::vector<std::string>> rows_of(const ListQuery& query, DocumentList* list = nullptr) {
    std::vector<std::vector<std::string>> rows;
    std::string damage;
    (list ? *list : service_->list()).each(query, [&](const ListPage::Row& row) {
      std::vector<std::string> r{row.key};
      r.insert(r.end(), row.cells.begin(), row.cells.end());
      rows.push_back(r);
    }, damage);
    return rows;
  }

  TempDir dir_;
  std::filesystem::path old_dir_;
  Form form_;
  std::mutex mutex_;
  std::unique_ptr<FormService> service_;
};

bool holds(std::string hay, std::string needle) {
  for (char& c : hay) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : needle) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hay.find(needle) != std::string::npos;
}

// A cell's number for sorting: a date as YYYYMMDD, else the decimal.
std::optional<double> number_of(std::string_view v, bool date) {
  if (v.empty()) return std::nullopt;
  if (date) {
    if (v.size() != 8) return std::nullopt;
    return std::stod(std::string(v.substr(4, 4)) + std::string(v.substr(2, 2)) + std::string(v.substr(0, 2)));
  }
  std::optional<Decimal> d = parse_decimal(v);
  if (!d) return std::nullopt;
  return to_double(*d);
}

TEST_F(ListTest, QueriesGiveWhatAScanOfEveryDocumentGives) {
  fill();
  // The oracle: every document loaded whole, the query applied cell by
  // cell and line by line, a plain stable sort.
  struct Doc {
    std::vector<std::string> row;  // key, then the header cells
    std::vector<std::string> line_values;
  };
  std::vector<Doc> docs;
  std::vector<long> all;
  long count = service_->list().page(ListQuery{}).total;
  for (long r = 0; r < count; ++r) all.push_back(r);
  service_->scan_documents(all, [&](long, const Document& d) {
    Doc doc;
    for (int c = 0; c < form_.nhead; ++c) doc.row.emplace_back(without_padding(until_nul(d.head[static_cast<size_t>(c)])));
    doc.row.insert(doc.row.begin(), std::string(without_padding(doc.row[0].substr(0, 6))));
    for (int q = 0; q < form_.nlines; ++q)
      if (d.ptr[static_cast<size_t>(q)] >= 0)
        for (int j = 0; j < form_.nfields; ++j) doc.line_values.emplace_back(until_nul(d.line(q, j)));
    docs.push_back(doc);
  });
  ASSERT_EQ(docs.size(), 36u);

  auto expected = [&](const ListQuery& q) {
    std::vector<const Doc*> out;
    for (const Doc& d : docs) {
      bool ok = true;
      for (const ColumnFilter& f : q.filters) {
        const std::string& cell = d.row[static_cast<size_t>(f.column) + 1];
        const bool date = column_kind(form_.head_fields[static_cast<size_t>(f.column)]) == ColumnKind::kDate;
        if (!f.contains.empty() && !holds(cell, f.contains)) ok = false;
        std::optional<double> v = number_of(cell, date);
        if ((f.from || f.to) && (!v || (f.from && *v < *f.from) || (f.to && *v > *f.to))) ok = false;
      }
      std::string words = q.search;
      for (size_t i = 0; ok && i < words.size();) {
        size_t end = words.find(' ', i);
        if (end == std::string::npos) end = words.size();
        const std::string w = words.substr(i, end - i);
        i = end + 1;
        if (w.empty()) continue;
        bool found = false;
        for (size_t c = 1; c < d.row.size(); ++c) found = found || holds(d.row[c], w);
        for (const std::string& v : d.line_values) found = found || holds(v, w);
        ok = found;
      }
      if (ok) out.push_back(&d);
    }
    if (q.sort >= 0) {
      const size_t c = static_cast<size_t>(q.sort) + 1;
      const bool date = column_kind(form_.head_fields[static_cast<size_t>(q.sort)]) == ColumnKind::kDate;
      bool numbers = column_kind(form_.head_fields[static_cast<size_t>(q.sort)]) != ColumnKind::kText;
      bool any = false, all_numbers = true;
      for (const Doc& d : docs)
        if (!d.row[c].empty()) any = true, all_numbers = all_numbers && number_of(d.row[c], false).has_value();
      numbers = numbers || (any && all_numbers);
      std::stable_sort(out.begin(), out.end(), [&](const Doc* x, const Doc* y) {
        if (numbers) {
          std::optional<double> a = number_of(x->row[c], date), b = number_of(y->row[c], date);
          if (!a || !b) return a.has_value() && !b.has_value();
          return q.descending ? *b < *a : *a < *b;
        }
        std::string a = x->row[c], b = y->row[c];
        for (char& ch : a) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        for (char& ch : b) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return q.descending ? b < a : a < b;
      });
    }
    std::vector<std::vector<std::string>> rows;
    for (const Doc* d : out) rows.push_back(d->row);
    return rows;
  };

  std::vector<ListQuery> queries;
  for (int c = 0; c < form_.nhead; ++c)
    for (bool down : {false, true}) {
      ListQuery q;
      q.sort = c;
      q.descending = down;
      queries.push_back(q);
      q.filters = {{2, "c000", {}, {}}};  // customers, not the empty ones
      queries.push_back(q);
      q.filters = {{4, "", 5.0, 20.0}};
      queries.push_back(q);
    }
  auto query = [](std::string search, std::vector<ColumnFilter> filters, int sort = -1, bool down = false) {
    ListQuery q;
    q.search = std::move(search);
    q.filters = std::move(filters);
    q.sort = sort;
    q.descending = down;
    return q;
  };
  for (const ListQuery& q : {
           query("", {}),
           query("northwind", {}),
           query("GLOVES", {}),                     // only in the lines, as a lookup shows it
           query("gloves north", {}, 1, true),      // one word in the header, one in the lines
           query("cafe cups", {{1, "", 20260101, 20261231}}),
           query("nothing-like-this", {}),
           query("", {{2, "NORTH", {}, {}}, {5, "", 1.2, {}}}, 5, true),
           query("", {{1, "", {}, 20251231}}, 0),
           query("", {{0, "t1", {}, {}}}, 3),
           query("", {{3, "x\0y"s, {}, {}}}),    // a zero byte is in no cell
       })
    queries.push_back(q);
  for (const ListQuery& q : queries) {
    const std::string what = list_query_string(form_, Encoding::kLatin1, q);
    EXPECT_EQ(rows_of(q), expected(q)) << what;
    // The page is a window of the same list; the totals add what it lists.
    ListQuery window = q;
    window.offset = 3;
    window.limit = 5;
    ListPage page = service_->list().page(window);
    std::vector<std::vector<std::string>> all_rows = expected(q);
    EXPECT_EQ(page.total, static_cast<long>(all_rows.size())) << what;
    for (size_t i = 0; i < page.rows.size(); ++i) EXPECT_EQ(page.rows[i].key, all_rows[i + 3][0]) << what;
    DecimalSum factors;  // h05, computed
    for (const auto& r : all_rows)
      if (std::optional<Decimal> d = parse_decimal(r[6])) factors.add(*d);
    EXPECT_EQ(page.totals[5], factors.text()) << what;
  }
}

TEST_F(ListTest, TheTableIsReadAgainWhenTheStoreChanges) {
  fill();
  ListQuery by_key;
  by_key.sort = 0;
  const long before = service_->list().page(by_key).total;

  // A save of this server shows at once, sorted into place.
  save("T099", "02022026", "C0002", "5", {});
  ListPage page = service_->list().page(by_key);
  EXPECT_EQ(page.total, before + 1);
  EXPECT_EQ(page.rows[3].key, "T099");  // after 000101 to 000103

  // Another program's update: formput replaces the customer of 000102.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  test::write_file("values", "H00000102\nH02C0003\n");
  test::RunResult r = test::run("formput", {"invoice", "values"}, test::in_dir(dir_.path(), {{"REMOTE_USER", "t"}}));
  ASSERT_EQ(r.status, 0) << r.err;
  ListQuery north;
  north.filters = {{3, "northwind", {}, {}}};
  std::vector<std::vector<std::string>> rows = rows_of(north);
  ASSERT_FALSE(rows.empty());
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const auto& row) { return row[0] == "000102"; }));

  // The rows kept from before equal a table read whole by a new list.
  DocumentList fresh(*service_);
  for (const ListQuery& q : {ListQuery{}, by_key, north}) EXPECT_EQ(rows_of(q), rows_of(q, &fresh));

  // Counters cut back to two documents: the list holds two (their line
  // pointers now name records past the line-record count: damage, but the
  // headers are whole).
  test::write_file("INFO", "    2      2");
  EXPECT_EQ(service_->list().page(ListQuery{}).total, 2);

  // A customer's name changed in its table: the lookups show the new one.
  std::string customers = test::read_file("customers.dat");
  const size_t at = customers.find("Northwind Supplies  ");
  ASSERT_NE(at, std::string::npos);
  customers.replace(at, 20, "Southwind Supplies  ");
  test::write_file("customers.dat", customers);
  rows = rows_of(ListQuery{});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][4], "Southwind Supplies");
}

}  // namespace
}  // namespace formstore::web
