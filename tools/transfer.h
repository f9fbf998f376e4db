#ifndef FORMSTORE_TOOLS_TRANSFER_H_
#define FORMSTORE_TOOLS_TRANSFER_H_

// What formexport and formimport share: the character encoding of the store
// values, the names of the fields in the exchanged files (field ids and mask
// labels), and the quoting of values in JSON Lines and CSV.
//
// Store values are single bytes; the exchanged files are UTF-8. With
// ISO-8859-1 (the default) every byte is the character of the same number;
// with UTF-8 the store already holds UTF-8 and the bytes pass unchanged
// (they must be valid UTF-8 both ways).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "form/form.h"

namespace formstore {

enum class Encoding { kLatin1, kUtf8 };
enum class TransferFormat { kJsonl, kCsv };

// The status of a tool that cannot open INFO for reading and writing
// (EX_NOPERM).
constexpr int kStatusNoPermission = 77;

// Reads a --format value: "jsonl" or "csv". Nothing for other names.
std::optional<TransferFormat> parse_format(std::string_view name);

// Reads an --encoding value: "ISO-8859-1" (also "latin1") or "UTF-8" (also
// "utf8"), in any case. Nothing for other names.
std::optional<Encoding> parse_encoding(std::string_view name);

// Appends the store bytes `value` to `out` as UTF-8. Returns false (and
// appends nothing usable) when `encoding` is UTF-8 and `value` is not valid
// UTF-8.
bool store_to_utf8(std::string_view value, Encoding encoding, std::string& out);

// Why a UTF-8 text cannot become a store value.
enum class ConvertError { kNone, kBadUtf8, kNotLatin1 };

// Replaces `out` with the store bytes of the UTF-8 text `text`.
ConvertError utf8_to_store(std::string_view text, Encoding encoding, std::string& out);

// The value without its trailing blanks (the padding of the fixed-width
// records).
inline std::string_view without_padding(std::string_view v) {
  size_t n = v.size();
  while (n > 0 && v[n - 1] == ' ') --n;
  return v.substr(0, n);
}

// Field ids: "h" or "d" and the field number, at least two digits ("h00",
// "d05", "h123").
std::string field_id(bool header, int field);
struct FieldId {
  bool header = true;
  int field = 0;
};
// Parses a field id: "h" or "d" (either case) followed by decimal digits
// only. Nothing for anything else.
std::optional<FieldId> parse_field_id(std::string_view id);

// The labels of the fields, read from the masks: for a field, the text left
// of it on its mask row, back to the nearest blank of another field ('_'),
// a gap of two blanks or the row's start, trimmed. A detail field with no
// such text takes the words of the heading row above detail line 0 that
// stand over it (from its column to the next field's). A field with no label
// either way is named by its id. Header mask line i is row i (from 1);
// detail line 0's fields sit on the detail mask's first line holding a '_',
// and the rows of the other fields count from there. Detail labels are those
// of line 0's fields. The labels are in store bytes.
std::vector<std::string> header_labels(const Form& form);
std::vector<std::string> detail_labels(const Form& form);

// Appends a JSON string holding the UTF-8 text `text`, quotes included.
void append_json_string(std::string_view text, std::string& out);

// Appends a JSON string holding the store bytes `value` converted to UTF-8
// (store_to_utf8 and append_json_string in one pass). Returns false when
// `value` is not valid in `encoding`.
bool append_json_value(std::string_view value, Encoding encoding, std::string& out);

// Appends one CSV field holding `text` (RFC 4180): quoted, with quotes
// doubled, when it holds a comma, a quote, a carriage return or a line feed;
// as it is otherwise.
void append_csv_field(std::string_view text, std::string& out);

// Appends one CSV field holding the store bytes `value` converted to UTF-8.
// Returns false when `value` is not valid in `encoding`.
bool append_csv_value(std::string_view value, Encoding encoding, std::string& out);

}  // namespace formstore

#endif
