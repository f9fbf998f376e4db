/*
 * Turns bytes from standard input into key codes by matching them against the table of terminal
 * sequences. getin1 collects bytes one at a time; after each, the lowest entry that begins with
 * them decides whether to translate a complete match or wait for more. When no entry fits, only
 * the last byte is returned, signed, and those before it are lost.
 */
#include <cstdio>
#include <cstring>

#include "tcp/tcp.h"

namespace formstore {

namespace {

constexpr int kFirstKeyEntry = 6;
constexpr int kMaxSequence = kEntrySize - 1;
constexpr int kTries = 50;

int as_signed(unsigned char c) { return static_cast<signed char>(c); }

// Key code of a complete match of entry `i` whose last byte is `last`.
int code_of(int i, unsigned char last) {
  switch (i) {
    case 6: return 8;
    case 7: return 26;
    case 8: return 10;
    case 9: return 21;
    case 10: return 6;
    case 21: return 27;
    default: return i >= 22 ? 180 + i : as_signed(last);
  }
}

// Lowest key entry that begins with the `len` bytes of `seq`, or -1.
int candidate(const unsigned char* seq, int len) {
  int end = TICS < kEntries ? TICS : kEntries;
  for (int i = kFirstKeyEntry; i < end; ++i) {
    // The bounded length covers entries that fill their array without a NUL.
    std::size_t n = strnlen(tc[i], kEntrySize);
    if (n >= static_cast<std::size_t>(len) && std::memcmp(tc[i], seq, len) == 0)
      return i;
  }
  return -1;
}

}  // namespace

int getin1() {
  int c = std::getc(stdin);
  if (c == EOF) return -1;
  unsigned char seq[kMaxSequence + 1] = {static_cast<unsigned char>(c)};
  int len = 1;
  for (;;) {
    int i = candidate(seq, len);
    if (i < 0) return as_signed(seq[len - 1]);
    if (strnlen(tc[i], kEntrySize) == static_cast<std::size_t>(len))
      return code_of(i, seq[len - 1]);
    if (len == kMaxSequence) return as_signed(seq[len - 1]);
    int next = EOF;
    // Both zero bytes and failed reads use up tries, and the count restarts for every byte of the
    // sequence.
    for (int t = 0; t < kTries && (next == EOF || next == 0); ++t)
      next = std::getc(stdin);
    if (next == EOF || next == 0) return as_signed(seq[len - 1]);
    seq[len++] = static_cast<unsigned char>(next);
  }
}

}  // namespace formstore
