/*
 * Turns what a request brings into an AuthResult: a user, or a refusal with its HTTP status. A
 * password is verified against the users map through the gate, and success yields a cookie whose
 * MAC key comes from the user's hash; check() later recomputes that MAC instead of looking up a
 * stored session. Only ended sessions and verified passwords are kept in memory, both under
 * cache_mutex_, while the users map has its own lock. Form tokens are MACs too, over a seed held
 * in the context of the request being served. The users file is parsed whole before it is used or
 * replaced.
 */
#include "tools/formweb/auth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sodium.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/failure.h"
#include "base/file_io.h"
#include "base/file_system.h"
#include "tools/formweb/request_context.h"

namespace formstore::web {

// Keeping ':' and line ends out of names matters beyond file names: the users file, the session
// cookie and HTTP Basic are all split at ':'.
bool valid_user_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '@';
    if (!ok) return false;
  }
  return true;
}

bool is_loopback(std::string_view address) {
  std::string a(address);
  if (a.rfind("::ffff:", 0) == 0) a = a.substr(7);
  in_addr v4;
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

namespace {

AuthResult refused(int status, std::string message, int retry_after = 0) {
  AuthResult r;
  r.status = status;
  r.message = std::move(message);
  r.retry_after = retry_after;
  return r;
}

// Status keeps its default of 200. The session and form token fields stay empty; the callers that
// have a session fill them.
AuthResult signed_in(std::string user) {
  AuthResult r;
  r.user = std::move(user);
  return r;
}

// Without this, a file with CRLF line ends would carry '\r' into the hash.
std::string_view trim_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string to_hex(const unsigned char* p, size_t n) {
  // sodium_bin2hex also writes a closing NUL, hence the extra byte that pop_back removes: 16 bytes
  // need a buffer of 33 and give 32 digits.
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), p, n);
  out.pop_back();
  return out;
}

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  randombytes_buf(b.data(), b.size());
  return to_hex(b.data(), b.size());
}

// HMAC-SHA-512-256 of `message` under `key` (32 bytes), in hex.
std::string mac_hex(std::string_view message, std::string_view key) {
  // crypto_auth reads crypto_auth_KEYBYTES from key whatever its size, so callers must pass a full
  // key, as session_key() and run_key() give.
  unsigned char mac[crypto_auth_BYTES];
  crypto_auth(mac, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
              reinterpret_cast<const unsigned char*>(key.data()));
  return to_hex(mac, sizeof mac);
}

// sodium_memcmp takes the same time wherever the bytes differ, so timing does not tell how much of
// a MAC matched. It reads a.size() bytes of both, so the sizes are compared first.
bool equal_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The key of a user's sessions and form tokens: derived from the user's
// hash, so it changes with the password.
std::string session_key(const std::string& hash) {
  // Nothing random goes in, so the same hash gives the same key after a restart. The leading label
  // keeps this use of the hash apart from others.
  const std::string material = "formweb session key\n" + hash;
  std::string key(crypto_auth_KEYBYTES, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(key.data()), key.size(),
                     reinterpret_cast<const unsigned char*>(material.data()), material.size(), nullptr, 0);
  return key;
}

// needs_rehash gives -1 only for a string it cannot parse. A hash made with other cost parameters
// gives 1 and is accepted.
bool well_formed_hash(const std::string& hash) {
  return hash.rfind("$argon2id$", 0) == 0 &&
         crypto_pwhash_str_needs_rehash(hash.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != -1;
}

// A name that occurs twice keeps its last hash. Skipped lines still count in the number reported.
// Text without users gives an empty map, which read_users() refuses but add_user() accepts.
std::map<std::string, std::string> parse_users(const std::string& text, const std::string& path) {
  std::map<std::string, std::string> users;
  size_t start = 0, number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without '\n' ends at the end of the text; start then passes the size and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    std::string_view line = trim_line_end(std::string_view(text).substr(start, end - start));
    start = end + 1;
    ++number;
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !valid_user_name(line.substr(0, colon)) ||
        !well_formed_hash(std::string(line.substr(colon + 1))))
      fail(kExitDataError, "users file " + path + ", line " + std::to_string(number) + ": not name:argon2id-hash");
    users[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 1));
  }
  return users;
}

std::string read_users_text(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    fail(kExitNoInput, "users file " + path + " is a directory");
  std::string text;
  if (!read_file(path.c_str(), text, "users file " + path))
    fail(kExitNoInput, "cannot open users file " + path + ": " + std::strerror(errno));
  return text;
}

