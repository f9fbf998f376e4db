#ifndef FORMSTORE_STORE_WHOLE_RECORDS_H_
#define FORMSTORE_STORE_WHOLE_RECORDS_H_

// When a record of HEAD or DOC is whole: what every reader of the store
// (the listing, the export, the web front end, the editor) and the checker
// judge a record by before any of its values is shown. A record that is not
// whole shows nothing: its values may belong to another record, or never
// have been written at all.
//
// Header record r of HEAD is whole when
//   - HEAD holds all its head_reclen bytes (a record the file ends inside is
//     cut short; one the file ends before is missing),
//   - its last byte is a line end, and no other byte of it is a line end or
//     a zero byte (a save never writes either inside a record; a line end
//     inside would move every later field and pointer, zeros are what a
//     crashed file system leaves in blocks it had not written),
//   - and every line pointer reads "-00001" or six digits.
// Line record p, named by line q of a whole header record r, is whole when
//   - p is below the line-record count of INFO (a record past it is not the
//     store's yet: the next save hands it out again),
//   - DOC holds all its line_reclen bytes, its last byte is a line end and no
//     other byte of it is a line end or a zero byte,
//   - and its owner number (the "%5d\n" at its end) reads as r.
// A line record that is not whole costs its document that line only; a
// header record that is not whole costs the whole document.
//
// Counters of INFO above what HEAD or DOC hold mean the records past the
// ends of the files are missing. Counters below the files are normal: the
// bytes past them are what a save stopped before it wrote INFO left, and are
// not part of the store.
//
// See docs/store-files.md.

#include <span>
#include <string>
#include <string_view>

#include "form/form.h"

namespace formstore {

// What keeps a record from being whole; kWhole when nothing does.
enum class RecordFault {
  kWhole,
  kMissing,        // the file ends before the record begins
  kCutShort,       // the file ends inside the record
  kNoLineEnd,      // its last byte is not a line end
  kLineEndInside,  // a line end before its last byte
  kZeroByte,       // a zero byte in it
  kBadPointer,     // a header record's line pointer is neither -00001 nor six digits
  kPastCount,      // a line record at or past the line-record count of INFO
  kWrongOwner,     // a line record's owner number is not the header record that names it
};

// The fault of header record `rec`: the bytes HEAD holds from the record's
// start, at most form.head_reclen (fewer, or none, where the file ends).
// When it is whole and `pointers` is not empty (form.nlines slots), its line
// pointers are put there: -1 for none, else the line record.
RecordFault head_record_fault(const Form& form, std::string_view rec, std::span<long> pointers = {});

// The fault of line record `p` (0 or more), named by whole header record
// `owner`: `rec` is what DOC holds from the record's start, at most
// form.line_reclen bytes. `line_records` is INFO's line-record count, or
// -1 when it is not known (then only the bytes are judged).
RecordFault line_record_fault(const Form& form, long p, std::string_view rec, long owner, long line_records);

// What a fault says of its record: "is cut short", "is missing", ...
const char* fault_words(RecordFault fault);

// "header record 3 of HEAD is cut short"
std::string head_damage(long r, RecordFault fault);
// "line record 7 of DOC (line 2 of header record 3) is cut short"; lines
// are counted from 0, as in the records.
std::string line_damage(long p, int q, long r, RecordFault fault);

// The one line every tool gives for a damaged store, naming `what` and the
// checker: "damaged store: WHAT (formcheck shows and mends what can be
// mended)".
std::string damaged_store(std::string_view what);

}  // namespace formstore

#endif
