/*
 * Keeps one context for each thread and formats cookies; a context outlives its request, so the
 * next one on that thread must set it anew.
 */
#include "tools/formweb/request_context.h"

namespace formstore::web {

RequestContext& request_context() {
  thread_local RequestContext context;
  return context;
}

std::string cookie_header(const std::string& name, const std::string& value, long max_age, bool secure) {
  std::string out = name + "=" + value + "; Path=/; HttpOnly; SameSite=Lax";
  if (max_age >= 0) out += "; Max-Age=" + std::to_string(max_age);
  if (secure) out += "; Secure";
  return out;
}

}  // namespace formstore::web
