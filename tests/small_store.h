// An empty store of a small form in a test directory, for tests of the
// save path.
#pragma once

#include "form/form.h"
#include "form/profile.h"
#include "tests/testsupport.h"

namespace formstore::test {

// Form "f": header 0 the key (4), 1 data (6); three lines of two data
// fields (4 and 5).
inline constexpr const char* kSmallForm =
    "2 3 2 0\n1 1 4 0\n1 6 6 0\n2 1 4 0\n2 6 5 0\n3 1 4 0\n3 6 5 0\n4 1 4 0\n4 6 5 0\n";

// Writes the empty store files (INFO, HEAD, DOC, H) and user/ in `dir`;
// returns the form.
inline Form make_small_store(const TempDir& dir) {
  Form form = parse_form(kSmallForm, kFormputProfile);
  form.name = "f";
  dir.write("INFO", "    0      0");
  dir.write("HEAD", "");
  dir.write("DOC", "");
  dir.write("H", "");
  dir.write("user/.keep", "");
  return form;
}

}  // namespace formstore::test
