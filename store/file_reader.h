#ifndef FORMSTORE_STORE_FILE_READER_H_
#define FORMSTORE_STORE_FILE_READER_H_

#include <string>
#include <vector>

namespace formstore {

// A positioned, block-buffered reader of one store file. Records are read
// with the rules of the text formats: a field is read like fgets() reads
// (at most its width, stopping after a line end) and a line pointer like
// fscanf("%6ld") reads. Read errors throw Failure (status 74).
class FileReader {
 public:
  // `fd` stays owned by the caller. `name` is used in messages.
  FileReader(int fd, std::string name, size_t block_size);

  // Moves the read position to byte `offset` of the file.
  void seek(long offset);
  // Current read position.
  long tell() const { return buf_off_ + static_cast<long>(pos_); }
  // Next byte (0..255), or -1 at the end of the file.
  int get();

  // Reads at most `width` bytes, stopping after a line end. When nothing
  // could be read (end of file) returns false and leaves `out` alone;
  // otherwise `out` is what was read, up to its first zero byte. A width of
  // 0 reads nothing and empties `out`.
  bool read_field(int width, std::string& out);

  // Reads a number the way "%6ld" does: white space skipped, then at most six
  // characters of an optional sign and digits. Returns false when no number
  // can be read.
  bool read_pointer(long& value);

  // Drops the buffered bytes, so that the next read sees the file as it is.
  void invalidate() { buf_off_ = tell(); len_ = pos_ = 0; }

 private:
  bool fill();

  int fd_;
  std::string name_;
  std::vector<char> buf_;
  long buf_off_ = 0;  // file offset of buf_[0]
  size_t len_ = 0;    // valid bytes in buf_
  size_t pos_ = 0;    // read position in buf_
};

}  // namespace formstore

#endif
