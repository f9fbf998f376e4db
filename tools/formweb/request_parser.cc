/*
 * Boost.Beast calls the on_*_impl hooks as bytes arrive: first the request line, then each header
 * field, then the body in pieces. Each hook checks its limit before storing anything in the
 * Request. On a breach it records a status in refusal_ and sets the error code, which stops the
 * parse. refusal_status() then turns that into the answer, while finish_params() must wait for the
 * complete body.
 */
#include "tools/formweb/request_parser.h"

#include <strings.h>

#include <boost/beast/http/error.hpp>

namespace formstore::web {

namespace http = boost::beast::http;

// Both arguments are kept as references, so they must outlive the parser.
RequestParser::RequestParser(Request& request, const ServerLimits& limits) : request_(request), limits_(limits) {
  header_limit(static_cast<std::uint32_t>(limits.header_bytes));
  body_limit(limits.body_bytes);
  eager(false);  // stop after the header: admit() sees it before the body is read
}

// A status set by a hook wins. Otherwise Beast's own limits decide: when the header limit is hit
// with target_ still empty, the request line never completed, hence 414 rather than 431.
int RequestParser::refusal_status(const boost::beast::error_code& ec) const {
  if (refusal_ != 400) return refusal_;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit) return target_.empty() ? 414 : 431;
  return 400;
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int, error_code& ec) {
  // The 10 covers two spaces and "HTTP/1.1".
  if (method.size() + target.size() + 10 > limits_.request_line) {
    refusal_ = 414;
    ec = http::error::header_limit;
    return;
  }
  request_.method.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  request_.target = target_;
  const size_t question = target_.find('?');
  // Cut at '?' before decoding, so an encoded %3F stays part of the path. '+' is literal here.
  request_.path = percent_decoded(std::string_view(target_).substr(0, question), false);
}

void RequestParser::on_field_impl(http::field, string_view name, string_view value, error_code& ec) {
  // With a limit of 100, the 101st field is refused unstored.
  if (++fields_ > limits_.header_fields) {
    refusal_ = 431;
    ec = http::error::header_limit;
    return;
  }
  request_.headers.emplace(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code&) {}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) {
  if (length && *length > limits_.body_bytes) {
    refusal_ = 413;
    ec = http::error::body_limit;
    return;
  }
  if (length) request_.body.reserve(static_cast<size_t>(*length));
}

size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  // A chunked body announces no total length, so the sum is checked for each piece.
  if (request_.body.size() + body.size() > limits_.body_bytes) {
    refusal_ = 413;
    ec = http::error::body_limit;
    return 0;
  }
  request_.body.append(body.data(), body.size());
  return body.size();
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

void RequestParser::finish_params() {
  const size_t question = target_.find('?');
  // Query fields go in before body fields; a name in both keeps both values.
  if (question != std::string::npos) decode_fields(std::string_view(target_).substr(question + 1), request_.params);
  std::string type = request_.get_header_value("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  if (strcasecmp(type.c_str(), "application/x-www-form-urlencoded") == 0) decode_fields(request_.body, request_.params);
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decoded(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A cut-off escape such as "%4" fails the length test and is copied literally.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a '/'.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (text[i] == '+' && plus_is_blank) {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

void decode_fields(std::string_view text, std::multimap<std::string, std::string>& out) {
  size_t start = 0;
  // "a=1&&b" yields a="1" and b="": empty pieces are skipped, and a missing '=' means an empty
  // value.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view field = text.substr(start, end - start);
    if (!field.empty()) {
      const size_t eq = field.find('=');
      // Split first, decode second, so %26 and %3D can occur inside names and values.
      out.emplace(percent_decoded(field.substr(0, eq), true),
                  eq == std::string_view::npos ? std::string() : percent_decoded(field.substr(eq + 1), true));
    }
    start = end + 1;
  }
}

}  // namespace formstore::web
