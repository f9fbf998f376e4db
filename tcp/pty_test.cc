// The field editor and the raw mode on a real pseudo-terminal: what a person
// at the terminal would see.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tcp/raw_mode.h"
#include "tcp/tcp.h"
#include "tests/pty.h"

namespace formstore {
namespace {

// The field demo running on a fresh pseudo-terminal.
class PtyProgram {
 public:
  bool ok() const { return pty_.ok(); }
  const std::string& terminal_name() const { return pty_.terminal_name(); }

  void start(const std::vector<std::string>& args) { pty_.start(TCP_FIELD_DEMO, args); }

  void type(const std::string& keys) { ASSERT_TRUE(pty_.type(keys)); }

  // The next `n` bytes the terminal shows; fewer when none come for a long
  // while (the program is stuck: the comparison then fails).
  std::string next(std::size_t n) {
    while (seen_.size() < n) {
      std::string got = pty_.read(10000);
      if (got.empty()) break;
      seen_ += got;
    }
    std::string part = seen_.substr(0, n);
    seen_.erase(0, part.size());
    return part;
  }

  // Sends `sig` to the program.
  void signal(int sig) { pty_.signal(sig); }

  // Waits for the program; returns its wait status. What it showed last is
  // left for next().
  int wait() { return pty_.wait(); }

  // Whatever else the terminal shows, without waiting.
  std::string rest() {
    for (std::string got; !(got = pty_.read(200)).empty();) seen_ += got;
    std::string all = seen_;
    seen_.clear();
    return all;
  }

  struct termios mode() const { return pty_.mode(); }

 private:
  test::PtyProcess pty_;
  std::string seen_;
};

// Skips the calling test when no pseudo-terminal could be had.
#define SKIP_WITHOUT_PTY(program)                                        \
  if (!(program).ok()) GTEST_SKIP() << "no pseudo-terminal: openpty failed"

// The terminal of `program` shows `text` next.
#define EXPECT_SHOWS(program, text)                       \
  do {                                                    \
    std::string expected_ = (text);                       \
    EXPECT_EQ((program).next(expected_.size()), expected_); \
  } while (0)

bool echo_on(const struct termios& t) { return (t.c_lflag & ECHO) != 0; }
bool canonical(const struct termios& t) { return (t.c_lflag & ICANON) != 0; }

// Each key is typed only once the echo of the one before is on the screen:
// the editor must get its echo out before it waits for the next key, and the
// terminal must not echo anything itself.
TEST(PtyTest, EditsATextFieldAsTyped) {
  PtyProgram p;
  SKIP_WITHOUT_PTY(p);
  p.start({"field", "2", "5", "10", "0", ""});
  EXPECT_SHOWS(p, "\033[3;6H__________\033[3;6H");
  struct Step {
    std::string keys, shown;
  };
  const Step steps[] = {
      {"a", "a"},
      {"b", "b"},
      {"\033[D", "\b"},                  // left arrow
      {"X", "Xb\033[3;8H"},              // inserted before b
      {"\177", "\bb_\033[3;7H"},         // Backspace deletes the X
      {"\033[C", "b"},                   // right arrow passes over b
      {"\033[C", "\a"},                  // nothing more to the right
      {"'n", "\xa4"},                    // n tilde, code page 437
      {":", ";"},
  };
  for (const Step& s : steps) {
    p.type(s.keys);
    EXPECT_SHOWS(p, s.shown);
  }
  p.type("\r");  // Enter sends a carriage return, not turned into 10
  int status = p.wait();
  EXPECT_EQ(p.rest(),
            "\r\nresult=13 text=[ab\xa4;]\r\necho=1 icanon=1\r\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(echo_on(p.mode()));
  EXPECT_TRUE(canonical(p.mode()));
}

TEST(PtyTest, ControlKeysReachTheEditor) {
  PtyProgram p;
  SKIP_WITHOUT_PTY(p);
  p.start({"field", "0", "0", "4", "0", "ab", "17"});
  EXPECT_SHOWS(p, "\033[1;1H____\033[1;1Hab");
  p.type("\x1a");  // Ctrl-Z: the key 26, no suspension
  p.wait();
  EXPECT_EQ(p.rest(), "\r\nresult=26 text=[ab]\r\necho=1 icanon=1\r\n");

  PtyProgram q;
  SKIP_WITHOUT_PTY(q);
  q.start({"field", "0", "0", "4", "0", "ab", "17"});
  EXPECT_SHOWS(q, "\033[1;1H____\033[1;1Hab");
  q.type("\x11");  // Ctrl-Q: no flow control, the extra key 17
  q.wait();
  EXPECT_EQ(q.rest(), "\r\nresult=17 text=[ab]\r\necho=1 icanon=1\r\n");
}

// The terminal's own description, loaded from /tmp by the program.
class DescribedPty : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_PTY(p_);
    path_ = "/tmp" + p_.terminal_name();
    std::string dir = path_.substr(0, path_.rfind('/'));
    for (std::size_t i = 5; i <= dir.size(); ++i) {
      if (i == dir.size() || dir[i] == '/') {
        std::string part = dir.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
          GTEST_SKIP() << "cannot create " << part;
        made_.insert(made_.begin(), part);
      }
    }
    std::string d("\x17\x01\x00", 3);
    const char* entries[23] = {"", "\033[%d;%dH", "\033[7m", "\033[0m", "",
                               "\027", "\177", "", "", "\033[D", "\033[C", "",
                               "", "", "", "", "", "", "", "", "", "",
                               "\033OP"};
    for (const char* e : entries) d += std::string(e) + '\0';
    d += '\xff';
    FILE* f = std::fopen(path_.c_str(), "wb");
    if (f == nullptr) GTEST_SKIP() << "cannot write " << path_;
    std::fwrite(d.data(), 1, d.size(), f);
    std::fclose(f);
  }
  void TearDown() override {
    if (!path_.empty()) unlink(path_.c_str());
    for (const std::string& d : made_) rmdir(d.c_str());  // when empty
  }

