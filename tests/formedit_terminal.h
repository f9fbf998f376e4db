#ifndef FORMSTORE_TESTS_FORMEDIT_TERMINAL_H_
#define FORMSTORE_TESTS_FORMEDIT_TERMINAL_H_

// formedit on a pseudo-terminal for tests: formedit started on a terminal, the
// screen read back through a small ANSI screen model, and a copy of the
// example store. Header-only, for tests.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pty.h"
#include "tests/testsupport.h"

namespace formstore {

// What an ANSI terminal of `rows` x `cols` shows for the bytes written to
// it: text (wrapping at the right edge and scrolling at the bottom, as
// xterm does), cursor addressing, carriage return, line feed, backspace,
// the alternate screen, and a resize (the text kept, cut to the new size);
// attributes and character sets are ignored.
class ScreenModel {
 public:
  explicit ScreenModel(int rows = 24, int cols = 80) : rows_(rows), cols_(cols) { clear(screen_); }

  void feed(const std::string& bytes) {
    for (char ch : bytes) feed(static_cast<unsigned char>(ch));
  }

  void resize(int rows, int cols) {
    for (Grid* g : {&screen_, &saved_}) {
      g->resize(static_cast<size_t>(rows), std::string(static_cast<size_t>(cols), ' '));
      for (std::string& line : *g) line.resize(static_cast<size_t>(cols), ' ');
    }
    rows_ = rows;
    cols_ = cols;
    r_ = std::min(r_, rows - 1);
    c_ = std::min(c_, cols - 1);
  }

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  // Row r as text, trailing blanks removed.
  std::string row(int r) const {
    std::string s = screen_[static_cast<size_t>(r)];
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  }
  std::string text() const {
    std::string all;
    for (int r = 0; r < rows_; ++r) all += row(r) + "\n";
    return all;
  }
  bool alternate() const { return alternate_; }
  int cursor_row() const { return r_; }
  int cursor_col() const { return std::min(c_, cols_ - 1); }

 private:
  using Grid = std::vector<std::string>;
  void clear(Grid& g) const { g.assign(static_cast<size_t>(rows_), std::string(static_cast<size_t>(cols_), ' ')); }

  void line_feed() {
    if (r_ < rows_ - 1) {
      ++r_;
      return;
    }
    screen_.erase(screen_.begin());
    screen_.push_back(std::string(static_cast<size_t>(cols_), ' '));
  }

  void feed(unsigned char b) {
    if (!seq_.empty()) {
      seq_ += static_cast<char>(b);
      if (seq_.size() == 2 && b != '[') {
        if (b != '(' && b != ')') seq_.clear();  // ESC x
        return;
      }
      if (seq_.size() == 3 && (seq_[1] == '(' || seq_[1] == ')')) {
        seq_.clear();
        return;
      }
      if (seq_.size() > 2 && b >= 0x40 && b <= 0x7e) {
        control(seq_.substr(2, seq_.size() - 3), static_cast<char>(b));
        seq_.clear();
      }
      return;
    }
    switch (b) {
      case 033: seq_ = "\033"; return;
      case '\r': c_ = 0; return;
      case '\n': line_feed(); return;
      case '\b': c_ = c_ >= cols_ ? std::max(0, cols_ - 2) : std::max(0, c_ - 1); return;
      case '\a': return;
      default: break;
    }
    if (b < 32) return;
    if (c_ >= cols_) {  // the wrap that writing the last column left pending
      c_ = 0;
      line_feed();
    }
    screen_[static_cast<size_t>(r_)][static_cast<size_t>(c_++)] = static_cast<char>(b);
  }

  void control(const std::string& params, char final) {
    if (final == 'H') {
      int row = 1, col = 1;
      std::sscanf(params.c_str(), "%d;%d", &row, &col);
      r_ = std::clamp(row - 1, 0, rows_ - 1);
      c_ = std::clamp(col - 1, 0, cols_ - 1);
    } else if (params == "?1049" && final == 'h' && !alternate_) {
      saved_ = screen_;
      clear(screen_);
      alternate_ = true;
    } else if (params == "?1049" && final == 'l' && alternate_) {
      screen_ = saved_;
      alternate_ = false;
    }
  }

  int rows_, cols_;
  Grid screen_, saved_;
  std::string seq_;
  int r_ = 0, c_ = 0;
  bool alternate_ = false;
};

// formedit running on a fresh pseudo-terminal, and what its screen shows.
class Terminal {
 public:
  explicit Terminal(int rows = 24, int cols = 80) : pty_(rows, cols), screen_(rows, cols) {}
  bool ok() const { return pty_.ok(); }
  // The terminal's device path, as ttyname() gives it to the program.
  const std::string& name() const { return pty_.terminal_name(); }

