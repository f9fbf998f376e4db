#ifndef FORMSTORE_TCP_TCP_H_
#define FORMSTORE_TCP_TCP_H_

// The terminal library: a character terminal driven through a small table of
// strings (the capability table `tc`) instead of a terminal database.
//
// Coordinates count from 0 (row 0 is the top line, column 0 the left-most
// column). Everything is written to the stdio stream `stdout` and keys are
// read from the stdio stream `stdin`; only `mens` (and so `coment`) flushes.
// The state below is process-wide, zero at start, and normally written only by
// `tcp`; a program may also set it directly.

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

#include "tcp/raw_mode.h"  // RawMode: the terminal mode the key reader needs

namespace formstore {

// Capability table: 40 entries of at most 9 bytes plus their NUL.
//   1      cursor addressing, a format taking row then column (see `pos`)
//   2, 3   printed before / after a message (see `mens`)
//   5      first byte: row of the message line, a signed 8-bit number
//   6..10  key sequences of the codes 8, 26, 10, 21, 6
//   11, 12 printed before / after a frame; 13..18 frame pieces (see `box`)
//   21     key sequence of Escape (27); 22..39 function keys, codes 202..219
// Entries 0, 4, 19 and 20 have no fixed meaning.
inline constexpr int kEntries = 40;
inline constexpr int kEntrySize = 10;
extern char tc[kEntries][kEntrySize];

// The key reader matches entries 6 to TICS - 1 (at most 39) against the keys.
extern int TICS;
// Non-zero: the terminal counts cursor coordinates from 1 (wins over cmpar).
extern int start;
// Bias added to both cursor coordinates when `start` is 0.
extern int cmpar;
// Non-zero: number fields are drawn without their four trailing blanks.
extern int ddoc;
// Descriptor of the user log opened by `tcp`; 0 when none was opened.
extern int fuser;
// Path of the user log opened by the last `tcp` with a non-zero flag.
extern std::string user;

// Moves the cursor to (row, col): prints entry 1 with the two coordinates,
// raised by 1 when `start` is set, else by `cmpar`. Entry 1 is not handed to
// printf: "%%" prints '%', the first two of %d %i %u %x %X %o %c (with
// flags, width and precision) take the row and the column, and any other '%'
// sequence is printed as it stands. Prints nothing else, flushes nothing.
void pos(int row, int col);

// Shows `msg` centred on `row`: pos(row, 1), entry 2, the message centred in
// 78 columns (39 - h blanks before, h = (length + 1) / 2; with a message of
// 79 bytes or more, h - 39 blanks before and none after), entry 3, then
// flushes stdout. Entries 2 and 3 only expand "%%". Returns 0.
int mens(const char* msg, int row);

// Shows `msg` on the message line: mens(msg, first byte of entry 5 as a
// signed 8-bit number).
void coment(const char* msg);

// Reads one key from stdin. A byte that begins no key-sequence entry (6 to
// TICS - 1) is returned as a signed 8-bit number (end of input gives -1).
// Otherwise bytes are read while the lowest entry that begins with them is
// longer; up to 50 reads that give NUL or end of input are tried for each
// next byte. A complete match gives the entry's key code (6:8 7:26 8:10 9:21
// 10:6 11..20: the last byte, 21:27, 22..39: 180 + entry); anything else gives
// the last byte received as a signed 8-bit number.
int getin1();

// Loads the terminal description "/tmp/" + ttyname(0) ("(null)" when stdin
// is no terminal), see load_description. With `flag` 0 sets `fuser` to 0 and
// returns 0. Otherwise opens the user log user_log_path(getlogin(),
// $REMOTE_ADDR, now) for reading and writing, creating it with mode 0666 less
// the umask and never truncating it, keeps the descriptor in `fuser`
// positioned at the end and returns that offset. When the name part holds a
// '/' or the log cannot be opened, ends the process with status 2.
long tcp(int flag);

// Draws a frame with corners (top, left), (top, right), (bottom, left) and
// (bottom, right): entry 11; right - left pieces of entry 18 on rows top and
// bottom from column left; corners 14 and 13 on the top row; entry 17 at
// columns left and right of each row between; corners 15 and 16; entry 12.
// Pieces are printed literally; nothing is flushed.
void box(int top, int left, int bottom, int right);

// Edits the text of one field of `width` columns at (row, col) in place and
// returns the code of the key that ended it, or 101 after a rejected date.
// Types: 0 text ('~' changes the case under the cursor), 1..5 numbers with
// type - 1 decimals (shown through punto at the end), 8 and 9 dates
// (validated and stored as DDMMYYYY), others text. Ending keys: 1 4 9 10 12
// 13 20 25 26 27 92 126, codes above 200, `extra`, and the end of input
// (result -1). `text` needs room for width + 1 bytes (9 for a date) and for
// its initial content.
int input(int row, int col, int width, int type, char* text, int extra);

// Formats the number that `text` begins with (strtod, '.' as the point; 0
// when none, or when it is not finite) with `decimals` (0 to 9) decimals
// rounded, the integer digits grouped by thousands with '.', ',' before the
// decimals and '-' in front of a negative value (a value that reads as zero
// has no sign). An empty text gives the empty string.
std::string punto(const char* text, int decimals);

// The same into `out` of `size` bytes: the result, cut to size - 1 bytes and
// NUL-terminated (nothing written when size is 0). Returns 1.
int punto(const char* text, char* out, std::size_t size, int decimals);

// The same into the array `out`. Returns 1.
template <std::size_t N>
int punto(const char* text, char (&out)[N], int decimals) {
  return punto(text, out, N, decimals);
}

// Path of the terminal description of the terminal on stdin:
// "/tmp/" followed by ttyname(0), or "/tmp/(null)".
std::string description_path();

// Loads a terminal description: three signed bytes TICS, start, cmpar (-1 at
// end of file), then NUL-terminated entries from entry 0 on, up to a 0xFF
// byte or the end of the file. Entries past the 40th are ignored, an entry
// keeps its first 9 bytes, and entries not reached keep their contents.
// Returns false (changing nothing, errno set) when the file cannot be
// opened or read.
bool load_description(const std::string& path);

// Path of the user log: "user/" + the login name cut or padded to 6
// characters (when `login` is set and not "(null)"), else `remote_addr` as
// it stands (or "(null)"), then " Mmm dd" of `now` in local time (as
// characters 3 to 9 of ctime). No path when the name part contains '/'.
std::optional<std::string> user_log_path(const char* login,
                                         const char* remote_addr,
                                         std::time_t now);

}  // namespace formstore

#endif
