#ifndef FORMSTORE_TOOLS_FORMWEB_PASSWORD_PROMPT_H_
#define FORMSTORE_TOOLS_FORMWEB_PASSWORD_PROMPT_H_

// The password of `formweb --add-user`. On a terminal: asked for twice on
// standard error, with echo off while it is typed (and on again after, also
// when the program is stopped by a signal); the two must agree. Otherwise
// the first line of standard input (a pipe, systemd-ask-password).

#include <string>

namespace formstore::web {

// Throws Failure 65 when the two typed passwords differ.
std::string read_new_password(const std::string& user);

}  // namespace formstore::web

#endif