  PtyProgram p_;
  std::string path_;
  std::vector<std::string> made_;
};

TEST_F(DescribedPty, NumberFieldShownFormatted) {
  p_.start({"--load", "field", "4", "10", "12", "3", ""});
  EXPECT_SHOWS(p_, "\033[5;11H____________    \033[5;11H");
  for (char c : std::string("-1234.5")) {
    p_.type(std::string(1, c));
    EXPECT_SHOWS(p_, std::string(1, c));
  }
  p_.type("x");
  EXPECT_SHOWS(p_, "\a");
  p_.type("\033OP");  // F1 ends the entry with 202
  p_.wait();
  EXPECT_EQ(p_.rest(), "\033[5;11H   -1.234,50"
                       "\r\nresult=202 text=[-1234.5]\r\necho=1 icanon=1\r\n");
}

TEST_F(DescribedPty, RejectedDateOnTheMessageLine) {
  p_.start({"--load", "field", "4", "10", "8", "8", "310499"});
  EXPECT_SHOWS(p_, "\033[5;11H________  \033[5;11H310499");
  p_.type("\r");
  std::string msg = "\aERROR EN CAMPO FECHA  -  NO ACEPTA DIA";
  std::size_t h = (msg.size() + 1) / 2;
  std::string line = "\033[24;2H\033[7m" + std::string(39 - h, ' ') + msg +
                     std::string(39 + h - msg.size(), ' ') + "\033[0m";
  EXPECT_SHOWS(p_, line);
  p_.type(" ");  // acknowledges the message
  p_.wait();
  EXPECT_EQ(p_.rest(), "\r\nresult=101 text=[310499]\r\necho=1 icanon=1\r\n");
}

// The terminal mode comes back when the program is killed or exits.
TEST(PtyTest, RawModeRestoredOnSignalsAndExit) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(sig);
    PtyProgram p;
    SKIP_WITHOUT_PTY(p);
    p.start({"hold"});
    EXPECT_SHOWS(p, "ready\r\n");
    EXPECT_FALSE(echo_on(p.mode()));
    EXPECT_FALSE(canonical(p.mode()));
    EXPECT_EQ(p.mode().c_lflag & ISIG, 0u);
    p.signal(sig);
    int status = p.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(echo_on(p.mode()));
    EXPECT_TRUE(canonical(p.mode()));
  }
  PtyProgram p;
  SKIP_WITHOUT_PTY(p);
  p.start({"exit"});
  EXPECT_SHOWS(p, "bye\r\n");
  int status = p.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  EXPECT_TRUE(echo_on(p.mode()));
  EXPECT_TRUE(canonical(p.mode()));
}

// Around a stop: suspend() gives the terminal its mode back, resume() takes
// raw mode again, also when the mode was changed meanwhile (as a shell does
// while the program is stopped); the end restores the mode.
TEST(PtyTest, RawModeSuspendedAndResumed) {
  PtyProgram p;
  SKIP_WITHOUT_PTY(p);
  p.start({"suspend"});
  EXPECT_SHOWS(p, "raw\r\n");
  EXPECT_FALSE(canonical(p.mode()));
  p.type("x");
  EXPECT_SHOWS(p, "suspended\r\n");
  EXPECT_TRUE(echo_on(p.mode()));
  EXPECT_TRUE(canonical(p.mode()));
  p.type("typed\n");
  EXPECT_SHOWS(p, "typed\r\nresumed\r\n");  // echoed while suspended
  EXPECT_FALSE(echo_on(p.mode()));
  EXPECT_FALSE(canonical(p.mode()));
  p.type("x");
  EXPECT_SHOWS(p, "again\r\n");
  EXPECT_FALSE(echo_on(p.mode()));
  EXPECT_FALSE(canonical(p.mode()));
  p.type("x");
  EXPECT_SHOWS(p, "done\r\n");
  p.wait();
  EXPECT_TRUE(echo_on(p.mode()));
  EXPECT_TRUE(canonical(p.mode()));
}

TEST(RawModeTest, DoesNothingWithoutTerminal) {
  int saved = dup(0);
  int null = open("/dev/null", O_RDONLY);
  dup2(null, 0);
  close(null);
  bool active;
  {
    RawMode raw;
    active = raw.active();
  }
  dup2(saved, 0);
  close(saved);
  EXPECT_FALSE(active);
}

}  // namespace
}  // namespace formstore
