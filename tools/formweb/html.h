#ifndef FORMSTORE_TOOLS_WEB_HTML_H_
#define FORMSTORE_TOOLS_WEB_HTML_H_

// Building HTML from text that may hold anything. Every text that reaches a
// page goes through escape(): stores hold any bytes, markup and control
// characters included.

#include <string>
#include <string_view>

namespace formstore::web {

// `text` (valid UTF-8) escaped for element content and for quoted
// attribute values: & < > " ' as entities, control characters (below 32,
// and 127) as numeric references, so they stay text and stay visible to
// scripts as the characters they are.
std::string escape(std::string_view text);

// A URL path segment for `text` (UTF-8): everything but unreserved
// characters percent-encoded.
std::string url_segment(std::string_view text);

// The whole page: `title` (text) and `body` (HTML) in the common frame.
std::string html_page(std::string_view title, std::string_view body, std::string_view user);

}  // namespace formstore::web

#endif
