#ifndef FORMSTORE_TOOLS_TERMINAL_DESCRIPTION_H_
#define FORMSTORE_TOOLS_TERMINAL_DESCRIPTION_H_

// The terminal description that formedit uses when the terminal has none of
// its own: an ANSI terminal (xterm, VT100 and their descendants).
//
//   settings  TICS 40, coordinates counted from 1, no bias
//   0   "\033[?1049h"  formedit: printed when a session starts (alternate screen)
//   1   "\033[%d;%dH"  cursor addressing
//   2   "\033[7m"      before a message (reverse video)
//   3   "\033[0m"      after a message
//   4   "\033[?1049l"  formedit: printed when a session ends (screen back)
//   5   "\027"         message line on row 23
//   6   DEL            Backspace: delete left
//   8   "\033OM"       keypad Enter: end of entry
//   9   "\033[D", 10 "\033[C"   cursor left and right
//   11, 12  "\033(0", "\033(B"  line-drawing characters on and off
//   13..18  "k" "l" "m" "j" "x" "q"  the frame pieces in line drawing
//   22..27  F1 F2 F3 F4 F5 F10      codes 202..207
//   28..31  Up Down PgUp PgDn       codes 208..211
//   32      Shift-Tab               code 212
//   33..39  Delete, Home, End, Insert, F6, and Home and End as tmux, screen
//           and the Linux console send them: codes 213..219, so that these
//           keys arrive as one key and never type their last byte
//
// The description file format is that of the terminal library's loader: the
// three settings as signed bytes, the entries from entry 0 on, each ended by
// a NUL byte, then a 0xFF byte.

#include <string>

namespace formstore {

// Key codes of the built-in description that formedit gives a meaning.
enum EditKey {
  kKeySave = 202,      // F1
  kKeyNew = 203,       // F2
  kKeyFind = 204,      // F3
  kKeyPrevious = 205,  // F4: the previous document
  kKeyNext = 206,      // F5: the next document
  kKeyQuit = 207,      // F10
  kKeyUp = 208,
  kKeyDown = 209,
  kKeyPageUp = 210,
  kKeyPageDown = 211,
  kKeyBackTab = 212,
};

// Loads the description at `path` (see load_description in tcp/tcp.h) when
// it can be trusted: a regular file, not a symbolic link, owned by the user
// or root and writable by nobody else (anyone could otherwise plant one
// that remaps the keys or sends commands to the terminal). Returns the
// reason when the file exists and is not trusted, "" otherwise; `loaded`
// tells whether it was loaded.
std::string load_trusted_description(const std::string& path, bool& loaded);

// Fills the capability table and its settings with the built-in description.
void use_builtin_description();

// The built-in description in the file format above.
std::string builtin_description_bytes();

// Writes the built-in description to `path` ("/tmp/" + the terminal's device
// path), creating the directories between /tmp and the file (mode 0755).
// The file is written beside its final name and renamed over it. Refuses
// (throws Failure 73) a directory on the way that is a symbolic link or
// that someone other than the user or root owns or may write to (a place
// where another user could swap the description).
void write_description(const std::string& path);

}  // namespace formstore

#endif