  void start(const std::string& dir, const std::vector<std::string>& args) {
    pty_.start(test::tool_path("formedit"), args, dir);
  }
  // Starts formedit as a shell's job, which Ctrl-Z can stop.
  void start_job(const std::string& dir, const std::vector<std::string>& args) {
    pty_.start_job(test::tool_path("formedit"), args, dir);
  }
  // Resizes the terminal (and its model) as a terminal window does.
  void resize(int rows, int cols) {
    settle();
    screen_.resize(rows, cols);
    ASSERT_TRUE(pty_.resize(rows, cols));
  }
  bool stopped() const { return pty_.stopped(); }
  void type(const std::string& keys) { ASSERT_TRUE(pty_.type(keys)); }

  // Reads what the program shows until `done` holds for the screen, or 10
  // seconds pass; returns whether it held.
  template <typename Done>
  bool wait_until(Done done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done(screen_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::string bytes = pty_.read(static_cast<int>(left.count()));
      if (bytes.empty()) return done(screen_);
      feed(bytes);
    }
    return true;
  }
  // Waits until the screen shows `text` somewhere.
  bool shows(const std::string& text) {
    return wait_until([&](const ScreenModel& s) { return s.text().find(text) != std::string::npos; });
  }
  // Waits until row `r` reads `text`, or the cursor stands at `row`, `col`:
  // what a test expects after something else on the screen showed up, since
  // the rest of that redraw may still be on its way.
  bool row_is(int r, const std::string& text) {
    return wait_until([&](const ScreenModel& s) { return s.row(r) == text; });
  }
  bool row_lacks(int r, const std::string& text) {
    return wait_until([&](const ScreenModel& s) { return s.row(r).find(text) == std::string::npos; });
  }
  bool cursor_at(int row, int col) {
    return wait_until([&](const ScreenModel& s) { return s.cursor_row() == row && s.cursor_col() == col; });
  }
  // Reads until the program has drawn everything it will draw for now.
  void settle() {
    for (std::string bytes; !(bytes = pty_.read(300)).empty();) feed(bytes);
  }

  const ScreenModel& screen() const { return screen_; }
  const std::string& raw() const { return raw_; }
  void signal(int sig) { pty_.signal(sig); }
  // Waits for the program (10 seconds at most, reading what it shows) and
  // returns its wait status, or -1.
  int wait() {
    for (int i = 0; i < 100 && !pty_.ended(); ++i) feed(pty_.read(100));
    if (!pty_.ended()) return -1;
    settle();
    return pty_.status();
  }
  struct termios mode() const { return pty_.mode(); }

 private:
  void feed(const std::string& bytes) {
    raw_ += bytes;
    screen_.feed(bytes);
  }

  test::PtyProcess pty_;
  std::string raw_;
  ScreenModel screen_;
};

// Runs in `dir`; `web` sets the user of formput's change log.
inline test::RunOptions in_dir(const std::string& dir, bool web = false) {
  return test::in_dir(dir, web ? std::map<std::string, std::string>{{"REMOTE_USER", "web"}}
                               : std::map<std::string, std::string>{});
}

#define SKIP_WITHOUT_PTY(t) \
  if (!(t).ok()) GTEST_SKIP() << "no pseudo-terminal: openpty failed"

// Keys as the built-in description knows them.
inline const std::string kF1 = "\033OP", kF2 = "\033OQ", kF3 = "\033OR", kF4 = "\033OS", kF5 = "\033[15~",
                  kF10 = "\033[21~", kUp = "\033[A", kDown = "\033[B", kPgUp = "\033[5~",
                  kPgDn = "\033[6~", kBackTab = "\033[Z", kBackspace = "\177";

// The screen with the cursor position, for failure messages.
inline std::string screen_dump(const Terminal& t) {
  return t.screen().text() + "cursor " + std::to_string(t.screen().cursor_row()) + "," +
         std::to_string(t.screen().cursor_col());
}

// A copy of the example store with a user/ directory for the change log.
class ExampleStore {
 public:
  ExampleStore() {
    std::filesystem::copy(test::source_dir() + "/examples/invoices", dir_.path(), std::filesystem::copy_options::recursive);
    std::filesystem::create_directory(dir_.file("user"));
  }
  const std::string& path() const { return dir_.path(); }
  test::TempDir& dir() { return dir_; }
  std::string list(const std::vector<std::string>& selectors) const {
    std::vector<std::string> args{"invoice"};
    args.insert(args.end(), selectors.begin(), selectors.end());
    test::RunResult r = test::run("formlist", args, in_dir(dir_.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // Everything the change logs under user/ hold.
  std::string change_log() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("user"))) all += test::read_file(e.path());
    return all;
  }
  std::string store_files() const {
    return dir_.read("INFO") + "|" + dir_.read("HEAD") + "|" + dir_.read("DOC") + "|" + dir_.read("H");
  }

 private:
  test::TempDir dir_;
};

// The description path of a terminal, and making sure none is there.
inline std::string description_of(const Terminal& t) { return "/tmp" + t.name(); }

class FormeditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_PTY(term_);
    unlink(description_of(term_).c_str());  // the built-in description
  }
  ExampleStore store_;
  Terminal term_;
};

}  // namespace formstore

#endif
