// Fuzzes the update tool's inputs from its caller: the value file, applied to
// the example form, and the options, taken from the same input split at NUL
// bytes into arguments.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "form/form.h"
#include "fuzz/fuzz_support.h"
#include "tools/formput/formput.h"
#include "form/profile.h"
#include "tools/formput/value_file.h"

namespace {

using formstore::fuzz::check;

// The form is parsed on the first call and kept in the static, so later inputs in the same process
// reuse it.
const formstore::Form& example_form() {
  static const formstore::Form form = formstore::fuzz::fixed([] {
    std::string text = formstore::fuzz::read_file(formstore::fuzz::example_file("invoice"));
    return formstore::parse_form(text, formstore::kFormputProfile);
  });
  return form;
}

void fuzz_value_file(std::string_view text) {
  const formstore::Form& form = example_form();
  std::vector<formstore::ValueEntry> entries = formstore::parse_value_file(text);
  for (const formstore::ValueEntry& e : entries) {
    check(e.value.find('\n') == std::string::npos, "a value holds a line end");
    check(e.value.find('\0') == std::string::npos, "a value holds a NUL");
    // The bound is strict, so an empty text must give no entries at all.
    check(e.value.size() < text.size(), "a value longer than its file");
  }
  // The same file read in pieces, cut where its own bytes say, gives the
  // same entries: the update tool reads value files block by block.
  std::vector<formstore::ValueEntry> pieces;
  formstore::ValueFileParser parser([&pieces](const formstore::ValueEntry& e) { pieces.push_back(e); });
  for (size_t at = 0; at < text.size();) {
    // Pieces are 1 to 17 bytes long: an 'A' (65) at the cut gives 1 + 65 % 17 = 15. Without the
    // cast, a byte over 127 could be negative where char is signed, and a length of 0 would keep
    // the loop from ending.
    size_t n = 1 + static_cast<unsigned char>(text[at]) % 17;
    parser.feed(text.substr(at, n));
    at += n;
  }
  parser.finish();
  check(pieces.size() == entries.size(), "pieces give another number of entries");
  for (size_t i = 0; i < entries.size() && i < pieces.size(); ++i)
    check(pieces[i].header == entries[i].header && pieces[i].line == entries[i].line &&
              pieces[i].field == entries[i].field && pieces[i].value == entries[i].value,
          "pieces give another entry");
  for (const formstore::ValueEntry& e : entries) check(e.value.size() <= formstore::kMaxValue, "a value too long");
  formstore::NewValues values = formstore::apply_entries(form, entries);
  check(values.head.size() == static_cast<size_t>(form.nhead), "header values not sized for the form");
  // The line values lie in one flat array; 10 lines of 4 fields need 40. The cast comes first so
  // that the product is taken in size_t.
  check(values.doc.size() == static_cast<size_t>(form.nlines) * form.nfields, "line values not sized for the form");
}

// The first three arguments are fixed and the input supplies the rest. Two NULs in a row give an
// empty argument, while a NUL at the very end adds none.
void fuzz_options(std::string_view text) {
  std::vector<std::string> args = {"formput", "invoice", "values"};
  while (!text.empty()) {
    size_t z = text.find('\0');
    args.emplace_back(text.substr(0, z));
    // Without a NUL the rest is one argument and is removed whole; npos + 1 would wrap to 0 and
    // the loop would not end.
    text.remove_prefix(z == std::string_view::npos ? text.size() : z + 1);
  }
  std::vector<char*> argv;
  // Pointers are taken only once args is complete, since growing the vector may move its strings
  // and their characters.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  formstore::parse_put_options(static_cast<int>(args.size()), argv.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = formstore::fuzz::as_view(data, size);
  // One try covers both steps, so a Failure from the value file skips the options for that input.
  try {
    fuzz_value_file(text);
    fuzz_options(text);
  } catch (const formstore::Failure&) {
  }
  return 0;
}
