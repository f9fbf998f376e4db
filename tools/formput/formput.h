#ifndef FORMSTORE_TOOLS_FORMPUT_H_
#define FORMSTORE_TOOLS_FORMPUT_H_

#include "form/profile.h"
#include "store/save.h"

namespace formstore {

// Options of the update tool, read from every argument from the second on.
struct PutOptions {
  bool overlay = false;  // -O: only non-empty values replace loaded ones
  long base = -1;        // -N<n>: auto-number base; negative: none
  SaveMode mode = SaveMode::kAny;  // -I insert only, -U update only
  int debug = 0;         // -d<n>
};

// Parses the options in argv[2..argc).
PutOptions parse_put_options(int argc, char** argv);

// The update tool: `formput form value-file [option ...]`. Inserts or
// changes one document of the store in the current directory; returns the
// exit status.
int formput_main(int argc, char** argv, const Profile& profile);

}  // namespace formstore

#endif
