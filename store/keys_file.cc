#include "store/keys_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/file_io.h"

namespace formstore {

int open_keys_file(const std::string& dir) { return open_file(path_in(dir, "H"), O_RDWR).release(); }

KeySearch find_key(int fd, int width, long max_keys, std::string_view key) {
  KeySearch result;
  if (width <= 0 || max_keys <= 0) return result;
  const size_t w = static_cast<size_t>(width);
  std::string wanted(key.substr(0, w));
  wanted.resize(w, '\0');
  // Blocks of 16 KiB: 64 KiB took 12 more pages of memory, each a page
  // fault of about 10 µs here, for a search that reads H once (with the
  // unzeroed buffers of FileReader, an insertion took 145 page faults
  // instead of 165).
  constexpr size_t kBlockBytes = 16 * 1024;
  const size_t per_block = std::max<size_t>(1, kBlockBytes / w);
  // Each key is first compared by its first eight bytes (fewer, masked, for
  // a shorter key) in one load, and only a key that passes by memcmp: an
  // insertion into a store of 99999 six-byte keys ran 3.4 million
  // instructions in this search with a memcmp call per key, 0.9 million
  // this way, and the whole insertion 1.6 instead of 4.1 million
  // (callgrind). The block has eight spare bytes so that the load of its
  // last key stays in it.
  const size_t prefix = std::min<size_t>(w, 8);
  const uint64_t mask = prefix == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * prefix)) - 1;
  uint64_t wanted_prefix = 0;
  std::memcpy(&wanted_prefix, wanted.data(), prefix);
  std::unique_ptr<char[]> block_bytes(new char[per_block * w + 8]());
  char* const block = block_bytes.get();
  while (result.keys_read < max_keys) {
    const long k = result.keys_read;
    const size_t want = std::min<size_t>(per_block, static_cast<size_t>(max_keys - k));
    const size_t got = read_at(fd, block, want * w, static_cast<off_t>(static_cast<size_t>(k) * w), "H");
    const size_t count = (got + w - 1) / w;
    std::memset(block + got, 0, count * w - got);
    for (size_t i = 0; i < count; ++i) {
      uint64_t first;
      std::memcpy(&first, block + i * w, 8);
      if (((first ^ wanted_prefix) & mask) != 0) continue;
      if (std::memcmp(block + i * w, wanted.data(), w) == 0) {
        result.found = k + static_cast<long>(i);
        result.keys_read = result.found + 1;
        return result;
      }
    }
    result.keys_read = k + static_cast<long>(count);
    if (got < want * w) break;  // the end of H
  }
  return result;
}

}  // namespace formstore
