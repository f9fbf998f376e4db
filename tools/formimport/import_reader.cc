#include "tools/formimport/import_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "base/failure.h"
#include "base/file_io.h"
#include "base/file_system.h"
#include "document/fields.h"
#include "document/labels.h"
#include "document/validate.h"

namespace formstore {

bool InputBytes::fill() {
  for (;;) {
    if (ranged_ && at_ >= end_) {
      pos_ = len_ = 0;
      return false;
    }
    ssize_t n = ranged_ ? file_system().pread(fd_, buf_.get(), std::min<size_t>(kSize, static_cast<size_t>(end_ - at_)), at_)
                        : file_system().read(fd_, buf_.get(), kSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(kExitIoError, "cannot read " + name_ + ": " + std::strerror(errno));
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    at_ += n;
    return n > 0;
  }
}

bool InputBytes::get_line(std::string& line) {
  line.clear();
  if (pos_ == len_ && !fill()) return false;
  for (;;) {
    const char* start = buf_.get() + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    if (nl) {
      size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start);
      line.append(start, n);
      pos_ += n + 1;
      return true;
    }
    line.append(start, len_ - pos_);
    pos_ = len_;
    if (!fill()) return true;
  }
}

void InputBytes::skip_byte_order_mark() {
  if (pos_ == len_ && !fill()) return;
  if (len_ - pos_ >= 3 && std::memcmp(buf_.get() + pos_, "\xef\xbb\xbf", 3) == 0) pos_ += 3;
}

namespace {

using nlohmann::json;

[[noreturn]] void bad_input(long line, const std::string& what) {
  fail(kExitDataError, "line " + std::to_string(line) + ": " + what);
}

// A set of small whole numbers (line numbers, field numbers) that one
// document or object gives, to find one given twice: flags by number, kept
// from document to document (a std::set cost an allocation for each line of
// an import).
class NumberSet {
 public:
  // False when n (0 or more) was added since the last clear().
  bool first(long n) {
    const size_t k = static_cast<size_t>(n);
    if (flags_.size() <= k) flags_.resize(k + 1, false);
    if (flags_[k]) return false;
    flags_[k] = true;
    given_.push_back(n);
    return true;
  }
  void clear() {
    for (long n : given_) flags_[static_cast<size_t>(n)] = false;
    given_.clear();
  }

 private:
  std::vector<long> given_;
  std::vector<bool> flags_;
};

// ------------------------------------------------------------ JSON Lines

// The events of one JSON line, turned straight into the values of a
// document (no JSON tree is built: the parse is most of an import's work).
class JsonDocumentBuilder {
 public:
  using string_t = json::string_t;

  // Starts the document of line `line` of the file, whose values go to
  // `document` (emptied). The builder is used again from document to
  // document, so that its buffers are allocated once.
  void begin(long line, ImportDocument& document) {
    line_ = line;
    document_ = &document;
    document.values.clear();
    stack_.clear();
    done_ = false;
    member_.clear();
    field_ = 0;
    key_value_.reset();
    has_h00_ = false;
    line_number_ = line_position_ = 0;
    line_start_ = 0;
    given_lines_.clear();
  }

  // The document's values once the line is parsed.
  void finish() {
    if (stack_.empty() && !done_) bad_input(line_, "not a JSON object");
    if (key_value_ && !has_h00_) document_->values.push_back({-1, 0, *key_value_, line_});
  }

