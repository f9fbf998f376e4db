#ifndef FORMSTORE_BASE_TWO_READERS_H_
#define FORMSTORE_BASE_TWO_READERS_H_

// Reading a long run of items (the documents of a store) on two threads at
// once, with the output in the order of the items.
//
// The items [0, count) go in chunks of `chunk`; each thread takes the next
// chunk as it finishes one (the two cores of a machine need not be equally
// fast: on the machine of the benchmarks one listed the full-size store in
// 0.41 s of CPU, the other in 0.68 s) and writes it into a buffer of its
// own. The buffers are written to `out` in the order of the chunks by
// whichever thread finds the next one done; a thread does not go more than
// four chunks past the one to be written next, so that the memory stays
// bounded. A failure (what `read` throws) stops both threads once their
// chunks end, and the failure of the first chunk that failed is thrown
// again, after the chunks before it were written: what reading the items
// in order on one thread would write and throw.

#include <functional>

#include "base/output.h"

namespace formstore {

// Calls read(reader, from, to, buffer) for every chunk [from, to), with
// reader 0 on the calling thread and 1 on a second one: the two readers
// must not share anything that read() changes.
void read_in_two(long count, long chunk, const std::function<void(int reader, long from, long to, Output& buffer)>& read,
                 Output& out);

}  // namespace formstore

#endif
