/*
 * Turns text into pieces that can stand in markup or in a URL path, and builds the frame around
 * each page. Callers escape their own text while composing a body; html_page() then escapes the
 * title and user but inserts the body as it is.
 */
#include "tools/formweb/html.h"

#include <cstdio>

#include "tools/formweb/sign_in_page.h"

namespace formstore::web {

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // The cast matters where char is signed: UTF-8 bytes from 128 up would be negative and be
        // taken for control characters. A newline becomes &#10;, and the longest result, &#127;,
        // fits the buffer with its terminator.
        if (static_cast<unsigned char>(c) < 32 || c == 127) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "&#%d;", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string url_segment(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Unsigned, so that the shift below gives an index from 0 to 15. A slash becomes %2F, and é,
    // two bytes in UTF-8, becomes %C3%A9.
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string html_page(std::string_view title, std::string_view body, std::string_view user) {
  std::string out;
  out.reserve(body.size() + 1024);
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<meta name=\"color-scheme\" content=\"light dark\">"
         "<title>";
  out += escape(title);
  out += " - formweb</title><link rel=\"stylesheet\" href=\"/static/app.css\">"
         "<script src=\"/static/app.js\" defer></script></head>\n<body>"
         "<a class=\"skip\" href=\"#main\">Skip to the content</a>"
         "<header><a class=\"home\" href=\"/\">formweb</a><span class=\"user\">";
  out += escape(user);
  out += "</span>" + sign_out_control() + "</header>\n<main id=\"main\">";
  // Inserted without escaping, so every text within it must have been escaped by the caller.
  out += body;
  out += "</main><div id=\"announce\" class=\"visually-hidden\" aria-live=\"assertive\"></div></body></html>\n";
  return out;
}

}  // namespace formstore::web