  bool start_object(std::size_t) {
    if (stack_.empty()) {
      if (done_) bad_input(line_, "more than one JSON value on the line");
      stack_.push_back(kDoc);
      doc_members_ = 0;
    } else if (top() == kDoc && member_is("header")) {
      stack_.push_back(kHeader);
      fields_.clear();
    } else if (top() == kLines) {
      stack_.push_back(kLine);
      line_members_ = 0;
      line_number_ = line_position_++;
      line_start_ = document_->values.size();
    } else if (top() == kLine && member_is("fields")) {
      stack_.push_back(kFields);
      fields_.clear();
    } else {
      wrong_type();
    }
    return true;
  }
  bool end_object() {
    Context closed = top();
    stack_.pop_back();
    if (closed == kLine) {
      if (!given_lines_.first(line_number_)) bad_input(line_, "line " + std::to_string(line_number_) + " is given twice");
      for (size_t k = line_start_; k < document_->values.size(); ++k)
        document_->values[k].line = static_cast<int>(line_number_);
    }
    if (stack_.empty()) done_ = true;
    return true;
  }
  bool start_array(std::size_t) {
    if (stack_.empty() || top() != kDoc || !member_is("lines")) wrong_type();
    stack_.push_back(kLines);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Each member is checked as it comes: a member named twice would leave
  // one of its values unsaid. The members given so far are flags (of the
  // document, of a line) and the field numbers of the header or fields
  // object open: on the first 20000 documents of the full-size store's
  // JSON Lines (read twice then) this took 239 instead of 568 million
  // instructions (callgrind) against keeping each name as a string and
  // comparing it with those before.
  bool key(string_t& name) {
    member_ = name;
    switch (top()) {
      case kDoc: {
        const unsigned bit = member_is("record") ? 1u : member_is("key") ? 2u : member_is("header") ? 4u
                             : member_is("lines")  ? 8u : 0u;
        if (bit == 0) bad_input(line_, "unknown member \"" + name + "\"");
        given_once(doc_members_, bit, name);
        break;
      }
      case kLine: {
        const unsigned bit = member_is("line") ? 1u : member_is("fields") ? 2u : 0u;
        if (bit == 0) bad_input(line_, "unknown member \"" + name + "\" in a line");
        given_once(line_members_, bit, name);
        break;
      }
      case kHeader:
      case kFields: {
        const bool header = top() == kHeader;
        std::optional<FieldId> id = parse_field_id(name);
        if (!id || id->header != header)
          bad_input(line_, "\"" + name + "\" is not a " + (header ? "header" : "detail") + " field id (" +
                               (header ? "h00" : "d00") + ", ...)");
        field_ = id->field;
        if (!fields_.first(id->field)) given_twice(name);  // "h1" and "h01" are one field
        break;
      }
      case kLines:
        break;
    }
    return true;
  }
  bool string(string_t& value) {
    if (!stack_.empty() && (top() == kHeader || top() == kFields)) {
      has_h00_ = has_h00_ || (top() == kHeader && field_ == 0);
      document_->values.push_back({top() == kHeader ? -1 : 0, field_, std::move(value), line_});
    } else if (!stack_.empty() && top() == kDoc && member_is("key")) {
      key_value_ = std::move(value);
    } else {
      wrong_type();
    }
    return true;
  }
  bool number_integer(json::number_integer_t n) { return whole_number(n); }
  bool number_unsigned(json::number_unsigned_t n) {
    return whole_number(n > (1u << 30) ? (1L << 30) + 1 : static_cast<long>(n));
  }
  bool number_float(json::number_float_t, const string_t&) { return wrong_type(); }
  bool boolean(bool) { return wrong_type(); }
  bool null() { return wrong_type(); }
  bool binary(json::binary_t&) { return wrong_type(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    size_t bracket = what.find("] ");
    bad_input(line_, "not JSON: " + (bracket == std::string::npos ? what : what.substr(bracket + 2)));
  }

 private:
  enum Context { kDoc, kHeader, kLines, kLine, kFields };
  Context top() const { return stack_.back(); }
  void given_once(unsigned& given, unsigned bit, const string_t& name) {
    if (given & bit) given_twice(name);
    given |= bit;
  }
  [[noreturn]] void given_twice(const string_t& name) {
    bad_input(line_, "\"" + name + "\" is given twice in one object");
  }
  // Compared as string views: the comparison of a std::string with a C
  // string is a call that measures the C string first.
  bool member_is(std::string_view name) const { return std::string_view(member_) == name; }

  bool whole_number(long n) {
    if (stack_.empty() || top() == kLines) wrong_type();
    if (top() == kDoc && member_is("record")) return true;
    if (top() == kLine && member_is("line")) {
      if (n < 0 || n > 1 << 20) bad_input(line_, "\"line\" is not a line number");
      line_number_ = n;
      return true;
    }
    return wrong_type();
  }

  // A value of a type its place does not take.
  [[noreturn]] bool wrong_type() {
    if (stack_.empty()) bad_input(line_, "not a JSON object");
    switch (top()) {
      case kDoc:
        if (member_ == "record") bad_input(line_, "\"record\" is not a whole number");
        if (member_ == "key") bad_input(line_, "\"key\" is not a string");
        if (member_ == "header") bad_input(line_, "\"header\" is not an object");
        bad_input(line_, "\"lines\" is not an array");
      case kLines:
        bad_input(line_, "an entry of \"lines\" is not an object");
      case kLine:
        if (member_ == "line") bad_input(line_, "\"line\" is not a line number");
        bad_input(line_, "\"fields\" is not an object");
      case kHeader:
      case kFields:
        break;
    }
    bad_input(line_, "field " + member_ + ": the value is not a string");
  }

  long line_ = 0;
  ImportDocument* document_ = nullptr;
  std::vector<Context> stack_;
  bool done_ = false;
  std::string member_;  // the member whose value comes next
  int field_ = 0;       // its field number, in a header or fields object
  unsigned doc_members_ = 0, line_members_ = 0;  // the members given, as flags
  NumberSet fields_;  // the fields the open header or fields object gives
  std::optional<std::string> key_value_;
  bool has_h00_ = false;
  long line_number_ = 0, line_position_ = 0;
  size_t line_start_ = 0;  // the first value of the line being read
  NumberSet given_lines_;
};

// The JSON of one line read the way a formexport writes it, straight into
// the events of a JsonDocumentBuilder: objects, arrays, strings (UTF-8,
// with the escapes of one character), whole numbers. Whatever else it meets
// (a \u escape, a fraction or an exponent, true, false or null, a syntax
// error, bytes that are not UTF-8) makes it give up, and the line is read
// again by nlohmann-json, which says what is wrong in its own words: every
// event given before that was for JSON that nlohmann-json reads the same
// way, so a refusal by the builder on the way is the one nlohmann-json
// would have led to. Reading the first 20000 documents of the full-size
// store's JSON Lines took 500 instead of 1101 million instructions
// (callgrind): nlohmann-json's lexer builds each string a character at a
// time.
class PlainJson {
 public:
  PlainJson(std::string_view text, JsonDocumentBuilder& builder) : s_(text), builder_(builder) {}

  // False when the line must be read again by nlohmann-json.
  bool read() {
    skip_space();
    if (at_end() || s_[i_] != '{' || !object(0)) return false;
    skip_space();
    return at_end();
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // At '{'.
  bool object(int depth) {
    ++i_;
    builder_.start_object(static_cast<std::size_t>(-1));
    skip_space();
    if (!at_end() && s_[i_] == '}') {
      ++i_;
      builder_.end_object();
      return true;
    }
    for (;;) {
      if (at_end() || s_[i_] != '"' || !string(text_)) return false;
      builder_.key(text_);
      skip_space();
      if (at_end() || s_[i_] != ':') return false;
      ++i_;
      skip_space();
      if (!value(depth)) return false;
      skip_space();
      if (at_end()) return false;
      if (s_[i_] == '}') {
        ++i_;
        builder_.end_object();
        return true;
      }
      if (s_[i_] != ',') return false;
      ++i_;
      skip_space();
    }
  }

  // At '['.
  bool array(int depth) {
    ++i_;
    builder_.start_array(static_cast<std::size_t>(-1));
    skip_space();
    if (!at_end() && s_[i_] == ']') {
      ++i_;
      builder_.end_array();
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      skip_space();
      if (at_end()) return false;
      if (s_[i_] == ']') {
        ++i_;
        builder_.end_array();
        return true;
      }
      if (s_[i_] != ',') return false;
      ++i_;
      skip_space();
    }
  }

  bool value(int depth) {
    if (at_end() || depth > 8) return false;  // deeper than any document: the builder refuses it anyway
    const char c = s_[i_];
    if (c == '{') return object(depth + 1);
    if (c == '[') return array(depth + 1);
    if (c == '"') {
      if (!string(text_)) return false;
      builder_.string(text_);
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return false;
  }

  // A whole number, as nlohmann-json reads it: no leading zero, at most 18
  // digits here (a longer one is read again by nlohmann-json).
  bool number() {
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    const size_t first = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    const size_t digits = i_ - first;
    if (digits == 0 || digits > 18 || (s_[first] == '0' && digits > 1)) return false;
    if (!at_end() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    long v = 0;
    for (size_t k = first; k < i_; ++k) v = v * 10 + (s_[k] - '0');
    if (negative)
      builder_.number_integer(-v);
    else
      builder_.number_unsigned(static_cast<json::number_unsigned_t>(v));
    return true;
  }

  // At '"': the string, unescaped, into `out`.
  bool string(std::string& out) {
    out.clear();
    size_t k = ++i_;
    for (;;) {
      // The run of bytes that are copied as they are.
      const size_t start = k;
      while (k < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[k]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++k;
      }
      out.append(s_.data() + start, k - start);
      if (k >= s_.size()) return false;
      const unsigned char c = static_cast<unsigned char>(s_[k]);
      if (c == '"') {
        i_ = k + 1;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (k + 1 >= s_.size()) return false;
        const char* escapes = "\"\"\\\\//b\bf\fn\nr\rt\t";
        const char* e = std::strchr(escapes, s_[k + 1]);
        if (s_[k + 1] == '\0' || !e || (e - escapes) % 2 != 0) return false;  // \u and the rest: nlohmann-json
        out.push_back(e[1]);
        k += 2;
        continue;
      }
      const size_t n = utf8_length(k);
      if (n == 0) return false;
      out.append(s_.data() + k, n);
      k += n;
    }
  }

  // The length of the well-formed UTF-8 sequence at k (the table of the
  // Unicode standard, which nlohmann-json checks too), or 0.
  size_t utf8_length(size_t k) const {
    auto byte = [&](size_t at) { return at < s_.size() ? static_cast<unsigned char>(s_[at]) : 0u; };
    const unsigned c = byte(k), d = byte(k + 1);
    auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xbf; };
    if (c >= 0xc2 && c <= 0xdf) return cont(d) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
      const bool second = c == 0xe0 ? (d >= 0xa0 && d <= 0xbf) : c == 0xed ? (d >= 0x80 && d <= 0x9f) : cont(d);
      return second && cont(byte(k + 2)) ? 3 : 0;
    }
    if (c >= 0xf0 && c <= 0xf4) {
      const bool second = c == 0xf0 ? (d >= 0x90 && d <= 0xbf) : c == 0xf4 ? (d >= 0x80 && d <= 0x8f) : cont(d);
      return second && cont(byte(k + 2)) && cont(byte(k + 3)) ? 4 : 0;
    }
    return 0;
  }

  std::string_view s_;
  size_t i_ = 0;
  JsonDocumentBuilder& builder_;
  std::string text_;
};

// Calls `each(bytes, n, offset)` for the bytes [from, to) of a file, a
// block at a time, until it returns false.
template <typename Each>
void scan_file(int fd, off_t from, off_t to, const std::string& name, Each each) {
  std::vector<char> buf(size_t{1} << 20);
  for (off_t at = from; at < to;) {
    const size_t n = read_at(fd, buf.data(), static_cast<size_t>(std::min<off_t>(static_cast<off_t>(buf.size()), to - at)), at, name);
    if (n == 0 || !each(buf.data(), n, at)) return;
    at += static_cast<off_t>(n);
  }
}

// The line ends among the bytes [from, to) of a file.
long line_ends(int fd, off_t from, off_t to, const std::string& name) {
  long lines = 0;
  scan_file(fd, from, to, name, [&](const char* b, size_t n, off_t) {
    lines += std::count(b, b + n, '\n');
    return true;
  });
  return lines;
}

class JsonlReader : public DocumentReader {
 public:
  JsonlReader(InputBytes& input, long lines_before) : input_(input), line_(lines_before) {}

  // Every line of JSON Lines stands alone: the cut is after the first line
  // end from `from` on.
  std::optional<FileCut> cut_after(int fd, off_t from, off_t size, const std::string& name) const override {
    std::optional<FileCut> cut;
    scan_file(fd, from, size, name, [&](const char* b, size_t n, off_t at) {
      if (const void* nl = std::memchr(b, '\n', n)) cut = FileCut{at + (static_cast<const char*>(nl) - b) + 1, 0};
      return !cut;
    });
    if (cut && cut->at < size) {
      cut->lines_before = line_ends(fd, 0, cut->at, name);
      return cut;
    }
    return std::nullopt;
  }
  std::unique_ptr<DocumentReader> reader_after(InputBytes& input, const FileCut& cut) const override {
    return std::make_unique<JsonlReader>(input, cut.lines_before);
  }

  bool next(ImportDocument& document) override {
    for (;;) {
      if (!input_.get_line(text_)) return false;
      ++line_;
      if (!text_.empty() && text_.back() == '\r') text_.pop_back();
      if (text_.find_first_not_of(" \t") != std::string::npos) break;
    }
    document.source_line = line_;
    // JSON writes a zero byte as \u0000; a raw one would end the parse.
    if (text_.find('\0') != std::string::npos) bad_input(line_, "a raw zero byte (JSON writes it \\u0000)");
    builder_.begin(line_, document);
    if (PlainJson(text_, builder_).read()) {
      builder_.finish();
      return true;
    }
    builder_.begin(line_, document);
    json::sax_parse(text_, &builder_);
    builder_.finish();
    return true;
  }

 private:
  InputBytes& input_;
  std::string text_;
  long line_ = 0;
  JsonDocumentBuilder builder_;
};

// ------------------------------------------------------------ CSV

// One row of an RFC 4180 file. The Debian CSV parser (libcsv) reports no
// position, and every error message here names its line; so the rows are
// read by this small state machine.
//
// The fields of a row lie in one string, each followed by a comma (which
// separates them there whatever the file had), rather than in a string
// each: copying a row is then one copy, and reading the first 20000
// documents of the full-size store's CSV took 269 instead of 353 million
// instructions (callgrind).
struct CsvRow {
  std::string text;           // the fields, unquoted, each but the last followed by ','
  std::vector<size_t> ends;   // where each field ends in text
  long line = 0;        // where the row starts
  bool empty = false;   // an empty line

  size_t size() const { return ends.size(); }
  std::string_view field(size_t k) const {
    const size_t start = k == 0 ? 0 : ends[k - 1] + 1;
    return std::string_view(text).substr(start, ends[k] - start);
  }
  // Ends the field being read; the next one starts after it.
  void end_field() {
    ends.push_back(text.size());
    text.push_back(',');
  }
};

class CsvRows {
 public:
  // Rows of `input`, the first of which is line `line` of the file.
  explicit CsvRows(InputBytes& input, long line = 1) : input_(input), line_(line) {}

  // Reads the next row; false at the end of the file.
  bool next(CsvRow& row) {
    if (pending_ < 0 && plain_row(row)) return true;
    int c = get();
    if (c < 0) return false;
    row.text.clear();
    row.ends.clear();
    row.line = line_;
    row.empty = false;
    if (c == '\n' || (c == '\r' && peek() == '\n')) {
      end_of_line(c);
      row.ends.push_back(0);
      row.empty = true;
      return true;
    }
    for (;;) {
      const size_t field_start = row.ends.empty() ? 0 : row.ends.back() + 1;
      if (c == '"' && row.text.size() == field_start) {
        quoted(row.text);
        c = get();
        if (c != ',' && c != '\n' && c != '\r' && c >= 0) bad_input(line_, "a character after the closing quote of a field");
        if (c == '\r' && peek() != '\n') bad_input(line_, "a character after the closing quote of a field");
      }
      if (c < 0) {
        row.ends.push_back(row.text.size());
        return true;
      }
      if (c == ',') {
        row.end_field();
      } else if (c == '\n' || (c == '\r' && peek() == '\n')) {
        end_of_line(c);
        row.ends.push_back(row.text.size());
        return true;
      } else if (c == '"') {
        bad_input(line_, "a quote inside an unquoted field (quote the field and double the quote)");
      } else {
        row.text.push_back(static_cast<char>(c));
      }
      c = get();
    }
  }

 private:
  int get() { return pending_ >= 0 ? std::exchange(pending_, -1) : input_.get(); }
  int peek() {
    if (pending_ < 0) pending_ = input_.get();
    return pending_;
  }
  void end_of_line(int c) {
    if (c == '\r') get();
    ++line_;
  }
  // Reads a quoted field after its opening quote, up to its closing quote.
  void quoted(std::string& field) {
    const long start = line_;
    for (;;) {
      int c = get();
      if (c < 0) bad_input(start, "the file ends inside a quoted field");
      if (c == '"') {
        if (peek() != '"') return;
        get();
      }
      if (c == '\n') ++line_;
      field.push_back(static_cast<char>(c));
    }
  }

  // A row without a quote that the buffer holds whole is split at its
  // commas in place, instead of a character at a time: an import of the
  // first 20000 rows of the full-size store's CSV ran 177 instead of 199
  // million instructions (callgrind). False (nothing read) for any other
  // row.
  bool plain_row(CsvRow& row) {
    std::string_view text = input_.buffered_line();
    if (text.empty() || std::memchr(text.data(), '"', text.size())) return false;
    input_.skip(text.size());
    row.line = line_++;
    text.remove_suffix(text.size() >= 2 && text[text.size() - 2] == '\r' ? 2 : 1);  // the line end
    row.empty = text.empty();
    row.text.assign(text);
    row.ends.clear();
    for (const char* p = row.text.data(); const void* comma = std::memchr(p, ',', row.text.size() - (p - row.text.data()));
         p = static_cast<const char*>(comma) + 1)
      row.ends.push_back(static_cast<size_t>(static_cast<const char*>(comma) - row.text.data()));
    row.ends.push_back(row.text.size());
    return true;
  }

  InputBytes& input_;
  int pending_ = -1;
  long line_ = 1;
};

// What a CSV column holds.
struct Column {
  enum Kind { kRecord, kLine, kField } kind = kField;
  FieldId field;
};

class CsvReader : public DocumentReader {
 public:
  CsvReader(InputBytes& input, const Form& form) : rows_(input) {
    CsvRow heading;
    do {
      if (!rows_.next(heading)) bad_input(1, "no heading row");
    } while (heading.empty);
    resolve(heading, form);
    have_row_ = rows_.next(row_);
  }
  // The rows of `input`, from line `line` of a file whose heading `heading`
  // has read.
  CsvReader(InputBytes& input, const CsvReader& heading, long line)
      : rows_(input, line),
        columns_(heading.columns_),
        record_column_(heading.record_column_),
        line_column_(heading.line_column_) {
    have_row_ = rows_.next(row_);
  }

  // A row starts after a line end outside quotes: before it the file holds
  // an even number of quotes (a quoted field has two, and a quote within
  // one is written twice). The cut is at the first row from there on that
  // does not continue the document of the row before it. A malformed row
  // or one whose width is wrong ends the search: the file is read in one
  // piece, which names it or a fault before it.
  std::optional<FileCut> cut_after(int fd, off_t from, off_t size, const std::string& name) const override {
    bool quoted = false;
    long lines = 0;
    scan_file(fd, 0, from, name, [&](const char* b, size_t n, off_t) {
      quoted = quoted != (std::count(b, b + n, '"') % 2 != 0);
      lines += std::count(b, b + n, '\n');
      return true;
    });
    std::optional<off_t> row_start;
    scan_file(fd, from, size, name, [&](const char* b, size_t n, off_t at) {
      for (size_t k = 0; k < n; ++k) {
        if (b[k] == '"') quoted = !quoted;
        if (b[k] != '\n') continue;
        ++lines;
        if (!quoted) {
          row_start = at + static_cast<off_t>(k) + 1;
          return false;
        }
      }
      return true;
    });
    if (!row_start) return std::nullopt;
    InputBytes input(fd, name, *row_start, size);
    CsvRows rows(input, lines + 1);
    CsvRow first, row;
    try {
      do {
        if (!rows.next(first)) return std::nullopt;
      } while (first.empty);
      if (first.size() != columns_.size()) return std::nullopt;
      for (;;) {
        const off_t at = input.offset();
        if (!rows.next(row)) return std::nullopt;
        if (row.empty) continue;
        if (row.size() != columns_.size()) return std::nullopt;
        if (!in_document(first, row)) return FileCut{at, row.line - 1};
      }
    } catch (const Failure&) {  // a malformed row: reading in order names it, or an earlier fault
      return std::nullopt;
    }
  }
  std::unique_ptr<DocumentReader> reader_after(InputBytes& input, const FileCut& cut) const override {
    return std::make_unique<CsvReader>(input, *this, cut.lines_before + 1);
  }

  std::optional<std::vector<FieldId>> fields_named() const override {
    std::vector<FieldId> fields;
    for (const Column& c : columns_)
      if (c.kind == Column::kField) fields.push_back(c.field);
    return fields;
  }

  bool next(ImportDocument& document) override {
    while (have_row_ && row_.empty) have_row_ = rows_.next(row_);
    if (!have_row_) return false;
    check_width(row_);
    document.source_line = row_.line;
    document.values.clear();
    first_ = row_;  // assigned into the row kept from the document before: no allocation
    const CsvRow& first = first_;
    int next_line = 0;  // without a line column: the line the next row fills
    given_lines_.clear();
    do {
      int q = -1;
      if (line_column_ >= 0) {
        const std::string_view cell = row_.field(static_cast<size_t>(line_column_));
        if (!cell.empty()) q = parse_line(cell, row_.line);
        if (q < 0 && !detail_empty(row_)) bad_input(row_.line, "detail values in a row without a line number");
      } else if (!detail_empty(row_)) {
        q = next_line++;
      }
      if (q >= 0) {
        if (!given_lines_.first(q))
          bad_input(row_.line, "line " + std::to_string(q) + " of the document is given twice");
      }
      if (row_.line != first.line && !same_header(first, row_))
        bad_input(row_.line, "the header values differ from the document's first row (line " +
                                 std::to_string(first.line) + ")");
      add_row(row_, q, document, row_.line == first.line);
      do {
        have_row_ = rows_.next(row_);
      } while (have_row_ && row_.empty);
      if (have_row_) check_width(row_);
    } while (have_row_ && in_document(first, row_));
    return true;
  }

 private:
  void resolve(const CsvRow& heading, const Form& form) {
    std::vector<std::string> head_labels = header_labels(form), line_labels = detail_labels(form);
    std::unordered_map<long, size_t> seen;  // column meaning -> first column
    for (size_t k = 0; k < heading.size(); ++k) {
      const std::string text(heading.field(k));
      Column c;
      if (text == "record") {
        c.kind = Column::kRecord;
        record_column_ = static_cast<int>(k);
      } else if (text == "line") {
        c.kind = Column::kLine;
        line_column_ = static_cast<int>(k);
      } else if (std::optional<FieldId> id = parse_field_id(text)) {
        c.field = *id;
      } else {
        c.field = by_label(text, head_labels, line_labels, form, heading.line);
      }
      // A column's meaning as a number: -2 record, -1 line, else the field
      // (header fields first).
      const long what = c.kind == Column::kRecord ? -2
                        : c.kind == Column::kLine ? -1
                        : c.field.header          ? c.field.field
                                                  : (1L << 40) + c.field.field;
      auto [it, fresh] = seen.emplace(what, k);
      if (!fresh)
        bad_input(heading.line, "columns " + std::to_string(it->second + 1) + " and " + std::to_string(k + 1) +
                                    " name the same field");
      columns_.push_back(c);
    }
  }

  // The one field whose label is `text` (labels are compared as UTF-8 in the
  // store's encoding: ISO-8859-1 labels of plain ASCII match either way).
  static FieldId by_label(const std::string& text, const std::vector<std::string>& head_labels,
                          const std::vector<std::string>& line_labels, const Form& form, long line) {
    std::optional<FieldId> found;
    int matches = 0;
    for (int i = 0; i < form.nhead; ++i)
      if (head_labels[static_cast<size_t>(i)] == text) found = FieldId{true, i}, ++matches;
    for (int j = 0; j < form.nfields; ++j)
      if (line_labels[static_cast<size_t>(j)] == text) found = FieldId{false, j}, ++matches;
    if (matches == 0) bad_input(line, "column \"" + text + "\" is neither a field id nor a label of the form");
    if (matches > 1) bad_input(line, "column \"" + text + "\" is the label of several fields");
    return *found;
  }

  void check_width(const CsvRow& row) const {
    if (row.size() != columns_.size())
      bad_input(row.line, std::to_string(row.size()) + " fields, the heading has " +
                              std::to_string(columns_.size()));
  }

  static int parse_line(std::string_view cell, long line) {
    if (cell.size() > 7 || cell.find_first_not_of("0123456789") != std::string_view::npos)
      bad_input(line, "\"" + std::string(cell) + "\" is not a line number");
    return std::stoi(std::string(cell));
  }

  bool detail_empty(const CsvRow& row) const {
    for (size_t k = 0; k < columns_.size(); ++k)
      if (columns_[k].kind == Column::kField && !columns_[k].field.header && !row.field(k).empty()) return false;
    return true;
  }

  bool same_header(const CsvRow& a, const CsvRow& b) const {
    for (size_t k = 0; k < columns_.size(); ++k)
      if (columns_[k].kind == Column::kField && columns_[k].field.header && a.field(k) != b.field(k)) return false;
    return true;
  }

  // True when `row` continues the document that began with `first`.
  bool in_document(const CsvRow& first, const CsvRow& row) const {
    if (record_column_ >= 0)
      return row.field(static_cast<size_t>(record_column_)) == first.field(static_cast<size_t>(record_column_));
    return same_header(first, row);
  }

  void add_row(const CsvRow& row, int q, ImportDocument& document, bool with_header) const {
    for (size_t k = 0; k < columns_.size(); ++k) {
      const Column& c = columns_[k];
      if (c.kind != Column::kField) continue;
      if (c.field.header ? with_header : q >= 0)
        document.values.push_back({c.field.header ? -1 : q, c.field.field, std::string(row.field(k)), row.line});
    }
  }

  CsvRows rows_;
  std::vector<Column> columns_;
  int record_column_ = -1, line_column_ = -1;
  CsvRow row_, first_;
  NumberSet given_lines_;
  bool have_row_ = false;
};

std::string where(const ImportValue& v) {
  std::string s = "line " + std::to_string(v.source_line) + ", field " + field_id(v.line < 0, v.field);
  if (v.line >= 0) s += " of detail line " + std::to_string(v.line);
  return s;
}

[[noreturn]] void bad_value(const ImportValue& v, const std::string& what) {
  fail(kExitDataError, where(v) + ": " + what);
}

}  // namespace

void to_new_values(const Form& form, const ImportDocument& document, Encoding encoding, NewValues& values) {
  if (values.head.size() != static_cast<size_t>(form.nhead) || values.nfields != form.nfields ||
      values.doc.size() != static_cast<size_t>(form.nlines) * static_cast<size_t>(form.nfields)) {
    values.reset(form);
  } else {
    for (std::string& v : values.head) v.clear();
    for (std::string& v : values.doc) v.clear();
  }
  // The values of exported stores come back as they are: no type rules.
  ValueRules rules;
  rules.type_rules = false;
  rules.encoding = encoding;
  for (const ImportValue& v : document.values) {
    std::string* slot = nullptr;
    if (v.line < 0) {
      if (v.field >= form.nhead) bad_value(v, "the form has " + std::to_string(form.nhead) + " header fields");
      slot = &values.head[static_cast<size_t>(v.field)];
    } else {
      if (v.line >= form.nlines) bad_value(v, "the form has " + std::to_string(form.nlines) + " detail lines");
      if (v.field >= form.nfields)
        bad_value(v, "the form has " + std::to_string(form.nfields) + " fields in a detail line");
      slot = &values.line(v.line, v.field);
    }
    const FieldDesc& desc = *field_desc(form, v.line < 0, v.line, v.field);
    if (!is_stored(desc.type)) continue;
    if (std::optional<std::string> wrong = value_from_utf8(desc, v.text, rules, *slot))
      bad_value(v, "the value " + *wrong);
  }
}

std::unique_ptr<DocumentReader> make_reader(ExchangeFormat format, InputBytes& input, const Form& form) {
  input.skip_byte_order_mark();
  if (format == ExchangeFormat::kCsv) return std::make_unique<CsvReader>(input, form);
  return std::make_unique<JsonlReader>(input, 0);
}

}  // namespace formstore
