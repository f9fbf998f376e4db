/*
 * Turns the text of a value file into entries and puts those that fit a form into its new values.
 * The parser is a state machine: it looks for an H or D, reads one or two numbers, then collects
 * text up to the line end and hands the entry to the sink. What it needs between pieces stays in
 * its members, so finish() must follow the last feed() or an entry still open is lost.
 * read_values() feeds it a file block by block, parse_value_file() a whole text at once.
 */
#include "tools/formput/value_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "base/failure.h"
#include "base/file_io.h"
#include "base/text.h"

namespace formstore {

void ValueFileParser::start_number() {
  state_ = State::kSpace;
  number_ = 0;
  negative_ = false;
  digit_ = false;
}

void ValueFileParser::number_done() {
  int n = negative_ ? -number_ : number_;
  if (entry_.header || numbers_ == 1)
    entry_.field = n;
  else
    entry_.line = n;
  if (!entry_.header && numbers_ == 0) {
    numbers_ = 1;
    start_number();
    return;
  }
  state_ = State::kValue;
  entry_.value.clear();
  length_ = 0;
  ended_ = false;
}

void ValueFileParser::emit() {
  sink_(entry_);
  state_ = State::kScan;
}

void ValueFileParser::feed(std::string_view piece) {
  for (size_t i = 0; i < piece.size();) {
    const char c = piece[i];
    switch (state_) {
      case State::kScan:
        ++i;
        if (c == 'H' || c == 'D') {
          entry_ = ValueEntry{};
          entry_.header = c == 'H';
          numbers_ = 0;
          start_number();
        }
        break;
      case State::kSpace:
        if (is_c_space(c)) {
          ++i;
          break;
        }
        // Sign and digits share these two characters, so -1x gives -1, and 123 gives 12 with the 3
        // left as text.
        room_ = 2;
        state_ = State::kSign;
        [[fallthrough]];
      case State::kSign:
        if (c == '-' || c == '+') {
          negative_ = c == '-';
          --room_;
          ++i;
        }
        state_ = State::kDigits;
        break;
      case State::kDigits:
        if (room_ > 0 && c >= '0' && c <= '9') {
          number_ = number_ * 10 + (c - '0');
          digit_ = true;
          --room_;
          ++i;
          // With both characters used the number is closed at once, without waiting for the next
          // character, which already belongs to the value or to D's second number.
          if (room_ > 0) break;
        }
        // The number ends here. Without a digit the entry is no entry, and
        // this character is looked at again as text outside entries.
        if (!digit_)
          state_ = State::kScan;
        else
          number_done();
        break;
      case State::kValue: {
        size_t nl = piece.find('\n', i);
        size_t end = nl == std::string_view::npos ? piece.size() : nl;
        std::string_view text = piece.substr(i, end - i);
        if (!ended_) {
          size_t z = text.find('\0');
          std::string_view kept = z == std::string_view::npos ? text : text.substr(0, z);
          // One character more than a value keeps: the last one of a file
          // without a final line end is dropped.
          size_t room = kMaxValue + 1 > entry_.value.size() ? kMaxValue + 1 - entry_.value.size() : 0;
          entry_.value.append(kept.substr(0, std::min(room, kept.size())));
          if (z != std::string_view::npos) ended_ = true;
        }
        // Counts text past the limit or a zero byte too, so that finish() can tell whether the
        // file's last character is the last one kept.
        length_ += text.size();
        i = end;
        if (nl != std::string_view::npos) {
          ++i;
          if (entry_.value.size() > kMaxValue) entry_.value.resize(kMaxValue);
          emit();
        }
        break;
      }
    }
  }
}

void ValueFileParser::finish() {
  switch (state_) {
    case State::kScan:
    case State::kSpace:
    case State::kSign:
      break;
    case State::kDigits:
      if (digit_) {
        number_done();
        // H1 gets here with its value open; after D1 number_done() is waiting for the field, so
        // nothing is emitted.
        if (state_ == State::kValue) emit();  // an entry without text
      }
      break;
    case State::kValue:
      // The last character of a file without a final line end is dropped:
      // it was kept when the value is no longer than that.
      if (length_ > 0 && !ended_ && length_ == entry_.value.size()) entry_.value.pop_back();
      if (entry_.value.size() > kMaxValue) entry_.value.resize(kMaxValue);
      emit();
      break;
  }
  state_ = State::kScan;
}

std::vector<ValueEntry> parse_value_file(std::string_view text) {
  std::vector<ValueEntry> entries;
  ValueFileParser parser([&entries](const ValueEntry& e) { entries.push_back(e); });
  parser.feed(text);
  parser.finish();
  return entries;
}

void apply_entry(const Form& form, const ValueEntry& e, NewValues& values) {
  // A sign makes negative numbers possible, and a negative field must be turned away before the
  // cast to an index.
  if (e.field < 0) return;
  if (e.header) {
    if (e.field < form.nhead) values.head[static_cast<size_t>(e.field)] = e.value;
  } else if (e.line >= 0 && e.line < form.nlines && e.field < form.nfields) {
    values.line(e.line, e.field) = e.value;
  }
}

NewValues apply_entries(const Form& form, const std::vector<ValueEntry>& entries) {
  NewValues v;
  v.reset(form);
  for (const ValueEntry& e : entries) apply_entry(form, e, v);
  return v;
}

// Entries are applied as they are completed, so a read that fails midway leaves the earlier ones
// in values.
void read_values(const std::string& path, const Form& form, NewValues& values) {
  values.reset(form);
  Fd fd = open_file(path, O_RDONLY);
  if (!fd.valid()) fail(kExitNoInput, "cannot open value file " + path + ": " + std::strerror(errno));
  ValueFileParser parser([&](const ValueEntry& e) { apply_entry(form, e, values); });
  std::string block(1 << 16, '\0');
  for (off_t at = 0;;) {
    size_t got = read_some(fd.get(), block.data(), block.size(), at, "value file " + path);
    if (got == 0) break;
    parser.feed(std::string_view(block.data(), got));
    at += static_cast<off_t>(got);
  }
  parser.finish();
}

}  // namespace formstore
