#ifndef FORMSTORE_TOOLS_FORMIMPORT_FORMIMPORT_H_
#define FORMSTORE_TOOLS_FORMIMPORT_FORMIMPORT_H_

#include <string>


namespace formstore {

// The import tool: `formimport form file [--format jsonl|csv] [-N base]
// [-I|-U|-O] [--encoding ISO-8859-1|UTF-8]`. Saves every document of the
// file into the store in the current directory in one save transaction;
// returns the exit status.
int formimport_main(int argc, char** argv);

}  // namespace formstore

#endif
