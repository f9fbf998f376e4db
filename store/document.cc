#include "store/document.h"

namespace formstore {

void Document::reset(const Form& form) {
  nfields = form.nfields;
  head.assign(static_cast<size_t>(form.nhead), std::string());
  doc.assign(static_cast<size_t>(form.nlines) * form.nfields, std::string());
  ptr.assign(static_cast<size_t>(form.nlines), -1);
  stored_ptr.assign(static_cast<size_t>(form.nlines), -1);
}

void NewValues::reset(const Form& form) {
  nfields = form.nfields;
  head.assign(static_cast<size_t>(form.nhead), std::string());
  doc.assign(static_cast<size_t>(form.nlines) * form.nfields, std::string());
}

}  // namespace formstore
