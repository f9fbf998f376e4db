#ifndef FORMSTORE_TOOLS_WEB_ENCODING_H_
#define FORMSTORE_TOOLS_WEB_ENCODING_H_

// Store values are bytes; the browser speaks UTF-8. The server converts
// between the two with the store's encoding: ISO-8859-1 (every byte is one
// character, U+0000 to U+00FF) or UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace formstore::web {

enum class Encoding { kLatin1, kUtf8 };

// "ISO-8859-1" (also "latin1") or "UTF-8" (also "utf8"), any case.
std::optional<Encoding> parse_encoding(std::string_view name);
const char* encoding_name(Encoding e);

// Store bytes as valid UTF-8 text. Under UTF-8, bytes that do not form valid
// UTF-8 become U+FFFD each.
std::string to_browser(std::string_view bytes, Encoding e);

// Browser text (UTF-8) as store bytes. Nothing when `text` is not valid
// UTF-8, or holds a character that the encoding cannot represent.
std::optional<std::string> to_store(std::string_view text, Encoding e);

}  // namespace formstore::web

#endif
