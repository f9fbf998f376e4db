#ifndef FORMSTORE_TCP_OUTPUT_H_
#define FORMSTORE_TCP_OUTPUT_H_

// Output helpers shared by the operations of the terminal library.

#include <string>
#include <string_view>

namespace formstore {

// Entry `i` of the capability table as it stands (up to its NUL, at most
// its 10 bytes); empty for a number outside 0 to 39.
std::string_view entry(int i);

// Expands `format` like printf would with up to `nargs` int arguments, but
// only for "%%" and for %d %i %u %x %X %o %c with flags (-+ #0), width and
// precision; those conversions take the arguments in order while they last.
// Any other '%' sequence ('%', flags, width, precision and one more
// character) is kept as it stands.
std::string expand_format(std::string_view format, const int* args, int nargs);

// Writes `bytes` to stdout as they stand.
void put(std::string_view bytes);

}  // namespace formstore

#endif
