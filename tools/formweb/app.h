#ifndef FORMSTORE_TOOLS_WEB_APP_H_
#define FORMSTORE_TOOLS_WEB_APP_H_

// What the routes of the server share: the forms of the store, the
// authenticator, the store's encoding, and the conversions between store
// values and what the browser sends and shows.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/formweb/auth.h"
#include "tools/formweb/host_names.h"
#include "tools/formweb/http.h"
#include "tools/formweb/documents.h"
#include "document/encoding.h"

namespace formstore::web {

struct App {
  Encoding encoding = Encoding::kLatin1;
  std::unique_ptr<Authenticator> auth;
  HostNames host_names;  // what Host and Origin headers must name
  bool tls = false;      // served over TLS: cookies are Secure
  std::mutex store_mutex;  // see documents.h
  std::map<std::string, std::unique_ptr<FormService>, std::less<>> forms;  // by name, from the directory listing

  // The form named `name`, or null. Names come only from this map.
  FormService* form(std::string_view name) const;
};

// The user of the request being served by this thread (set once the
// request is authenticated).
const std::string& current_user();
void set_current_user(std::string user);

// A store value as an editor shows it: a stored field cut to its width with
// trailing blanks removed (as the update tools load data fields), in UTF-8.
std::string input_text(const FieldDesc& d, std::string_view value, Encoding e);

// Sets one posted field of `values` from browser text, or adds the error.
// Derived fields are ignored; names outside the form are errors.
void put_posted(const Form& form, Encoding e, std::string_view name, int line, std::string_view text,
                NewValues& values, std::vector<FieldError>& errors);

void add_api_routes(Router& router, App& app);
void add_page_routes(Router& router, App& app);

// The status text of a failure of the store (Failure) in a request.
int http_status_of_failure(int status);

}  // namespace formstore::web

#endif
