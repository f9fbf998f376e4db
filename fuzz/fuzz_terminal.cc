// Fuzzes the terminal description loader and what uses the description: the
// input is a terminal description file, then (after a separator line) the
// bytes typed at the keyboard. The description is loaded from a scratch
// file, the screen operations run with it (output to /dev/null) and the key
// reader decodes every typed byte with its key sequences.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "fuzz/fuzz_support.h"
#include "tcp/tcp.h"

namespace {

using formstore::fuzz::check;

struct Paths {
  std::string description;
  std::string keys;
};

const Paths& setup() {
  static const Paths paths = [] {
    check(std::freopen("/dev/null", "w", stdout) != nullptr, "cannot send stdout to /dev/null");
    const std::string& dir = formstore::fuzz::scratch_dir();
    return Paths{dir + "/description", dir + "/keys"};
  }();
  return paths;
}

void reset_terminal() {
  std::memset(formstore::tc, 0, sizeof formstore::tc);
  formstore::TICS = formstore::start = formstore::cmpar = formstore::ddoc = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Paths& paths = setup();
  std::vector<std::string_view> parts = formstore::fuzz::split(formstore::fuzz::as_view(data, size), 2);
  reset_terminal();
  formstore::fuzz::write_file(paths.description, parts[0]);
  formstore::fuzz::write_file(paths.keys, parts[1]);
  check(std::freopen(paths.keys.c_str(), "rb", stdin) != nullptr, "cannot read the keys");
  try {
    check(formstore::load_description(paths.description), "the description file does not load");
    for (int i = 0; i < formstore::kEntries; ++i)
      check(strnlen(formstore::tc[i], formstore::kEntrySize) < formstore::kEntrySize, "entry not terminated");

    formstore::pos(0, 0);
    formstore::pos(23, 79);
    formstore::mens("REGISTRO DUPLICADO", 5);
    formstore::coment("\aERROR EN CAMPO FECHA  -  NO ACEPTA DIA");
    formstore::box(2, 3, 6, 40);

    // Every call consumes at least one byte until the end of the input.
    for (size_t n = 0; n <= parts[1].size(); ++n) {
      int k = formstore::getin1();
      if (k == -1 && std::feof(stdin)) break;
    }
    check(std::getc(stdin) == EOF, "typed bytes left unread");
  } catch (const formstore::Failure&) {
  }
  std::fflush(stdout);
  return 0;
}
