#include "tools/formweb/auth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sodium.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/failure.h"
#include "base/file_io.h"
#include "base/file_system.h"

namespace formstore::web {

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

std::string_view trim_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string to_hex(const unsigned char* p, size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), p, n);
  out.pop_back();
  return out;
}

}  // namespace

std::map<std::string, std::string> read_users(const std::string& path) {
  std::string text;
  if (!read_file(path.c_str(), text, "users file " + path))
    fail(kExitNoInput, "cannot open users file " + path + ": " + std::strerror(errno));
  std::map<std::string, std::string> users;
  size_t start = 0, number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = trim_line_end(std::string_view(text).substr(start, end - start));
    start = end + 1;
    ++number;
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !valid_user_name(line.substr(0, colon)) ||
        line.substr(colon + 1).rfind("$argon2id$", 0) != 0)
      fail(kExitDataError, "users file " + path + ", line " + std::to_string(number) + ": not name:argon2id-hash");
    users[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 1));
  }
  return users;
}

void add_user(const std::string& path, const std::string& name, const std::string& password) {
  if (!valid_user_name(name)) fail(kExitUsage, "a user name is 1 to 64 letters, digits, '.', '_', '-' or '@'");
  if (password.empty()) fail(kExitDataError, "the password is empty");
  if (sodium_init() < 0) fail(kExitSoftware, "libsodium cannot start");
  std::map<std::string, std::string> users;
  if (access(path.c_str(), F_OK) == 0) users = read_users(path);
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    fail(kExitOsError, "not enough memory to hash the password");
  users[name] = hash;
  std::string text;
  for (const auto& [n, h] : users) text += n + ":" + h + "\n";
  const std::string temp = path + ".new";
  Fd fd = open_file(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd.valid()) fail(kExitCantCreate, "cannot create " + temp + ": " + std::strerror(errno));
  bool ok = write_all(fd.get(), text) && file_system().fdatasync(fd.get()) == 0;
  int saved = errno;
  fd = Fd();
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    if (ok) saved = errno;
    unlink(temp.c_str());
    fail(kExitIoError, "cannot write " + path + ": " + std::strerror(saved));
  }
}

Authenticator::Authenticator(AuthMode mode, std::map<std::string, std::string> users, std::string header_name,
                             std::string local_user)
    : mode_(mode), users_(std::move(users)), header_name_(std::move(header_name)), local_user_(std::move(local_user)) {
  randombytes_buf(secret_, sizeof secret_);
}

bool Authenticator::password_ok(const std::string& name, const std::string& password) {
  // The hash is slow on purpose; a pair once verified is remembered (as a
  // keyed hash, never in the clear) for the life of the server.
  std::string material = name + '\0' + password;
  unsigned char mark[32];
  crypto_generichash(mark, sizeof mark, reinterpret_cast<const unsigned char*>(material.data()), material.size(),
                     secret_, sizeof secret_);
  sodium_memzero(material.data(), material.size());
  std::string seen(reinterpret_cast<char*>(mark), sizeof mark);
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    if (checked_.count(seen)) return true;
  }
  auto it = users_.find(name);
  // An unknown name costs the same time as a wrong password.
  static const std::string kDummy = [] {
    char h[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(h, "x", 1, crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
      return std::string();
    return std::string(h);
  }();
  const std::string& hash = it != users_.end() ? it->second : kDummy;
  bool ok = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0 && it != users_.end();
  if (ok) {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    if (checked_.size() >= 4096) checked_.clear();
    checked_.insert(seen);
  }
  return ok;
}

AuthResult Authenticator::check(std::string_view peer, const std::string* authorization, const std::string* header) {
  switch (mode_) {
    case AuthMode::kLocal:
      if (!is_loopback(peer)) return {403, "", "this server answers only on this machine"};
      return {200, local_user_, ""};
    case AuthMode::kHeader:
      if (!is_loopback(peer)) return {403, "", "the user is named only by the reverse proxy on this machine"};
      if (header == nullptr || header->empty()) return {401, "", "no user named by the reverse proxy"};
      if (!valid_user_name(*header)) return {403, "", "the user name given by the reverse proxy is not allowed"};
      return {200, *header, ""};
    case AuthMode::kBasic: {
      if (authorization == nullptr || authorization->size() < 6 || strncasecmp(authorization->c_str(), "Basic ", 6) != 0)
        return {401, "", "sign-in required"};
      std::string_view encoded = std::string_view(*authorization).substr(6);
      std::string decoded(encoded.size(), '\0');
      size_t length = 0;
      if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), encoded.data(),
                            encoded.size(), " ", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return {401, "", "sign-in required"};
      decoded.resize(length);
      size_t colon = decoded.find(':');
      if (colon == std::string::npos) return {401, "", "sign-in required"};
      std::string name = decoded.substr(0, colon), password = decoded.substr(colon + 1);
      sodium_memzero(decoded.data(), decoded.size());
      bool ok = valid_user_name(name) && password_ok(name, password);
      sodium_memzero(password.data(), password.size());
      if (!ok) return {401, "", "wrong user name or password"};
      return {200, name, ""};
    }
  }
  return {403, "", "refused"};
}

std::string Authenticator::csrf_token(const std::string& user) const {
  unsigned char mac[crypto_auth_BYTES];
  crypto_auth(mac, reinterpret_cast<const unsigned char*>(user.data()), user.size(), secret_);
  return to_hex(mac, sizeof mac);
}

bool Authenticator::csrf_ok(const std::string& user, std::string_view token) const {
  std::string expected = csrf_token(user);
  return token.size() == expected.size() && sodium_memcmp(token.data(), expected.data(), expected.size()) == 0;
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
