#include "store/whole_records.h"

#include <cstring>

#include "store/file_reader.h"
#include "store/records.h"

namespace formstore {

namespace {

// The fault of the bytes of a record whose length is `reclen`, judged
// whatever file it is in: its length, its line end and what it holds.
RecordFault bytes_fault(std::string_view rec, long reclen) {
  if (rec.empty()) return RecordFault::kMissing;
  if (static_cast<long>(rec.size()) < reclen) return RecordFault::kCutShort;
  if (rec.back() != '\n') return RecordFault::kNoLineEnd;
  const size_t body = rec.size() - 1;
  if (std::memchr(rec.data(), '\n', body)) return RecordFault::kLineEndInside;
  if (std::memchr(rec.data(), '\0', body)) return RecordFault::kZeroByte;
  return RecordFault::kWhole;
}

}  // namespace

RecordFault head_record_fault(const Form& form, std::string_view rec, std::span<long> pointers) {
  if (static_cast<long>(rec.size()) > form.head_reclen) rec = rec.substr(0, static_cast<size_t>(form.head_reclen));
  if (RecordFault f = bytes_fault(rec, form.head_reclen); f != RecordFault::kWhole) return f;
  for (int q = 0; q < form.nlines; ++q) {
    const char* at = rec.data() + pointer_offset(form, q);
    long p;
    if (!six_character_pointer(at, p) || (at[0] == '-' && p != -1)) return RecordFault::kBadPointer;
    if (!pointers.empty()) pointers[static_cast<size_t>(q)] = p;
  }
  return RecordFault::kWhole;
}

RecordFault line_record_fault(const Form& form, long p, std::string_view rec, long owner, long line_records) {
  if (line_records >= 0 && p >= line_records) return RecordFault::kPastCount;
  if (static_cast<long>(rec.size()) > form.line_reclen) rec = rec.substr(0, static_cast<size_t>(form.line_reclen));
  if (RecordFault f = bytes_fault(rec, form.line_reclen); f != RecordFault::kWhole) return f;
  std::optional<long> named = parse_owner(rec);
  if (!named || *named != owner) return RecordFault::kWrongOwner;
  return RecordFault::kWhole;
}

const char* fault_words(RecordFault fault) {
  switch (fault) {
    case RecordFault::kWhole: return "is whole";
    case RecordFault::kMissing: return "is missing";
    case RecordFault::kCutShort: return "is cut short";
    case RecordFault::kNoLineEnd: return "does not end with a line end";
    case RecordFault::kLineEndInside: return "holds a line end inside";
    case RecordFault::kZeroByte: return "holds a zero byte";
    case RecordFault::kBadPointer: return "holds a line pointer that is neither -00001 nor six digits";
    case RecordFault::kPastCount: return "lies past the line-record count of INFO";
    case RecordFault::kWrongOwner: return "names another header record as its owner";
  }
  return "is damaged";
}

std::string head_damage(long r, RecordFault fault) {
  return "header record " + std::to_string(r) + " of HEAD " + fault_words(fault);
}

std::string line_damage(long p, int q, long r, RecordFault fault) {
  return "line record " + std::to_string(p) + " of DOC (line " + std::to_string(q) + " of header record " +
         std::to_string(r) + ") " + fault_words(fault);
}

std::string damaged_store(std::string_view what) {
  return "damaged store: " + std::string(what) + " (formcheck shows and mends what can be mended)";
}

}  // namespace formstore
