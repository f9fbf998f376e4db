#ifndef FORMSTORE_TOOLS_FORMIMPORT_H_
#define FORMSTORE_TOOLS_FORMIMPORT_H_

#include <string>

#include "form/profile.h"

namespace formstore {

// formimport writes the stores formput writes: formput's limits.
//                                        tool          update head lines fields refkey name slice log variable
inline constexpr Profile kFormimportProfile{"formimport", true, 300, 300, 300, 30, 1023, 1023, "REMOTE_USER"};

// The import tool: `formimport form file [--format jsonl|csv] [-N base]
// [-I|-U|-O] [--encoding ISO-8859-1|UTF-8]`. Saves every document of the
// file into the store in the current directory in one save transaction;
// returns the exit status.
int formimport_main(int argc, char** argv);

}  // namespace formstore

#endif
