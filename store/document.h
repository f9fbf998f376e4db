#ifndef FORMSTORE_STORE_DOCUMENT_H_
#define FORMSTORE_STORE_DOCUMENT_H_

#include <string>
#include <vector>

#include "form/form.h"

namespace formstore {

// The value slots of the current document: one terminated single-byte value
// (at most 1023 characters) per header field and per detail line and field,
// and the line pointers (-1: no line record, or an absent line).
struct Document {
  std::vector<std::string> head;  // form.nhead slots
  std::vector<std::string> doc;   // form.nlines * form.nfields slots
  std::vector<long> ptr;          // form.nlines pointers
  // The line pointers as the header record holds them (-1 where none could
  // be read), before a load drops damaged and absent lines from `ptr`.
  std::vector<long> stored_ptr;
  int nfields = 0;

  // Sizes the slots for `form`, all values empty and every pointer -1.
  void reset(const Form& form);
  std::string& line(int q, int j) { return doc[static_cast<size_t>(q) * nfields + j]; }
  const std::string& line(int q, int j) const { return doc[static_cast<size_t>(q) * nfields + j]; }
};

// The new values of one document (from a value file, a web form, an import),
// sized for a form: empty where nothing was given.
struct NewValues {
  std::vector<std::string> head;
  std::vector<std::string> doc;
  int nfields = 0;

  // Sizes the values for `form`, all empty.
  void reset(const Form& form);
  std::string& line(int q, int j) { return doc[static_cast<size_t>(q) * nfields + j]; }
  const std::string& line(int q, int j) const { return doc[static_cast<size_t>(q) * nfields + j]; }
};

}  // namespace formstore

#endif
