// tcp_field_demo: edits one field on the terminal it runs on, for trying the
// terminal library by hand and for the terminal tests.
//
//   tcp_field_demo [--load] field ROW COL WIDTH TYPE [TEXT [EXTRA]]
//       Edits the field in raw mode, then prints the key that ended it, the
//       text, and whether echo and line editing are back on. With --load the
//       terminal's description is loaded (tcp); otherwise an ANSI table is
//       used.
//   tcp_field_demo hold
//       Switches to raw mode, prints "ready" and waits for a signal.
//   tcp_field_demo exit
//       Switches to raw mode, prints "bye" and calls exit(3) inside it.
//   tcp_field_demo suspend
//       Switches to raw mode and prints "raw"; after a key, suspends it and
//       prints "suspended"; after a line, resumes and prints "resumed";
//       after a key, sets the terminal's mode back as a shell might while
//       the program is stopped, resumes again and prints "again"; after a
//       key, leaves raw mode and prints "done".

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tcp/raw_mode.h"
#include "tcp/tcp.h"

namespace {

using namespace formstore;

void set_entry(int i, const char* value) {
  std::memset(tc[i], 0, sizeof tc[i]);
  std::strncpy(tc[i], value, sizeof tc[i] - 1);
}

// An ANSI terminal: coordinates from 1, reverse video on the message line
// (row 23), Backspace (DEL), the arrow keys and F1.
void use_ansi_table() {
  TICS = 23;
  start = 1;
  cmpar = 0;
  set_entry(1, "\033[%d;%dH");
  set_entry(2, "\033[7m");
  set_entry(3, "\033[0m");
  set_entry(5, "\027");
  set_entry(6, "\177");
  set_entry(9, "\033[D");
  set_entry(10, "\033[C");
  set_entry(22, "\033OP");
}

int usage() {
  std::fprintf(stderr,
               "usage: tcp_field_demo [--load] field ROW COL WIDTH TYPE "
               "[TEXT [EXTRA]]\n       tcp_field_demo hold|exit|suspend\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool load = !args.empty() && args[0] == "--load";
  if (load) args.erase(args.begin());
  if (args.empty()) return usage();

  if (args[0] == "hold" || args[0] == "exit") {
    RawMode raw;
    std::printf(args[0] == "hold" ? "ready\n" : "bye\n");
    std::fflush(stdout);
    if (args[0] == "exit") std::exit(3);
    for (;;) pause();
  }
  if (args[0] == "suspend") {
    struct termios before;
    tcgetattr(0, &before);
    {
      RawMode raw;
      auto say = [](const char* what) {
        std::printf("%s\n", what);
        std::fflush(stdout);
      };
      say("raw");
      std::getchar();
      raw.suspend();
      say("suspended");
      while (std::getchar() != '\n') {
      }
      raw.resume();
      say("resumed");
      std::getchar();
      tcsetattr(0, TCSADRAIN, &before);
      raw.resume();
      say("again");
      std::getchar();
    }
    std::printf("done\n");
    return 0;
  }
  if (args[0] != "field" || args.size() < 5) return usage();

  if (load) tcp(0);
  else use_ansi_table();
  int row = std::atoi(args[1].c_str());
  int col = std::atoi(args[2].c_str());
  int width = std::atoi(args[3].c_str());
  int type = std::atoi(args[4].c_str());
  std::string initial = args.size() > 5 ? args[5] : "";
  int extra = args.size() > 6 ? std::atoi(args[6].c_str()) : 0;
  std::vector<char> text(initial.begin(), initial.end());
  text.resize(std::max<std::size_t>(initial.size(), std::max(width, 8)) + 1, '\0');

  int result;
  {
    RawMode raw;
    result = input(row, col, width, type, text.data(), extra);
  }
  struct termios now;
  tcgetattr(0, &now);
  std::printf("\nresult=%d text=[%s]\necho=%d icanon=%d\n", result, text.data(),
              (now.c_lflag & ECHO) != 0, (now.c_lflag & ICANON) != 0);
  return 0;
}
