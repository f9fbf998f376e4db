#ifndef FORMSTORE_TOOLS_FORMWEB_DOCUMENT_LIST_H_
#define FORMSTORE_TOOLS_FORMWEB_DOCUMENT_LIST_H_

// The list of a form's documents as a manager works with it, over the whole
// store: sorted by any header column, up or down; filtered per column (text
// that a cell contains, a range of numbers or of dates); searched for words
// that the header or the detail lines hold; with the totals of the number
// and computed columns over the documents that match; and a page of them.
//
// The header table. The header of every document, as the listing derives
// it, is kept in memory (one flat text buffer, the numbers read once), so a
// sorted or filtered page does not read the store. It belongs to the
// store's state as its stamp records it: the counters of INFO, the size and
// modification time of INFO, HEAD, DOC and H, and the number of saves this
// server made, and the size and modification time of the reference
// tables. A request whose stamp differs reads HEAD again and derives anew
// only the headers whose records changed (all of them when a reference
// table changed); the rest are kept. A file changed twice within one tick
// of the file system's clock keeps its time: a table read less than a
// second after the last change is read again once that second has passed,
// so another program's save shows at most about a second late; this
// server's own saves show at once.
//
// Damage. A document whose header record is not whole (see
// store/whole_records.h) is in no answer; the table keeps the line that
// names what its reading found, and every page carries it.
//
// Answers. The documents that a query matches, in its order, and its
// totals, are kept for the last queries (paging through them reads
// nothing); they go with the table they came from. The order of a column,
// once a query sorted by it, is kept with the table, so that another
// filter sorted the same way walks it instead of sorting.
//
// The search. Words are separated by blanks; a document matches when each
// word is in one of its header cells or in a field of one of its present
// lines (ASCII letters without case). The header cells are searched in
// memory; the documents where a word is not found there are loaded whole,
// with the listing's derivation, so that lookups and computed values of the
// lines are searched as they show.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document/encoding.h"
#include "form/form.h"
#include "tools/formweb/http.h"

namespace formstore::web {

class FormService;

// How a column sorts and filters.
enum class ColumnKind { kText, kNumber, kDate };

// The kind of header field `d`: numbers and computed fields are numbers,
// date fields dates, the rest text.
ColumnKind column_kind(const FieldDesc& d);

struct ColumnFilter {
  int column = 0;
  std::string contains;       // text columns: the cell holds this (store bytes, any case)
  std::optional<double> from;  // numbers: the value; dates: YYYYMMDD
  std::optional<double> to;
};

struct ListQuery {
  std::string search;  // words, store bytes
  int sort = -1;       // header field; -1: record order
  bool descending = false;
  std::vector<ColumnFilter> filters;
  long offset = 0;
  long limit = 50;
};

// Reads a query from the parameters of a request (see docs/web.md):
//   q=WORDS  sort=h01 | sort=-h01  filter.h02=TEXT  filter.h05.from=X
//   filter.h05.to=Y  offset=N  limit=N
// Values are UTF-8, converted to the store's encoding `e`; numbers are
// written as the number fields take them, dates DDMMYYYY. What is wrong
// goes to `errors` (a field that is no column, a number or date that does
// not read), naming the parameter; the rest of the query still holds.
// `limit` is kept within 1 to `max_limit` (`default_limit` when absent).
ListQuery parse_list_query(const Form& form, Encoding e, const Request& request, long default_limit,
                           long max_limit, std::vector<std::string>& errors);

// The parameters that give `query` back, without offset and limit:
// "q=...&sort=...&filter.h02=..." (URL-encoded, UTF-8), "" for none.
std::string list_query_string(const Form& form, Encoding e, const ListQuery& query);

// A bound of a range filter as a person writes it: a number, or a date
// (YYYYMMDD) as DDMMYYYY.
std::string bound_text(double v, bool date);

struct ListPage {
  long total = 0;  // documents that match
  struct Row {
    long record = -1;
    std::string key;                 // store bytes, without padding
    std::vector<std::string> cells;  // every header field as the listing derives it, without trailing blanks
  };
  std::vector<Row> rows;  // from the query's offset, at most its limit
  // Per header field: the total of a number or computed column over the
  // documents that match (empty for other columns).
  std::vector<std::string> totals;
  // When the reading of the headers met records that are not whole (their
  // documents are left out): the line that names the damage and formcheck
  // (document/store_damage.h); empty otherwise.
  std::string damage;
};

class DocumentList {
 public:
  explicit DocumentList(FormService& service);
  ~DocumentList();

  // The page of documents that `query` asks for.
  ListPage page(const ListQuery& query);

  // Every document that matches `query`, in its order (offset and limit
  // ignored): calls `row` for each. The totals are returned, and the
  // damage met (ListPage::damage) is put in `damage`.
  std::vector<std::string> each(const ListQuery& query, const std::function<void(const ListPage::Row&)>& row,
                                std::string& damage);

  // The header table (document_list.cc).
  struct Table;

 private:
  struct Answer;
  std::shared_ptr<const Table> table();
  std::shared_ptr<const Answer> answer(const std::shared_ptr<const Table>& table, const ListQuery& query);
  ListPage::Row row_of(const Table& table, long r) const;

  FormService& service_;
  std::mutex build_mutex_;  // one reading of the headers at a time
  std::mutex mutex_;        // table_ and answers_
  std::shared_ptr<const Table> table_;
  std::shared_ptr<Table> spare_;  // the table before, its memory used again for the next
  std::list<std::pair<std::string, std::shared_ptr<const Answer>>> answers_;  // most recent first
};

}  // namespace formstore::web

#endif
