#ifndef FORMSTORE_TOOLS_FORMWEB_REQUEST_PARSER_H_
#define FORMSTORE_TOOLS_FORMWEB_REQUEST_PARSER_H_

// Reading one HTTP/1.x request into a Request, within ServerLimits: the
// request line, the number and bytes of the header fields, and the body
// (Content-Length or chunked) are bounded, whatever the method. The
// message syntax itself is Boost.Beast's parser; this class only keeps what
// it parses, and refuses what is too large as it arrives.

#include <boost/beast/http/basic_parser.hpp>

#include <string>
#include <string_view>

#include "tools/formweb/http.h"
#include "tools/formweb/limits.h"

namespace formstore::web {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // Parses into `request` (its method, path, headers, params and body).
  RequestParser(Request& request, const ServerLimits& limits);

  // Why the request is refused, once put() failed with `ec`: 400 (not
  // HTTP), 413 (body), 414 (request line) or 431 (header fields).
  int refusal_status(const boost::beast::error_code& ec) const;
  // The request's target as sent (path and query, not decoded).
  const std::string& target() const { return target_; }

  // After the body: the query's fields and, for a form post
  // (application/x-www-form-urlencoded), the body's fields into
  // request.params.
  void finish_params();

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  Request& request_;
  const ServerLimits& limits_;
  std::string target_;
  int fields_ = 0;
  int refusal_ = 400;
};

// `text` with %XX decoded (and '+' as a blank when `plus_is_blank`, as in
// a query or a form body); a malformed escape stays as it is.
std::string percent_decoded(std::string_view text, bool plus_is_blank);

// The fields of a query or a form body, "a=1&b=2", decoded, into `out`.
void decode_fields(std::string_view text, std::multimap<std::string, std::string>& out);

}  // namespace formstore::web

#endif
