#ifndef FORMSTORE_DOCUMENT_ENCODING_H_
#define FORMSTORE_DOCUMENT_ENCODING_H_

// The character encoding of the values of a store. Store values are bytes;
// the web, the exchange files and the terminal editor's messages speak
// UTF-8. A store is read in one of two encodings:
//   ISO-8859-1  every byte is the character of the same number (U+0000 to
//               U+00FF), so any bytes convert to UTF-8 and back;
//   UTF-8       the store already holds UTF-8: the bytes pass unchanged,
//               and must be valid UTF-8 both ways.

#include <optional>
#include <string>
#include <string_view>

namespace formstore {

enum class Encoding { kLatin1, kUtf8 };

// "ISO-8859-1" (also "ISO8859-1", "latin1") or "UTF-8" (also "utf8"), in any
// case. Nothing for other names.
std::optional<Encoding> parse_encoding(std::string_view name);
// "ISO-8859-1" or "UTF-8".
const char* encoding_name(Encoding e);

// The one UTF-8 decoder: the length of the valid UTF-8 sequence at the start
// of `s` (1 to 4) and its code point in `code`; 0 when the bytes there are
// not one (a stray continuation byte, a cut sequence, an overlong form, a
// surrogate, a code point past U+10FFFF, or `s` empty).
size_t utf8_sequence(std::string_view s, unsigned* code);

// True when `s` is valid UTF-8 throughout.
bool valid_utf8(std::string_view s);

// Appends the code point `code` (at most U+10FFFF) to `out` as UTF-8.
void append_utf8(unsigned code, std::string& out);

// Appends the store bytes `value` to `out` as UTF-8. Returns false (and
// appends nothing usable) when `encoding` is UTF-8 and `value` is not valid
// UTF-8.
bool store_to_utf8(std::string_view value, Encoding encoding, std::string& out);

// The store bytes `bytes` as UTF-8 text to show: as store_to_utf8(), but
// under UTF-8 every byte that does not begin a valid sequence becomes
// U+FFFD, so any bytes can be shown.
std::string display_utf8(std::string_view bytes, Encoding encoding);

// Why a UTF-8 text cannot become a store value.
enum class ConvertError { kNone, kBadUtf8, kNotLatin1 };

// Replaces `out` with the store bytes of the UTF-8 text `text`.
ConvertError utf8_to_store(std::string_view text, Encoding encoding, std::string& out);

// utf8_to_store() as a value: nothing when the text cannot be stored.
std::optional<std::string> to_store(std::string_view text, Encoding encoding);

// What is wrong with a text that utf8_to_store() refused, as a message to
// show at its field: "is not valid UTF-8", or "holds a character that
// ISO-8859-1 cannot encode".
std::string convert_error_text(ConvertError error);

}  // namespace formstore

#endif
