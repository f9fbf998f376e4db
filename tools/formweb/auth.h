#ifndef FORMSTORE_TOOLS_WEB_AUTH_H_
#define FORMSTORE_TOOLS_WEB_AUTH_H_

// Who may enter, and checks of where a state-changing request comes from.
//
// The users file holds one line per user, "name:hash", the hash being what
// libsodium's crypto_pwhash_str gives (argon2id, salted, with its
// parameters): "$argon2id$v=19$m=...,t=...,p=...$salt$hash". Lines that are
// empty or begin with '#' are skipped.
//
// A user name names the user's change log file (user/<name> Mon dd), so it
// is 1 to 64 characters of letters, digits, '.', '_', '-' and '@', and does
// not begin with '.'.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace formstore::web {

bool valid_user_name(std::string_view name);

// True for 127.0.0.0/8, ::1 and ::ffff:127.x.y.z.
bool is_loopback(std::string_view address);

// Reads a users file; throws Failure 66 when it cannot be read, 65 on a
// malformed line.
std::map<std::string, std::string> read_users(const std::string& path);

// Adds `name` with `password` to the users file (replacing an existing
// line of that name), creating the file with mode 0600; the file is
// replaced whole (written beside it, then renamed). Throws Failure.
void add_user(const std::string& path, const std::string& name, const std::string& password);

enum class AuthMode {
  kLocal,   // no sign-in: loopback peers only, the process's login name
  kBasic,   // HTTP Basic against the users file
  kHeader,  // a header set by a reverse proxy on this machine
};

struct AuthResult {
  int status = 200;     // 200, or 401 / 403 with `message`
  std::string user;     // who, when 200
  std::string message;
};

class Authenticator {
 public:
  // `header_name` for kHeader; `users` for kBasic; `local_user` for kLocal.
  Authenticator(AuthMode mode, std::map<std::string, std::string> users, std::string header_name,
                std::string local_user);

  AuthMode mode() const { return mode_; }
  const std::string& header_name() const { return header_name_; }

  // `authorization` and `header` are the request's Authorization header
  // and the proxy's user header, null when absent.
  AuthResult check(std::string_view peer, const std::string* authorization, const std::string* header);

  // The token that the HTML forms of `user` carry, and its check.
  std::string csrf_token(const std::string& user) const;
  bool csrf_ok(const std::string& user, std::string_view token) const;

 private:
  bool password_ok(const std::string& name, const std::string& password);

  AuthMode mode_;
  std::map<std::string, std::string> users_;
  std::string header_name_;
  std::string local_user_;
  unsigned char secret_[32];  // random per run: CSRF tokens, the cache of checked passwords
  std::mutex cache_mutex_;
  std::set<std::string> checked_;  // keyed hashes of name and password already verified
};

// True when the Origin header `origin` is the server itself as the client
// addressed it (`host`, the Host header): "http://" or "https://" + host.
bool same_origin(std::string_view origin, std::string_view host);

}  // namespace formstore::web

#endif
