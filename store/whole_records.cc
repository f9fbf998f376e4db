#include "store/whole_records.h"

#include <cstdint>
#include <cstring>

#include "store/file_reader.h"
#include "store/records.h"

namespace formstore {

namespace {

// kLineEndInside or kZeroByte when the first `n` bytes of `rec` hold such
// a byte, else kWhole. Two calls of memchr() cost the plain listing of
// 30000 documents 144 million instructions in all, a scan of eight bytes
// at a time for both (value_end()) 154 million (callgrind).
RecordFault text_fault(std::string_view rec, size_t n) {
  if (std::memchr(rec.data(), '\n', n)) return RecordFault::kLineEndInside;
  if (std::memchr(rec.data(), '\0', n)) return RecordFault::kZeroByte;
  return RecordFault::kWhole;
}

// The fault of the bytes of a record whose length is `reclen`, judged
// whatever file it is in: its length and its line end, and a line end or
// zero byte among its first `values` bytes (the rest, its pointers or its
// owner number, are judged by what they must read as).
RecordFault bytes_fault(std::string_view rec, long reclen, size_t values) {
  if (rec.empty()) return RecordFault::kMissing;
  if (static_cast<long>(rec.size()) < reclen) return RecordFault::kCutShort;
  if (rec.back() != '\n') return RecordFault::kNoLineEnd;
  return text_fault(rec, values);
}

// What is wrong with the bytes of a whole-length record from `from` on,
// which did not read as they must (its pointers, or its owner number): a
// line end or a zero byte there is named as such, anything else is
// `otherwise`.
RecordFault tail_fault(std::string_view rec, size_t from, RecordFault otherwise) {
  const RecordFault f = text_fault(rec.substr(from), rec.size() - 1 - from);
  return f != RecordFault::kWhole ? f : otherwise;
}

// True when the six bytes at `p` are the owner number `owner` as a save
// writes it ("%5d\n"). The lines of a document follow one another with the
// same owner, so its text is made once for them (per thread: the web front
// end reads in several). Compared this way instead of read as a number,
// the line-record test of the plain listing of 30000 documents took 15
// instead of 32 million instructions (callgrind).
bool written_owner(const char* p, long owner) {
  struct Text {
    long owner = -1;
    char bytes[6];
  };
  static thread_local Text text;
  if (owner < 0 || owner > 99999) return false;
  if (text.owner != owner) {
    text.owner = owner;
    std::memcpy(text.bytes, "     \n", 6);
    for (int i = 4; i >= 0 && (owner > 0 || i == 4); --i, owner /= 10) text.bytes[i] = static_cast<char>('0' + owner % 10);
  }
  uint32_t a, b;
  uint16_t c, d;
  std::memcpy(&a, p, 4);
  std::memcpy(&b, text.bytes, 4);
  std::memcpy(&c, p + 4, 2);
  std::memcpy(&d, text.bytes + 4, 2);
  return a == b && c == d;
}

}  // namespace

RecordFault head_record_fault(const Form& form, std::string_view rec, std::span<long> pointers) {
  if (static_cast<long>(rec.size()) > form.head_reclen) rec = rec.substr(0, static_cast<size_t>(form.head_reclen));
  const size_t values = static_cast<size_t>(form.head_reclen - 1 - 6L * form.nlines);
  if (RecordFault f = bytes_fault(rec, form.head_reclen, values); f != RecordFault::kWhole) return f;
  for (int q = 0; q < form.nlines; ++q) {
    const char* at = rec.data() + pointer_offset(form, q);
    long p;
    if (!six_character_pointer(at, p) || (p <= 0 && at[0] == '-' && p != -1))
      return tail_fault(rec, values, RecordFault::kBadPointer);
    if (!pointers.empty()) pointers[static_cast<size_t>(q)] = p;
  }
  return RecordFault::kWhole;
}

RecordFault line_record_fault(const Form& form, long p, std::string_view rec, long owner, long line_records) {
  if (line_records >= 0 && p >= line_records) return RecordFault::kPastCount;
  if (static_cast<long>(rec.size()) > form.line_reclen) rec = rec.substr(0, static_cast<size_t>(form.line_reclen));
  const size_t values = static_cast<size_t>(form.line_reclen - 6);
  if (RecordFault f = bytes_fault(rec, form.line_reclen, values); f != RecordFault::kWhole) return f;
  if (written_owner(rec.data() + values, owner)) return RecordFault::kWhole;
  std::optional<long> named = parse_owner(rec);  // written some other way, as "00003"
  if (!named || *named != owner) return tail_fault(rec, values, RecordFault::kWrongOwner);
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
