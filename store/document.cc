#include "store/document.h"

namespace formstore {

namespace {

// Makes `slots` n empty values. Slots already there are emptied in place,
// keeping what each has allocated: a reader or an import resets one
// document per record, and building the slots anew each time cost an
// import of 20000 documents 50 million instructions.
void empty_values(std::vector<std::string>& slots, size_t n) {
  if (slots.size() != n) {
    slots.assign(n, std::string());
    return;
  }
  for (std::string& v : slots) v.clear();
}

}  // namespace

void Document::reset(const Form& form) {
  nfields = form.nfields;
  empty_values(head, static_cast<size_t>(form.nhead));
  empty_values(doc, static_cast<size_t>(form.nlines) * static_cast<size_t>(form.nfields));
  ptr.assign(static_cast<size_t>(form.nlines), -1);
  stored_ptr.assign(static_cast<size_t>(form.nlines), -1);
}

void NewValues::reset(const Form& form) {
  nfields = form.nfields;
  empty_values(head, static_cast<size_t>(form.nhead));
  empty_values(doc, static_cast<size_t>(form.nlines) * static_cast<size_t>(form.nfields));
}

}  // namespace formstore
