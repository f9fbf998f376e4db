#ifndef FORMSTORE_STORE_RECORD_READER_H_
#define FORMSTORE_STORE_RECORD_READER_H_

#include <string_view>
#include <vector>

namespace formstore {

// Whole records of `reclen` bytes of one file, read in blocks of about
// `block` bytes: the block that holds a record starts at it, so records
// read in ascending order cost one read a block. `fd` stays the caller's;
// `name` names the file in the Failure (status 74) thrown on a read error
// and must outlive the reader.
class RecordReader {
 public:
  // `file_size` is the file's size when the reading begins: the records
  // whole in it can be read.
  RecordReader(int fd, const char* name, long reclen, long file_size, size_t block);

  // Record r, which must be whole in the file. Valid until the next call.
  // Throws Failure 74 when the file has become shorter meanwhile.
  std::string_view record(long r) {
    if (r < first_ || r >= first_ + count_) read_block(r);
    return std::string_view(buf_.data() + (r - first_) * reclen_, static_cast<size_t>(reclen_));
  }

 private:
  // Reads the block that starts at record r.
  void read_block(long r);

  int fd_;
  const char* name_;
  long reclen_, whole_, per_block_;
  std::vector<char> buf_;
  long first_ = 0, count_ = 0;  // the records in buf_
};

}  // namespace formstore

#endif
