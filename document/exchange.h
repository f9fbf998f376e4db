#ifndef FORMSTORE_DOCUMENT_EXCHANGE_H_
#define FORMSTORE_DOCUMENT_EXCHANGE_H_

// Values in the exchange files, JSON Lines and CSV, which are UTF-8: the
// quoting of each format, and the conversion of store bytes on the way (see
// encoding.h). The layouts of the files are those of formexport and
// formimport; a CSV download of the web's document list uses the same
// quoting.

#include <optional>
#include <string>
#include <string_view>

#include "document/encoding.h"

namespace formstore {

enum class ExchangeFormat { kJsonl, kCsv };

// Reads a --format value: "jsonl" or "csv", in any case. Nothing for other
// names.
std::optional<ExchangeFormat> parse_format(std::string_view name);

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
