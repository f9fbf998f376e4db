#ifndef FORMSTORE_STORE_RECORDS_H_
#define FORMSTORE_STORE_RECORDS_H_

// The record formats of the store files, written and read in one place.
//
// INFO  12 bytes, no line end: the document count right-aligned in 5
//       characters, a blank, the line-record count right-aligned in 6
//       ("%5ld %6ld").
// HEAD  one header record per document, at record number x header record
//       length: every stored header field left-justified, blank-padded and
//       cut to its width ("%-W.Ws"), then one 6-character line pointer per
//       detail line ("%.6ld" of the line record number, or "-00001" for
//       none), then a line end.
// DOC   one line record per allocated detail line, at record number x line
//       record length: every stored field of its line as in HEAD, then the
//       owner number, the record number of the header record ("%5d\n").
// H     the keys of the documents back to back, each exactly key-width bytes
//       ("%-Ks" cut to K), in header record order.
//
// See docs/store-files.md.

#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "form/form.h"
#include "store/document.h"

namespace formstore {

constexpr long kMaxDocuments = 99999;     // what the INFO format can hold
constexpr long kMaxLineRecords = 999999;  // what a line pointer can hold
constexpr size_t kCountersSize = 12;

// "%5ld %6ld": exactly 12 bytes for counts within the limits above.
std::string format_counters(long documents, long line_records);

// Parses the first 12 bytes of INFO. Reads the document count, and the
// line-record count when `line_records` is not null. Returns false when the
// bytes are fewer than 12 or do not hold the numbers asked for.
bool parse_counters(std::string_view info, long* documents, long* line_records);

// The line pointer in the 6 bytes `field` of a header record: -1 for
// "-00001", the number for six digits; nothing for anything else.
std::optional<long> parse_pointer(std::string_view field);

// Where the line pointer of detail line q starts in a header record.
inline long pointer_offset(const Form& form, int q) { return form.head_reclen - 1 - 6L * (form.nlines - q); }

// The owner number at the end of a line record ("%5d\n"); nothing when the
// record does not end that way.
std::optional<long> parse_owner(std::string_view record);

// Builds the header record of `document` (stored header fields and line
// pointers) into `out`; exactly form.head_reclen bytes.
void format_head_record(const Form& form, const Document& document, std::string& out);

// Builds the line record of detail line `q` of `document`, owned by header
// record `owner`, into `out`; exactly form.line_reclen bytes.
void format_line_record(const Form& form, const Document& document, int q, long owner, std::string& out);

// The text of a line pointer that names no line record.
constexpr std::string_view kNoLineRecord = "-00001";

// True when a detail line whose first field holds `first_field` is kept: it
// gets a line record when it has none, and it is present when it is read.
// A first field that is empty or begins with a blank makes the line absent.
inline bool line_kept(std::string_view first_field) { return !first_field.empty() && first_field[0] != ' '; }

// Why `value` cannot be the value of a stored field, or null. Records are
// read field by field up to a line end, so a line end inside a value would
// end its record early and shift every field and line pointer after it; a
// zero byte would end the value where it stands and drop the rest. Every
// save refuses both, whatever front end the value comes from.
const char* unstorable(std::string_view value);

// The key as stored in H: left-justified, blank-padded and cut to `width`.
std::string format_key(std::string_view key, int width);

}  // namespace formstore

#endif