// A session cookie's parts.
struct SessionCookie {
  std::string name, issued, nonce, mac;
  std::string signed_part() const { return name + ":" + issued + ":" + nonce; }
};

// Checks the form only; the caller must still verify the MAC. The first three parts end at the
// next ':' and the fourth takes all the rest, so a surplus ':' ends up in mac.
std::optional<SessionCookie> parse_session(std::string_view text) {
  SessionCookie c;
  std::string* parts[] = {&c.name, &c.issued, &c.nonce, &c.mac};
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t end = i == 3 ? text.size() : text.find(':', start);
    if (end == std::string_view::npos) return std::nullopt;
    parts[i]->assign(text.substr(start, end - start));
    start = end + 1;
  }
  // At most 12 decimal digits fit a 64-bit long, so the later std::stol calls do not throw. The
  // nonce is 16 bytes in hex, as sign_in() makes it.
  if (!valid_user_name(c.name) || c.issued.empty() || c.issued.size() > 12 ||
      c.issued.find_first_not_of("0123456789") != std::string::npos || c.nonce.size() != 32 ||
      c.mac.size() != 2 * crypto_auth_BYTES)
    return std::nullopt;
  return c;
}

}  // namespace

std::map<std::string, std::string> read_users(const std::string& path) {
  std::map<std::string, std::string> users = parse_users(read_users_text(path), path);
  if (users.empty())
    fail(kExitDataError, "users file " + path + " names no user: add one with formweb --add-user NAME " + path);
  struct stat st;
  // Readable by others is only a warning; the users are returned all the same.
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH))
    std::fprintf(stderr, "formweb: warning: every user of this machine may read the users file %s (chmod o-r %s)\n",
                 path.c_str(), path.c_str());
  return users;
}

void add_user(const std::string& path, const std::string& name, const std::string& password) {
  if (!valid_user_name(name)) fail(kExitUsage, "a user name is 1 to 64 letters, digits, '.', '_', '-' or '@'");
  if (password.empty()) fail(kExitDataError, "the password is empty");
  if (sodium_init() < 0) fail(kExitSoftware, "libsodium cannot start");
  std::map<std::string, std::string> users;
  // A missing file means starting with no users. An existing one must parse, so a malformed line
  // stops the change before anything is written.
  if (access(path.c_str(), F_OK) == 0) users = parse_users(read_users_text(path), path);
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    fail(kExitOsError, "not enough memory to hash the password");
  users[name] = hash;
  // The text is rebuilt from the map, so it holds only name:hash lines, in name order.
  std::string text;
  for (const auto& [n, h] : users) text += n + ":" + h + "\n";
  // The new file lies in the same directory because rename replaces a file in one step only within
  // a file system. O_NOFOLLOW refuses a symbolic link waiting under the temporary name.
  const std::string temp = path + ".new";
  Fd fd = open_file(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd.valid()) fail(kExitCantCreate, "cannot create " + temp + ": " + std::strerror(errno));
  // The data is flushed before the rename; otherwise a crash could leave the real name on a file
  // whose contents never reached the disk.
  bool ok = write_all(fd.get(), text) && file_system().fdatasync(fd.get()) == 0;
  // errno is kept here because the calls that follow may change it. When the write succeeded but
  // rename failed, it is taken again below.
  int saved = errno;
  fd = Fd();
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    if (ok) saved = errno;
    unlink(temp.c_str());
    fail(kExitIoError, "cannot write " + path + ": " + std::strerror(saved));
  }
}

Authenticator::Authenticator(AuthMode mode, std::map<std::string, std::string> users, std::string header_name,
                             std::string local_user, int verifications_at_once, int verifications_waiting)
    : mode_(mode),
      users_(std::move(users)),
      header_name_(std::move(header_name)),
      local_user_(std::move(local_user)),
      gate_(verifications_at_once, verifications_waiting, std::chrono::milliseconds(2000)) {
  // Set once and not changed afterwards, so mark() and run_key() read it without a lock.
  randombytes_buf(secret_, sizeof secret_);
}

void Authenticator::set_users(std::map<std::string, std::string> users) {
  std::lock_guard<std::mutex> lock(users_mutex_);
  users_ = std::move(users);
}

size_t Authenticator::user_count() const {
  std::lock_guard<std::mutex> lock(users_mutex_);
  return users_.size();
}

