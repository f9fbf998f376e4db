#ifndef FORMSTORE_TOOLS_FORMLIST_H_
#define FORMSTORE_TOOLS_FORMLIST_H_

#include <string>
#include <vector>

#include "form/profile.h"

namespace formstore {

// One output column of the listing, from one command-line argument: the
// area letter ('h'/'H' header, 'd'/'D' detail line, anything else: no
// value), the field number (characters 2 and 3, read as "%2d" reads them)
// and the separator (character 4; 0 for none).
struct Selector {
  int area = 0;
  int field = -1;  // -1: no number could be read
  char separator = 0;
};

// Parses one selector argument.
Selector parse_selector(const char* arg);

// The query tool: `formlist form [selector ...]`. Lists every document of
// the store in the current directory; returns the exit status.
int formlist_main(int argc, char** argv, const Profile& profile);

}  // namespace formstore

#endif
