#ifndef FORMSTORE_STORE_KEYS_FILE_H_
#define FORMSTORE_STORE_KEYS_FILE_H_

// The key file H: the keys of the documents back to back, each exactly
// key-width bytes, in header record order. It is a shortcut for reading the
// keys out of HEAD, and may hold fewer keys than there are documents; it is
// kept a prefix of the keys in record order (a key is only ever written at
// its own record's position).

#include <string>

namespace formstore {

// Opens H in the directory `dir` for reading and writing; -1 when it cannot.
int open_keys_file(const std::string& dir = ".");

// Reads at most `max_keys` keys of `width` bytes from the start of H into
// `keys`, which holds max_keys * width bytes, key k at k * width (a last,
// shorter piece counts as a key and is padded with zero bytes). Returns the
// number of keys read. Throws Failure 74 on an error.
long read_keys(int fd, int width, long max_keys, char* keys);

// Writes `key` (padded or cut to `width`) as the key of record `r`, when H
// already holds the keys of all records before r. Returns whether it was
// written. Throws Failure 74 on an error.
bool write_key(int fd, long r, int width, const std::string& key);

}  // namespace formstore

#endif
