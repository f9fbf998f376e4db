#include "store/keys_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "base/file_io.h"

namespace formstore {

int open_keys_file(const std::string& dir) { return open_file(path_in(dir, "H"), O_RDWR).release(); }

KeySearch find_key(int fd, int width, long max_keys, std::string_view key) {
  KeySearch result;
  if (width <= 0 || max_keys <= 0) return result;
  const size_t w = static_cast<size_t>(width);
  std::string wanted(key.substr(0, w));
  wanted.resize(w, '\0');
  constexpr size_t kBlockBytes = 64 * 1024;
  const size_t per_block = std::max<size_t>(1, kBlockBytes / w);
  std::string block(per_block * w, '\0');
  while (result.keys_read < max_keys) {
    const long k = result.keys_read;
    const size_t want = std::min<size_t>(per_block, static_cast<size_t>(max_keys - k));
    const size_t got = read_at(fd, block.data(), want * w, static_cast<off_t>(static_cast<size_t>(k) * w), "H");
    const size_t count = (got + w - 1) / w;
    std::memset(block.data() + got, 0, count * w - got);
    for (size_t i = 0; i < count; ++i) {
      if (std::memcmp(block.data() + i * w, wanted.data(), w) == 0) {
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
