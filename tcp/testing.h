#ifndef FORMSTORE_TCP_TESTING_H_
#define FORMSTORE_TCP_TESTING_H_

// Test helpers for code built on the terminal library: scripted keys on
// stdin, captured stdout, and a clean library state. Header-only, for tests.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tcp/tcp.h"

namespace formstore::test {

// What a piece of code did with the terminal streams.
struct Screen {
  std::string output;   // everything it wrote to stdout
  std::string flushed;  // what of it had been flushed when it returned
  std::string unread;   // the keys it left unread
};

// Runs `body` with stdin reading `keys` (then end of input) and stdout
// writing into memory, and returns what it did. The real streams are back
// when this returns; gtest assertions belong after it, not in `body` (their
// messages would go into the memory stream).
template <typename Body>
Screen with_keys(std::string_view keys, Body body) {
  std::fflush(stdout);
  std::FILE* in = std::tmpfile();
  if (in == nullptr) std::abort();
  if (!keys.empty()) std::fwrite(keys.data(), 1, keys.size(), in);
  std::rewind(in);
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  if (out == nullptr) std::abort();
  std::FILE* saved_in = stdin;
  std::FILE* saved_out = stdout;
  stdin = in;
  stdout = out;
  struct Restore {
    std::FILE* in;
    std::FILE* out;
    ~Restore() {
      stdin = in;
      stdout = out;
    }
  } restore{saved_in, saved_out};
  body();
  Screen screen;
  screen.flushed.assign(buf, len);
  std::fflush(out);
  screen.output.assign(buf, len);
  char chunk[256];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
    screen.unread.append(chunk, n);
  std::fclose(in);
  std::fclose(out);
  std::free(buf);
  return screen;
}

// Empties the capability table and zeroes the library settings.
inline void reset_terminal_state() {
  std::memset(tc, 0, sizeof tc);
  TICS = start = cmpar = ddoc = fuser = 0;
  user.clear();
}

// A test that starts and ends with the library's state reset.
class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_terminal_state(); }
  void TearDown() override { reset_terminal_state(); }
};

// Sets entry `i` of the capability table (cut to 9 bytes).
inline void set_entry(int i, std::string_view value) {
  std::memset(tc[i], 0, sizeof tc[i]);
  std::memcpy(tc[i], value.data(), value.size() < 9 ? value.size() : 9);
}

}  // namespace formstore::test

#endif
