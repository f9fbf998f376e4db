#ifndef FORMSTORE_TOOLS_WEB_AUTH_H_
#define FORMSTORE_TOOLS_WEB_AUTH_H_

// Who may enter: the users file, the three ways of signing in (local,
// users file, reverse proxy), sign-in sessions, and the tokens of the HTML
// forms.
//
// The users file holds one line per user, "name:hash", the hash being what
// libsodium's crypto_pwhash_str gives (argon2id, salted, with its
// parameters): "$argon2id$v=19$m=...,t=...,p=...$salt$hash". Lines that are
// empty or begin with '#' are skipped.
//
// A user name names the user's change log file (user/<name> Mon dd), so it
// is 1 to 64 characters of letters, digits, '.', '_', '-' and '@', and does
// not begin with '.'.
//
// A sign-in session is a cookie, "name:issued:nonce:mac": the user, the
// time of the sign-in (seconds since 1970, decimal), 16 random bytes (hex)
// and a MAC (HMAC-SHA-512-256, hex) of the first three under a key derived
// from the user's hash in the users file. It holds no secret and survives a
// restart of the server; it ends after kSessionLifetime, at sign-out, and
// when the user's password changes or the user is removed (the key changes
// with the hash). The form token of a session is a MAC of its nonce under
// the same key: it changes with every sign-in.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tools/formweb/sign_in_gate.h"

namespace formstore::web {

bool valid_user_name(std::string_view name);

// True for 127.0.0.0/8, ::1 and ::ffff:127.x.y.z.
bool is_loopback(std::string_view address);

// Reads a users file; throws Failure 66 when it cannot be read (or is a
// directory), 65 on a malformed line or hash, and when it names no user.
// Says on standard error when others than the owner's group may read it.
std::map<std::string, std::string> read_users(const std::string& path);

// Adds `name` with `password` to the users file (replacing an existing
// line of that name), creating the file with mode 0600; the file is
// replaced whole (written beside it, then renamed). Throws Failure.
void add_user(const std::string& path, const std::string& name, const std::string& password);

enum class AuthMode {
  kLocal,   // no sign-in: loopback peers only, the process's login name
  kBasic,   // the users file: the sign-in page (a session) or HTTP Basic
  kHeader,  // a header set by a reverse proxy on this machine
};

constexpr std::chrono::hours kSessionLifetime{12};
constexpr const char* kSessionCookie = "formweb_session";

struct AuthResult {
  int status = 200;     // 200, or 401 / 403 / 429 / 503 with `message`
  std::string user;     // who, when 200
  std::string message;
  int retry_after = 0;  // seconds, with 429 and 503
  // With a session: the key and seed of its form tokens. Set by check()
  // and sign_in(); `session` also holds the new cookie after sign_in().
  std::string session;
  std::string csrf_key, csrf_seed;
};

// What a request brings to be signed in.
struct Credentials {
  std::string_view peer;
  const std::string* authorization = nullptr;  // the Authorization header
  const std::string* proxy_user = nullptr;     // the reverse proxy's user header
  int proxy_user_count = 0;                    // how often that header was sent
  std::string_view session;                    // the session cookie, "" when none
};

class Authenticator {
 public:
  // `header_name` for kHeader; `users` for kBasic; `local_user` for kLocal.
  // `verifications_at_once` password checks may run at once (see SignInGate).
  Authenticator(AuthMode mode, std::map<std::string, std::string> users, std::string header_name,
                std::string local_user, int verifications_at_once = 1, int verifications_waiting = 8);

  AuthMode mode() const { return mode_; }
  const std::string& header_name() const { return header_name_; }

  // The users file was read again: from now on these users and passwords.
  void set_users(std::map<std::string, std::string> users);
  size_t user_count() const;

  AuthResult check(const Credentials& credentials);
  // The same, without a session or a repeated proxy header.
  AuthResult check(std::string_view peer, const std::string* authorization, const std::string* header);

  // The sign-in page: checks `name` and `password` (through the gate) and
  // on success opens a session (AuthResult::session is the cookie).
  AuthResult sign_in(std::string_view peer, const std::string& name, const std::string& password);
  // Ends the session of cookie `session` (for the rest of the run; its
  // lifetime ends it for good).
  void sign_out(std::string_view session);

  // The token that the HTML forms of `user` carry, and its check: bound to
  // the session of the request being served (request_context()), or to
  // its browser's token cookie.
  std::string csrf_token(const std::string& user) const;
  bool csrf_ok(const std::string& user, std::string_view token) const;

  // The key of the form tokens of requests without a session.
  std::string run_key() const;

 private:
  // The keyed hash under which a verified name and password are remembered.
  std::string mark(const std::string& name, const std::string& password, const std::string& hash) const;
  std::optional<std::string> hash_of(const std::string& name) const;

  AuthMode mode_;
  mutable std::mutex users_mutex_;
  std::map<std::string, std::string> users_;
  std::string header_name_;
  std::string local_user_;
  unsigned char secret_[32];  // random per run: tokens without a session, the cache of checked passwords
  SignInGate gate_;
  std::mutex cache_mutex_;
  std::set<std::string> checked_;   // keyed hashes of name, password and hash already verified
  std::map<std::string, std::chrono::system_clock::time_point> signed_out_;  // MACs of ended sessions
};

// True when the Origin header `origin` is the server itself as the client
// addressed it (`host`, the Host header): "http://" or "https://" + host.
bool same_origin(std::string_view origin, std::string_view host);

}  // namespace formstore::web

#endif
