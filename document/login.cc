/*
 * Asks for the session's login name first, then looks up the real user id, treating an empty name
 * as none.
 */
#include "document/login.h"

#include <pwd.h>
#include <unistd.h>

namespace formstore {

std::optional<std::string> login_name() {
  if (const char* name = getlogin(); name != nullptr && name[0] != '\0') return name;
  if (const struct passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_name != nullptr && pw->pw_name[0] != '\0')
    return pw->pw_name;
  return std::nullopt;
}

}  // namespace formstore
