// Fuzzes the query tool's selector arguments: every NUL-separated piece of
// the input is one command-line argument.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "fuzz/fuzz_support.h"
#include "tools/formlist/formlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using formstore::fuzz::check;
  std::string_view text = formstore::fuzz::as_view(data, size);
  try {
    // The piece after the last NUL is parsed too, even when empty: "a\0" gives "a" and "", and an
    // empty input gives one empty argument. The first refusal ends the whole run.
    for (;;) {
      size_t z = text.find('\0');
      const std::string arg(text.substr(0, z));
      formstore::Selector s = formstore::parse_selector(arg.c_str());
      check(s.field >= -9 && s.field <= 99, "selector field number beyond two characters");
      // For an empty argument c_str()[0] is the terminator, so area must be 0.
      check(s.area == static_cast<unsigned char>(arg.c_str()[0]), "selector area is not the first character");
      if (z == std::string_view::npos) break;
      text.remove_prefix(z + 1);
    }
  } catch (const formstore::Failure&) {
  }
  return 0;
}
