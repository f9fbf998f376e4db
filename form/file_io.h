#ifndef FORMSTORE_FORM_FILE_IO_H_
#define FORMSTORE_FORM_FILE_IO_H_

// Positioned reads and writes of whole byte ranges, retried after
// interruptions and short transfers. `name` names the file in the message of
// the Failure (status 74) thrown on an error.

#include <string>
#include <string_view>

#include <sys/types.h>

namespace formstore {

// Reads up to `n` bytes at `offset` into `dst`, stopping early only at the
// end of the file; returns the bytes read.
size_t read_at(int fd, char* dst, size_t n, off_t offset, const std::string& name);

// Reads the whole file at `path` into `out`. Returns false (errno set,
// `out` unchanged) when the file cannot be opened; a read error throws the
// Failure, naming the file as `name`.
bool read_file(const std::string& path, std::string& out, const std::string& name);

// Writes all of `data` at `offset`.
void write_at(int fd, std::string_view data, off_t offset, const std::string& name);

}  // namespace formstore

#endif
