#ifndef FORMSTORE_TOOLS_VALUE_FILE_H_
#define FORMSTORE_TOOLS_VALUE_FILE_H_

// The value file of the update tool: one entry per line,
//   H<ff><text>        header field ff gets <text>
//   D<ll><ff><text>    field ff of detail line ll gets <text>
// The numbers are read as "%2d" reads them (white space before each is
// skipped, then at most two characters of sign and digits); the text runs
// from right after them to the line end, which is not part of it (on a last
// line without one, the last character is dropped instead), and ends at a
// zero byte. Characters outside entries are skipped, and so is an "H" or "D"
// not followed by a number. A value keeps at most kMaxValue characters: a
// value slot holds no more, and no field is wider.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "form/form.h"
#include "store/document.h"

namespace formstore {

constexpr size_t kMaxValue = 1023;

// One entry of a value file.
struct ValueEntry {
  bool header = true;
  int line = 0;
  int field = 0;
  std::string value;
};

// Reads a value file piece by piece, in any pieces, holding no more than
// one entry: memory stays bounded whatever the file's size.
class ValueFileParser {
 public:
  explicit ValueFileParser(std::function<void(const ValueEntry&)> sink) : sink_(std::move(sink)) {}
  // Reads the next piece of the file.
  void feed(std::string_view piece);
  // Ends the file: an entry still open is ended as on a last line.
  void finish();

 private:
  enum class State { kScan, kSpace, kSign, kDigits, kValue };
  void start_number();
  void number_done();
  void emit();

  std::function<void(const ValueEntry&)> sink_;
  State state_ = State::kScan;
  ValueEntry entry_;
  int numbers_ = 0;     // numbers read of the entry (1 for H, 2 for D)
  int room_ = 0;        // characters left of the current number
  int number_ = 0;
  bool negative_ = false;
  bool digit_ = false;  // a digit of the current number was read
  size_t length_ = 0;   // characters of the value read, beyond kMaxValue too
  bool ended_ = false;  // a zero byte ended the value
};

// Parses the whole text of a value file.
std::vector<ValueEntry> parse_value_file(std::string_view text);

// Puts `entry` into `values`: ignored when outside the form; a later entry
// for the same field replaces an earlier one.
void apply_entry(const Form& form, const ValueEntry& entry, NewValues& values);

// The new values of a parsed file: empty where the value file names nothing.
NewValues apply_entries(const Form& form, const std::vector<ValueEntry>& entries);

// Reads the value file at `path` into `values` (sized for `form`), block by
// block. Throws Failure 66 when it cannot be opened, 74 on a read error.
void read_values(const std::string& path, const Form& form, NewValues& values);

}  // namespace formstore

#endif
