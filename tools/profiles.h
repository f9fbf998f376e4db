#ifndef FORMSTORE_TOOLS_PROFILES_H_
#define FORMSTORE_TOOLS_PROFILES_H_

#include "form/profile.h"

namespace formstore {

// The build profiles of the three programs.
//                                      tool        update  head lines fields refkey name slice log variable
inline constexpr Profile kFormputProfile{"formput", true, 300, 300, 300, 30, 1023, 1023, "REMOTE_USER"};
inline constexpr Profile kFormputsProfile{"formputs", true, 155, 199, 20, 30, 149, 149, "REMOTE_ADDR"};
inline constexpr Profile kFormlistProfile{"formlist", false, 512, 1024, 20, 25, 149, 149, nullptr};

}  // namespace formstore

#endif
