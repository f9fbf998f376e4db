#ifndef FORMSTORE_TOOLS_FORMIMPORT_IMPORT_READER_H_
#define FORMSTORE_TOOLS_FORMIMPORT_IMPORT_READER_H_

// Reading the documents of an import file, one at a time.
//
// JSON Lines: one JSON object per line (blank lines are skipped):
//   {"record": 0, "key": "A001", "header": {"h00": "A001", "h01": "Ana"},
//    "lines": [{"line": 0, "fields": {"d00": "P1", "d02": "3"}}]}
// "record" is ignored; "key" gives header field 0 when "header" has no
// "h00"; "line" may be left out, and then counts from 0 in the order of the
// array. Values are strings. Any other member is an error.
//
// CSV (RFC 4180, line ends CRLF or LF): a heading row of column names, then
// rows. A column is "record", "line", a field id ("h01", "d02") or a label
// of the form's masks that names one field only. The rows of one document
// follow one another: with a "record" column, the rows with the same value
// there; without one, the rows whose header columns all hold the same
// values. A row gives the values of detail line "line" (left empty: no
// line, and the row's detail columns must be empty); without a "line"
// column the rows of a document whose detail columns are not all empty fill
// lines 0, 1, 2, ... in turn. Every row has as many fields as the heading;
// an empty line is skipped.
//
// Every error is a Failure 65 naming the line of the file.

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "form/form.h"
#include "store/document.h"
#include "document/encoding.h"
#include "document/exchange.h"
#include "document/fields.h"

namespace formstore {

// One value of a document as the file gives it: header field `field`
// (line -1) or field `field` of detail line `line`, as UTF-8 text.
struct ImportValue {
  int line = -1;
  int field = 0;
  std::string text;
  long source_line = 0;  // where the file gives it (from 1)
};

struct ImportDocument {
  long source_line = 0;  // where the document starts in the file
  std::vector<ImportValue> values;
};

// Bytes of a file descriptor, read in large blocks: from where it stands
// to its end, or the bytes [start, end) of a file that can be read at an
// offset (several InputBytes may then share the descriptor).
class InputBytes {
 public:
  explicit InputBytes(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  InputBytes(int fd, std::string name, off_t start, off_t end)
      : fd_(fd), name_(std::move(name)), ranged_(true), at_(start), end_(end) {}
  // The next byte, or -1 at the end of the input. Throws Failure 74 on a
  // read error.
  int get() {
    if (pos_ == len_ && !fill()) return -1;
    return static_cast<unsigned char>(buf_[pos_++]);
  }
  // The next line without its line end into `line`; false at the end.
  bool get_line(std::string& line);
  // Skips a UTF-8 byte order mark at the start of the input (spreadsheets
  // write one before their CSV).
  void skip_byte_order_mark();
  // The next line with its line end, in place in the buffer, when the
  // buffer holds all of it (valid until the next read); empty otherwise.
  // skip() then consumes it.
  std::string_view buffered_line() const {
    const char* start = buf_.get() + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    return nl ? std::string_view(start, static_cast<size_t>(static_cast<const char*>(nl) - start) + 1)
              : std::string_view();
  }
  void skip(size_t n) { pos_ += n; }
  // Ranged: where the next byte stands in the file.
  off_t offset() const { return at_ - static_cast<off_t>(len_ - pos_); }
  // Ranged: ends the bytes at `end` (not before what has been read).
  void set_end(off_t end) { end_ = end; }

 private:
  bool fill();
  int fd_;
  std::string name_;
  bool ranged_ = false;
  off_t at_ = 0, end_ = 0;  // ranged: where the next block is read, and the end
  std::unique_ptr<char[]> buf_{new char[kSize]};
  size_t pos_ = 0, len_ = 0;
  static constexpr size_t kSize = 1 << 16;
};

// A place where an import file can be cut in two, so that the documents
// after it are read on their own: a document starts at byte `at`, after
// `lines_before` lines.
struct FileCut {
  off_t at = 0;
  long lines_before = 0;
};

class DocumentReader {
 public:
  virtual ~DocumentReader() = default;
  // Reads the next document; false at the end of the file.
  virtual bool next(ImportDocument& document) = 0;
  // The fields that the file names for every document (the columns of a
  // CSV heading), or nothing when each document names its own (JSON Lines).
  virtual std::optional<std::vector<FieldId>> fields_named() const { return std::nullopt; }

  // The first place at or after byte `from` of the file (`fd`, `size`
  // bytes, named `name`; the one this reader reads from its start) where
  // it can be cut in two, or nothing. Reads the file at offsets.
  virtual std::optional<FileCut> cut_after(int fd, off_t from, off_t size, const std::string& name) const = 0;
  // A reader of the documents from `cut` on, over `input`, which starts
  // there; its documents and messages name their lines in the whole file.
  virtual std::unique_ptr<DocumentReader> reader_after(InputBytes& input, const FileCut& cut) const = 0;
};

// A reader of `format` over `input`. The CSV reader reads the heading at
// once, resolving labels with the masks of `form`.
std::unique_ptr<DocumentReader> make_reader(ExchangeFormat format, InputBytes& input, const Form& form);


// Turns the values of one imported document into the new values of a save:
// every value is checked against the form (the field exists, and the value
// passes the rules of document/validate.h without the type rules: it
// converts to the store's encoding, holds no line end or zero byte, and fits
// the field's width once its trailing blanks are left out). Values of fields
// that are not stored (lookup, computed, unstored) are checked to exist and
// otherwise ignored: they are derived when a document is read. Throws
// Failure 65 naming the line of the file and the field. `values` is reused
// from document to document.
void to_new_values(const Form& form, const ImportDocument& document, Encoding encoding, NewValues& values);

}  // namespace formstore

#endif
