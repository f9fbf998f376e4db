#ifndef FORMSTORE_TOOLS_WEB_GUARDED_H_
#define FORMSTORE_TOOLS_WEB_GUARDED_H_

#include "tools/formweb/http.h"

#include <exception>
#include <string>

#include "base/failure.h"
#include "tools/formweb/app.h"

namespace formstore::web {

// A route handler that answers what its body throws instead of dropping the
// connection: a Failure of the store with its HTTP status, anything else
// (a malformed request body) with 400. `answer(res, status, message)`
// writes the reply.
template <typename Body, typename Answer>
Handler guarded(Body body, Answer answer) {
  return [body, answer](const Request& req, Response& res) {
    try {
      body(req, res);
    } catch (const Failure& failure) {
      answer(res, http_status_of_failure(failure.status), failure.message);
    } catch (const std::exception& e) {
      answer(res, 400, std::string("malformed request: ") + e.what());
    }
  };
}

}  // namespace formstore::web

#endif
