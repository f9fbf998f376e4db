#ifndef FORMSTORE_TOOLS_FORMEDIT_H_
#define FORMSTORE_TOOLS_FORMEDIT_H_

namespace formstore {

// formedit FORM [KEY]: edits the documents of the store in the current
// directory on the terminal (see docs/formedit.md).
// formedit --write-description: writes the built-in ANSI description as the
// description of the terminal on standard input.
// Returns the exit status; failures throw Failure.
int formedit_main(int argc, char** argv);

}  // namespace formstore

#endif
