#ifndef FORMSTORE_TOOLS_VALUE_FILE_H_
#define FORMSTORE_TOOLS_VALUE_FILE_H_

#include <string>
#include <string_view>
#include <vector>

#include "form/form.h"

namespace formstore {

// One entry of a value file: "H" + field number, or "D" + line number +
// field number (each read as "%2d" reads it), then the new value: the rest
// of the line without its line end.
struct ValueEntry {
  bool header = true;
  int line = 0;
  int field = 0;
  std::string value;
};

// Parses the text of a value file. Every character outside an entry is
// skipped; an "H" or "D" not followed by a number starts no entry.
std::vector<ValueEntry> parse_value_file(std::string_view text);

// The new values of one document, sized for a form: empty where the value
// file names nothing. Entries outside the form are ignored; a later entry
// for the same field wins.
struct NewValues {
  std::vector<std::string> head;
  std::vector<std::string> doc;
  int nfields = 0;
  const std::string& line(int q, int j) const { return doc[static_cast<size_t>(q) * nfields + j]; }
};
NewValues apply_entries(const Form& form, const std::vector<ValueEntry>& entries);

}  // namespace formstore

#endif
