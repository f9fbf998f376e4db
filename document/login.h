#ifndef FORMSTORE_DOCUMENT_LOGIN_H_
#define FORMSTORE_DOCUMENT_LOGIN_H_

#include <optional>
#include <string>

namespace formstore {

// The name of the user running the program, to name a change log: the login
// name, else the name of the user id; nothing when the system gives neither.
// (Apart from open.h: it asks the system's user database, which a
// statically linked program should not pull in unless it needs it.)
std::optional<std::string> login_name();

}  // namespace formstore

#endif
