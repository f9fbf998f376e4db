#ifndef FORMSTORE_TOOLS_FORMIMPORT_CHECKED_DOCUMENTS_H_
#define FORMSTORE_TOOLS_FORMIMPORT_CHECKED_DOCUMENTS_H_

// The documents of an import file as its first pass has read and checked
// them, kept in memory in the store's encoding up to a budget, so that the
// second pass saves them without reading and converting the file again.
// On the first 20000 documents of the full-size store's JSON Lines the
// import ran 1.25 instead of 1.77 billion instructions (callgrind); the
// kept documents of all 100,000 (52 MB of JSON) take about 30 MB.
//
// In memory, one document after another in blocks of 2 MiB (a document is
// never split between blocks):
//
//   source line (8 bytes), count of values (4), length of the words of
//   what it leaves out (4), those words, then each non-empty value: its
//   slot (4: header field i is i, field j of detail line q is
//   nhead + q * nfields + j), its length (4) and its bytes.
//
// Empty values are not kept: a value given empty and a value not given are
// the same in NewValues.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "form/form.h"
#include "store/document.h"

namespace formstore {

class CheckedDocuments {
 public:
  // Keeps documents of `form` while they fit in `budget` bytes.
  CheckedDocuments(const Form& form, size_t budget);
  ~CheckedDocuments();
  CheckedDocuments(const CheckedDocuments&) = delete;
  CheckedDocuments& operator=(const CheckedDocuments&) = delete;

  // Keeps the next document: its values, where the file gives it, and what
  // it leaves out (see ColumnCheck in formimport.cc). False, and nothing
  // kept, once the budget is spent: from then on nothing more is kept, and
  // this document and all those after it are read from the file again.
  bool keep(const NewValues& values, long source_line, std::string_view left_out);
  // The documents kept.
  long count() const { return count_; }
  // True once a document did not fit: nothing more is kept.
  bool full() const { return full_; }

  // Reads the kept documents back in order.
  class Reader {
   public:
    explicit Reader(const CheckedDocuments& documents) : documents_(documents) {}
    // The next kept document into `values` (sized for the form, as
    // NewValues::reset leaves them; every slot the document leaves empty
    // is emptied, whatever it held), `source_line` and `left_out`; false
    // after the last.
    bool next(NewValues& values, long& source_line, std::string& left_out);

   private:
    const CheckedDocuments& documents_;
    long read_ = 0;
    size_t block_ = 0, at_ = 0;
    std::vector<unsigned> filled_;  // the slots the last document filled
  };

 private:
  struct Block;
  // Room for `n` more bytes at the end of the last block (a new block when
  // it has not); false past the budget.
  bool room(size_t n);
  void put(const void* bytes, size_t n);

  const int nhead_, nfields_;
  const size_t budget_;
  std::vector<std::unique_ptr<Block>> blocks_;
  size_t allocated_ = 0;
  long count_ = 0;
  bool full_ = false;
};

}  // namespace formstore

#endif
