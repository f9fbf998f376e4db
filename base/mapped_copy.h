#ifndef FORMSTORE_BASE_MAPPED_COPY_H_
#define FORMSTORE_BASE_MAPPED_COPY_H_

// Copies out of a file mapped into memory that survive the file being cut
// short meanwhile. Touching a page of a mapping past the end of its file
// raises SIGBUS; a process-wide handler, installed once, jumps back out of
// the copy under way, which then reports that it failed (the caller reads
// the bytes with pread instead, which returns what the file still holds). A
// SIGBUS raised anywhere else goes to the action that was in place before
// (by default, the end of the process).

#include <cstddef>

namespace formstore {

// Installs the SIGBUS handler, once per process. False when it cannot be
// installed: then no copy out of a mapping is safe, and none may be made.
bool guard_mapped_copies();

// Copies `n` bytes of a mapped file at `src` to `dst`, once
// guard_mapped_copies() has returned true. Returns false when the copy
// touched a page past the end of the file (it was cut short after it was
// mapped); `dst` then holds an unspecified part of the bytes.
bool copy_from_mapping(char* dst, const char* src, size_t n);

}  // namespace formstore

#endif
