#ifndef FORMSTORE_DOCUMENT_LABELS_H_
#define FORMSTORE_DOCUMENT_LABELS_H_

// The labels of the fields, read from the form's masks (see masks.h): the
// words a person sees beside each field, used to name fields in the
// exchange files' headings, in the web's pages and messages, and in the
// terminal editor.
//
// The rule: a field's label is the text left of it on its mask row, back to
// the nearest blank of another field ('_'), a gap of two blanks or the
// row's start, trimmed. A detail field with no such text takes the words of
// the heading row above detail line 0 that stand over it (from its column to
// the next field's). A field with no label either way is named by its id
// ("h03", "d02"). Detail labels are those of line 0's fields. The labels are
// in store bytes.

#include <string>
#include <vector>

#include "form/form.h"

namespace formstore {

// One label per header field, and one per field of a detail line.
std::vector<std::string> header_labels(const Form& form);
std::vector<std::string> detail_labels(const Form& form);

}  // namespace formstore

#endif
