#ifndef FORMSTORE_STORE_KEYS_FILE_H_
#define FORMSTORE_STORE_KEYS_FILE_H_

// The key file H: the keys of the documents back to back, each exactly
// key-width bytes, in header record order. It is a shortcut for reading the
// keys out of HEAD, and may hold fewer keys than there are documents; it is
// kept a prefix of the keys in record order (a key is only ever written at
// its own record's position).

#include <string>
#include <string_view>

namespace formstore {

// Opens H in the directory `dir` for reading and writing; -1 when it cannot.
int open_keys_file(const std::string& dir = ".");

// The outcome of find_key().
struct KeySearch {
  long found = -1;     // number of the first key equal to the one searched, or -1
  long keys_read = 0;  // keys read: up to the found key, else all those searched
};

// Searches the first `max_keys` keys of `width` bytes of H, from its start,
// for the first `width` bytes of `key` (a last, shorter piece of H counts as
// a key padded with zero bytes), reading H in blocks of fixed size. Throws
// Failure 74 on an error.
KeySearch find_key(int fd, int width, long max_keys, std::string_view key);

}  // namespace formstore

#endif