// Returns a copy, so a caller can go on with the hash after set_users() has replaced the map.
std::optional<std::string> Authenticator::hash_of(const std::string& name) const {
  std::lock_guard<std::mutex> lock(users_mutex_);
  auto it = users_.find(name);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

std::string Authenticator::run_key() const { return std::string(reinterpret_cast<const char*>(secret_), sizeof secret_); }

// The NULs keep pairs apart: without them, name "ab" with password "c" would give the same
// material as "a" with "bc".
std::string Authenticator::mark(const std::string& name, const std::string& password, const std::string& hash) const {
  // The hash is slow on purpose. A pair once verified is remembered for the
  // life of the server, as a keyed hash of name, password and the user's
  // hash (never in the clear): a new password in the users file ends it.
  std::string material = name + '\0' + password + '\0' + hash;
  unsigned char out[32];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(material.data()), material.size(),
                     secret_, sizeof secret_);
  // The material holds the password in the clear, so it is wiped before its memory is released.
  sodium_memzero(material.data(), material.size());
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// Looks for the pair among those already verified, then falls back to the slow hash through the
// gate; either way a new session with a fresh nonce is opened.
AuthResult Authenticator::sign_in(std::string_view peer, const std::string& name, const std::string& password) {
  if (mode_ != AuthMode::kBasic) return refused(403, "this server has no sign-in page");
  // Refused before the gate and the slow hash, with the same words as a wrong password.
  if (!valid_user_name(name) || password.empty()) return refused(401, "wrong user name or password");
  const std::optional<std::string> hash = hash_of(name);
  const std::string seen = mark(name, password, hash.value_or(""));
  bool remembered;
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    // An unknown name has no hash and is never remembered, although a mark was computed for it.
    remembered = hash && checked_.count(seen) > 0;
  }
  if (!remembered) {
    // An unknown name costs the same time as a wrong password.
    static const std::string kDummy = [] {
      char h[crypto_pwhash_STRBYTES];
      if (crypto_pwhash_str(h, "x", 1, crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return std::string();
      return std::string(h);
    }();
    GateResult g = gate_.run(name, std::string(peer), [&] {
      const std::string& h = hash ? *hash : kDummy;
      // The test of hash is needed because the dummy is a hash of "x": without it, an unknown name
      // with password "x" would be let in. It comes last so that the slow verification runs first
      // in both cases.
      return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0 && hash.has_value();
    });
    if (g.status == 429)
      return refused(429, "too many failed sign-ins: try again in " + std::to_string(g.retry_after) + " s", g.retry_after);
    if (g.status == 503) return refused(503, "the server is busy signing in others: try again in a moment", g.retry_after);
    if (!g.ok) return refused(401, "wrong user name or password");
    std::lock_guard<std::mutex> lock(cache_mutex_);
    // Bounds the memory. Dropping the whole set costs only one more slow verification for each
    // pair still in use.
    if (checked_.size() >= 4096) checked_.clear();
    checked_.insert(seen);
  }
  AuthResult r = signed_in(name);
  // A hash exists here: a remembered pair requires one, and so does a successful verification.
  const std::string key = session_key(*hash);
  // The MAC starts empty since signed_part() leaves it out; it is computed over the other three
  // parts and then appended.
  SessionCookie c{name, std::to_string(time(nullptr)), random_hex(16), ""};
  c.mac = mac_hex(c.signed_part(), key);
  r.session = c.signed_part() + ":" + c.mac;
  r.csrf_key = key;
  r.csrf_seed = c.nonce;
  return r;
}

void Authenticator::sign_out(std::string_view session) {
  std::optional<SessionCookie> c = parse_session(session);
  if (!c) return;
  const std::optional<std::string> hash = hash_of(c->name);
  // Only a cookie with a valid MAC is recorded, so made-up cookies cannot fill signed_out_.
  if (!hash || !equal_secret(mac_hex(c->signed_part(), session_key(*hash)), c->mac)) return;
  const auto now = std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lock(cache_mutex_);
  // Entries past their time are dropped first, since check() refuses those cookies by age anyway.
  // A cookie issued at 1000 is kept until 1000 + 43200 = 44200.
  for (auto it = signed_out_.begin(); it != signed_out_.end();) it = it->second < now ? signed_out_.erase(it) : std::next(it);
  signed_out_[c->mac] = std::chrono::system_clock::from_time_t(std::stol(c->issued)) + kSessionLifetime;
}

AuthResult Authenticator::check(std::string_view peer, const std::string* authorization, const std::string* header) {
  Credentials c;
  c.peer = peer;
  c.authorization = authorization;
  c.proxy_user = header;
  c.proxy_user_count = header ? 1 : 0;
  return check(c);
}

AuthResult Authenticator::check(const Credentials& in) {
  switch (mode_) {
    case AuthMode::kLocal:
      if (!is_loopback(in.peer)) return refused(403, "this server answers only on this machine");
      return signed_in(local_user_);
    case AuthMode::kHeader:
      // The peer is tested before the header is read, because a client connecting directly could
      // write that header itself.
      if (!is_loopback(in.peer)) return refused(403, "the user is named only by the reverse proxy on this machine");
      if (in.proxy_user_count > 1) return refused(400, "the reverse proxy named the user more than once");
      if (in.proxy_user == nullptr || in.proxy_user->empty()) return refused(401, "no user named by the reverse proxy");
      if (!valid_user_name(*in.proxy_user)) return refused(403, "the user name given by the reverse proxy is not allowed");
      return signed_in(*in.proxy_user);
    case AuthMode::kBasic: {
      // The key comes from the hash as it is now, so a changed password or a removed user makes
      // the cookie fail here. A cookie that fails is not an error: control falls through to HTTP
      // Basic.
      if (!in.session.empty()) {
        std::optional<SessionCookie> c = parse_session(in.session);
        const std::optional<std::string> hash = c ? hash_of(c->name) : std::nullopt;
        if (hash) {
          const std::string key = session_key(*hash);
          const long issued = std::stol(c->issued), now = static_cast<long>(time(nullptr));
          bool ended;
          {
            std::lock_guard<std::mutex> lock(cache_mutex_);
            ended = signed_out_.count(c->mac) > 0;
          }
          // The 60 seconds allow for a clock set back a little since the sign-in. With now =
          // 50000, issue times from 6801 to 50060 are accepted.
          if (!ended && equal_secret(mac_hex(c->signed_part(), key), c->mac) && issued <= now + 60 &&
              now - issued < std::chrono::duration_cast<std::chrono::seconds>(kSessionLifetime).count()) {
            AuthResult r = signed_in(c->name);
            r.session = std::string(in.session);
            r.csrf_key = key;
            r.csrf_seed = c->nonce;
            return r;
          }
        }
        // An ended or forged session: Basic may still sign in.
      }
      // The scheme name is matched without regard to case; 6 is the length of "Basic " with its
      // blank.
      if (in.authorization == nullptr || in.authorization->size() < 6 ||
          strncasecmp(in.authorization->c_str(), "Basic ", 6) != 0)
        return refused(401, "sign-in required");
      std::string_view encoded = std::string_view(*in.authorization).substr(6);
      // Base64 decodes to fewer bytes than it has characters, so this size suffices; length then
      // cuts the buffer to what was decoded.
      std::string decoded(encoded.size(), '\0');
      size_t length = 0;
      if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), encoded.data(),
                            encoded.size(), " ", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return refused(401, "sign-in required");
      decoded.resize(length);
      // Split at the first ':' because a password may contain more: "ann:a:b" is user "ann" with
      // password "a:b".
      size_t colon = decoded.find(':');
      if (colon == std::string::npos) return refused(401, "sign-in required");
      std::string name = decoded.substr(0, colon), password = decoded.substr(colon + 1);
      sodium_memzero(decoded.data(), decoded.size());
      AuthResult r = sign_in(in.peer, name, password);
      sodium_memzero(password.data(), password.size());
      // HTTP Basic signs in every request by itself: no session.
      r.session.clear();
      r.csrf_key.clear();
      r.csrf_seed.clear();
      return r;
    }
  }
  // Reached only when mode_ is none of the enumerators; such a value is refused.
  return refused(403, "refused");
}

// Although const, this may write to the request's context: the seed made by a first call is kept
// there, so later calls in the same request give the same token.
std::string Authenticator::csrf_token(const std::string& user) const {
  RequestContext& context = request_context();
  if (context.csrf_seed.empty()) {
    // A browser without a session gets its own seed with this answer (a
    // cookie), so that its tokens are its own and change with it.
    context.csrf_seed = random_hex(16);
    context.new_csrf_seed = context.csrf_seed;
  }
  const std::string key = context.csrf_key.empty() ? run_key() : context.csrf_key;
  return mac_hex("form token\n" + user + "\n" + context.csrf_seed, key);
}

// A request that brought no seed gets a fresh random one inside csrf_token(), so a token it sends
// does not match.
bool Authenticator::csrf_ok(const std::string& user, std::string_view token) const {
  return equal_secret(csrf_token(user), token);
}

bool same_origin(std::string_view origin, std::string_view host) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() && strncasecmp(origin.data(), scheme.data(), scheme.size()) == 0) {
      std::string_view rest = origin.substr(scheme.size());
      return rest.size() == host.size() && strncasecmp(rest.data(), host.data(), host.size()) == 0;
    }
  }
  return false;
}

}  // namespace formstore::web
