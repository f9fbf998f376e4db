#ifndef FORMSTORE_STORE_FILE_READER_H_
#define FORMSTORE_STORE_FILE_READER_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace formstore {

// Where the first line end or zero byte of p[0, n) is; n when there is none.
// p[n, n + 8) must be readable: eight bytes are looked at in one step (the
// usual test for a zero byte in a word, on the word and on the word xor
// eight line ends; its lowest flag is exact). Fields are short: a call of
// memchr for each of the two bytes cost more than this whole scan.
inline size_t value_end(const char* p, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  constexpr uint64_t kLineEnds = kOnes * '\n';
  auto flags = [&](size_t k) {
    uint64_t w;
    std::memcpy(&w, p + k, 8);
    const uint64_t e = w ^ kLineEnds;
    return (((w - kOnes) & ~w) | ((e - kOnes) & ~e)) & kHighs;
  };
  size_t k = 0;
  for (; k + 8 <= n; k += 8)
    if (const uint64_t found = flags(k)) return k + static_cast<size_t>(__builtin_ctzll(found)) / 8;
  if (k == n) return n;
  const uint64_t found = flags(k) & ((uint64_t{1} << (8 * (n - k))) - 1);  // the bytes past n do not count
  return found ? k + static_cast<size_t>(__builtin_ctzll(found)) / 8 : n;
}

// True when the low six bytes of `w` (the first six in memory) are a line
// pointer as the save writes it, six digits or a minus and five digits,
// which "%6ld" reads whole; then `value` is its value. The higher two bytes
// do not count. A listing reads 20 pointers for each document: read this
// way instead of a character at a time they cost 40 instructions each
// instead of 113, a sixth of the plain listing's instructions (callgrind).
inline bool pointer_in_word(uint64_t w, long& value) {
  const bool negative = (w & 0xff) == '-';
  if (negative) w = (w & ~uint64_t{0xff}) | '0';
  // Each of the six bytes is 0x30 to 0x39: its high half is 3, and stays 3
  // once 6 is added.
  constexpr uint64_t kHigh = 0x0000f0f0f0f0f0f0ull, kThrees = 0x0000303030303030ull;
  if ((w & kHigh) != kThrees || ((w + 0x0000060606060606ull) & kHigh) != kThrees) return false;
  // The six digits behind two more zero digits, combined in pairs, then in
  // fours, then whole: three multiplications instead of six rounds of
  // "times ten plus the next digit".
  uint64_t v = ((w & 0x0000ffffffffffffull) << 16 | 0x3030) - 0x3030303030303030ull;
  v = v * 10 + (v >> 8);
  v = ((v & 0x000000ff000000ffull) * (100 + (1000000ull << 32)) +
       ((v >> 16) & 0x000000ff000000ffull) * (1 + (10000ull << 32))) >>
      32;
  value = negative ? -static_cast<long>(v) : static_cast<long>(v);
  return true;
}

// pointer_in_word() of p[0, 6); p[6, 8) must be readable too: the eight
// bytes are loaded in one word.
inline bool plain_pointer(const char* p, long& value) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return pointer_in_word(w, value);
}

// pointer_in_word() of p[0, 6), reading nothing past them.
inline bool six_character_pointer(const char* p, long& value) {
  uint64_t w = 0;
  std::memcpy(&w, p, 6);
  return pointer_in_word(w, value);
}

// A positioned, block-buffered reader of one store file. Records are read
// with the rules of the text formats: a field is read like fgets() reads
// (at most its width, stopping after a line end) and a line pointer like
// fscanf("%6ld") reads. Read errors throw Failure (status 74).
class FileReader {
 public:
  // `fd` stays owned by the caller. `name` is used in messages.
  FileReader(int fd, std::string name, size_t block_size);

  // Moves the read position to byte `offset` of the file.
  void seek(long offset);
  // Current read position.
  long tell() const { return buf_off_ + static_cast<long>(pos_); }
  // Next byte (0..255), or -1 at the end of the file.
  int get();

  // Reads at most `width` bytes, stopping after a line end. When nothing
  // could be read (end of file) returns false and leaves `out` alone;
  // otherwise `out` is what was read, up to its first zero byte. A width of
  // 0 reads nothing and empties `out`.
  bool read_field(int width, std::string& out);

  // Reads a number the way "%6ld" does: white space skipped, then at most six
  // characters of an optional sign and digits. Returns false when no number
  // can be read.
  bool read_pointer(long& value) {
    if (len_ - pos_ >= 8 && plain_pointer(buf_.get() + pos_, value)) {  // the usual pointer, in place
      pos_ += 6;
      return true;
    }
    return read_pointer_slowly(value);
  }

  // The `n` bytes at `offset` (n at most the block size), in place in the
  // buffer, valid until the next read; eight more bytes past them may be
  // loaded (their values are unspecified). Null when the file ends before
  // them. The read position moves past them.
  const char* bytes_at(long offset, size_t n);

  // The bytes of the file in [offset, offset + n): fewer, or none, where
  // the file ends. In place in the buffer when n is at most the block size,
  // else read into `spill`; valid until the next read. The read position
  // moves past them.
  std::string_view bytes_upto(long offset, size_t n, std::string& spill);

  // Drops the buffered bytes, so that the next read sees the file as it is.
  void invalidate() { buf_off_ = tell(); len_ = pos_ = 0; }

 private:
  bool fill();
  bool read_pointer_slowly(long& value);

  int fd_;
  bool direct_;  // fd_ was opened with O_DIRECT
  std::string name_;
  // size_ bytes for the blocks and 8 more, so that the eight-byte words
  // that a scan of a field loads stay within it. Not zeroed: a page of it
  // is touched only when a read reaches it (an insertion, which reads
  // almost nothing, touched 20 pages fewer, at about 10 µs each here).
  std::unique_ptr<char[]> buf_;
  size_t size_;
  long buf_off_ = 0;  // file offset of buf_[0]
  size_t len_ = 0;    // valid bytes in buf_
  size_t pos_ = 0;    // read position in buf_
};

}  // namespace formstore

#endif
