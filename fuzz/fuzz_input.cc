// Fuzzes the field editor with typed keys. The input is a control part (the
// field width, the extra ending key, flags, then the field's initial text)
// and, after a separator line, the bytes typed. The field is edited once for
// every field type, from the same initial text and the same keys, with a
// terminal description that maps escape sequences to the editing keys.
// The text buffer is exactly as large as the editor may need, so that any
// write past it is caught.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "fuzz/fuzz_support.h"
#include "tcp/tcp.h"

namespace {

using formstore::fuzz::check;

const std::string& setup() {
  static const std::string keys = [] {
    check(std::freopen("/dev/null", "w", stdout) != nullptr, "cannot send stdout to /dev/null");
    return formstore::fuzz::scratch_dir() + "/keys";
  }();
  return keys;
}

void set_entry(int i, const char* value) {
  std::memset(formstore::tc[i], 0, formstore::kEntrySize);
  std::strncpy(formstore::tc[i], value, formstore::kEntrySize - 1);
}

// A description with cursor addressing, a message line and key sequences
// for the editing keys, Escape and two function keys.
void load_fixed_description() {
  std::memset(formstore::tc, 0, sizeof formstore::tc);
  set_entry(1, "\x1b[%d;%dH");
  set_entry(2, "\x1b[7m");
  set_entry(3, "\x1b[0m");
  set_entry(5, "\x17");
  set_entry(6, "\x7f");      // delete left
  set_entry(7, "\x1b[Z");    // code 26
  set_entry(8, "\x1b[B");    // code 10
  set_entry(9, "\x1b[D");    // cursor left
  set_entry(10, "\x1b[C");   // cursor right
  set_entry(11, "\x1b[1~");  // its last byte
  set_entry(21, "\x1b\x1b");  // Escape
  set_entry(22, "\x1bOP");    // 202
  set_entry(23, "\x1bOQ");    // 203
  formstore::TICS = 24;
  formstore::start = 1;
  formstore::cmpar = 0;
}

constexpr int kTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 30, -1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& keys_path = setup();
  std::vector<std::string_view> parts = formstore::fuzz::split(formstore::fuzz::as_view(data, size), 2);
  std::string_view control = parts[0];
  const int width = control.size() > 0 ? static_cast<unsigned char>(control[0]) % 16 : 5;
  const int extra = control.size() > 1 ? static_cast<unsigned char>(control[1]) : 0;
  const int flags = control.size() > 2 ? static_cast<unsigned char>(control[2]) : 0;
  std::string initial(control.size() > 3 ? control.substr(3) : std::string_view());
  initial = initial.substr(0, initial.find('\0'));

  load_fixed_description();
  formstore::ddoc = flags & 1;
  formstore::fuzz::write_file(keys_path, parts[1]);
  check(std::freopen(keys_path.c_str(), "rb", stdin) != nullptr, "cannot read the keys");

  try {
    for (int type : kTypes) {
      std::rewind(stdin);
      size_t room = static_cast<size_t>(width) + 1;
      if (type == 8 || type == 9) room = std::max<size_t>(room, 9);
      room = std::max(room, initial.size() + 1);
      std::unique_ptr<char[]> text(new char[room]);
      std::memset(text.get(), 0, room);
      std::memcpy(text.get(), initial.data(), initial.size());
      formstore::input(3, 10, width, type, text.get(), extra);
      check(strnlen(text.get(), room) < room, "field text not terminated within its buffer");
    }
  } catch (const formstore::Failure&) {
  }
  std::fflush(stdout);
  return 0;
}
