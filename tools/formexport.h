#ifndef FORMSTORE_TOOLS_FORMEXPORT_H_
#define FORMSTORE_TOOLS_FORMEXPORT_H_

#include "form/profile.h"
#include "tools/transfer.h"

namespace formstore {

// formexport reads every form the other tools read: the largest limits of
// any of them. It keeps a header reference field's key alone (no data
// slice appended), as the update tools do.
//                                        tool          update head lines fields refkey name slice log
inline constexpr Profile kFormexportProfile{"formexport", true, 512, 1024, 300, 30, 1023, 1023, nullptr};

struct ExportOptions {
  TransferFormat format = TransferFormat::kJsonl;
  bool stored_only = false;  // data and reference fields only
  bool labels = false;       // CSV heading from the masks' labels
  Encoding encoding = Encoding::kLatin1;
};

// The export tool: `formexport form [--format csv|jsonl] [--stored-only]
// [--labels] [--encoding ISO-8859-1|UTF-8]`. Writes every document of the
// store in the current directory to standard output; returns the exit
// status.
int formexport_main(int argc, char** argv);

}  // namespace formstore

#endif
