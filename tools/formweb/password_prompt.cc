/*
 * Reads a new password from standard input, twice without echo on a terminal and once otherwise.
 * The terminal's settings are kept in a global because the signal handler, which gets nothing but
 * the signal's number, must be able to put them back.
 */
#include "tools/formweb/password_prompt.h"

#include <signal.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "base/failure.h"

namespace formstore::web {

namespace {

termios g_saved;

// After restoring the terminal, raises the signal again with its default action, so that the
// program still stops as the sender meant.
void restore_echo(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Echo goes off before the prompt shows, so that nothing typed after the
// prompt is ever shown (nor discarded).
std::string line_without_echo(const char* prompt) {
  termios quiet = g_saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Still shows the line end, so the next prompt starts on a new line.
  quiet.c_lflag |= ECHONL;
  tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  std::string line;
  std::getline(std::cin, line);
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  return line;
}

}  // namespace

std::string read_new_password(const std::string& user) {
  std::string password;
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &g_saved) == 0) {
    // Set only once g_saved is filled, since the handler writes it to the terminal.
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGTSTP}) signal(sig, restore_echo);
    password = line_without_echo(("Password for " + user + ": ").c_str());
    std::string again = line_without_echo("The same password again: ");
    const bool same = again == password;
    // Wiped before the result is acted on, as fail() throws.
    sodium_memzero(again.data(), again.size());
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGTSTP}) signal(sig, SIG_DFL);
    if (!same) {
      sodium_memzero(password.data(), password.size());
      fail(kExitDataError, "the two passwords differ: nothing changed");
    }
  } else {
    std::getline(std::cin, password);
  }
  // Input with CRLF line ends leaves a '\r' after getline: "abc\r" becomes "abc".
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

}  // namespace formstore::web
