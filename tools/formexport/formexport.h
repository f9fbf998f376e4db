#ifndef FORMSTORE_TOOLS_FORMEXPORT_FORMEXPORT_H_
#define FORMSTORE_TOOLS_FORMEXPORT_FORMEXPORT_H_

#include "document/encoding.h"
#include "document/exchange.h"

namespace formstore {

struct ExportOptions {
  ExchangeFormat format = ExchangeFormat::kJsonl;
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
