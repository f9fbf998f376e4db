/*
 * Turns entries of the shared table `tc` into terminal output: `entry` gives a bounded view,
 * `expand_format` substitutes integers into it, and `put` writes the bytes to stdout. Cursor moves
 * and messages are both built on that path, with `coment` going through `mens` and `mens` through
 * `pos`. The table and the bias settings are read afresh at each call, so they must be filled in
 * before anything is drawn.
 */
#include "tcp/tcp.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "tcp/output.h"

namespace formstore {

char tc[kEntries][kEntrySize];
int TICS = 0;
int start = 0;
int cmpar = 0;
int ddoc = 0;
int fuser = 0;
std::string user;

namespace {

// Widths and precisions beyond this are taken as this: a cursor address
// never needs more, and a hostile description cannot make every cursor move
// print megabytes.
constexpr int kMaxWidth = 999;

struct ConversionSpec {
  bool minus = false, plus = false, space = false, alt = false, zero = false;
  int width = 0;
  int precision = -1;  // -1: none given
};

std::string digits_of(unsigned long long v, unsigned base, bool upper) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string d;
  do {
    d.insert(d.begin(), set[v % base]);
    v /= base;
  } while (v != 0);
  return d;
}

// Formats one int `value` for the conversion `conv` ("diuxXoc").
std::string convert(const ConversionSpec& s, char conv, int value) {
  std::string body;
  if (conv == 'c') {
    // A value of 0 still yields one NUL byte, which survives because strings and `put` go by
    // length.
    body.assign(1, static_cast<char>(static_cast<unsigned char>(value)));
    std::string pad(s.width > 1 ? s.width - 1 : 0, ' ');
    return s.minus ? body + pad : pad + body;
  }
  std::string sign, prefix;
  unsigned long long magnitude;
  unsigned base = 10;
  if (conv == 'd' || conv == 'i') {
    // Widened before negating, since the lowest int has no positive counterpart in int.
    long long v = value;
    magnitude = static_cast<unsigned long long>(v < 0 ? -v : v);
    sign = v < 0 ? "-" : s.plus ? "+" : s.space ? " " : "";
  } else {
    // Negative values wrap to unsigned, so with 32-bit ints -1 under %x gives ffffffff.
    magnitude = static_cast<unsigned>(value);
    base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
  }
  std::string digits = digits_of(magnitude, base, conv == 'X');
  if (s.precision == 0 && magnitude == 0) digits.clear();
  if (s.precision > static_cast<int>(digits.size()))
    digits.insert(0, s.precision - digits.size(), '0');
  // Runs after the precision padding, so a zero already in front counts: 8 under %#.3o stays 010.
  if (s.alt && conv == 'o' && (digits.empty() || digits[0] != '0'))
    digits.insert(digits.begin(), '0');
  if (s.alt && (conv == 'x' || conv == 'X') && magnitude != 0)
    prefix = conv == 'x' ? "0x" : "0X";
  std::size_t len = sign.size() + prefix.size() + digits.size();
  std::size_t pad = s.width > static_cast<int>(len) ? s.width - len : 0;
  if (s.minus) return sign + prefix + digits + std::string(pad, ' ');
  // Zeros go between sign and digits: -5 under %04d gives -005. An explicit precision turns this
  // off and pads with blanks.
  if (s.zero && s.precision < 0)
    return sign + prefix + std::string(pad, '0') + digits;
  return std::string(pad, ' ') + sign + prefix + digits;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int read_number(std::string_view f, std::size_t& i) {
  int n = 0;
  while (i < f.size() && is_digit(f[i])) {
    // The cap is tested before multiplying, so a long run of digits cannot overflow `n`, yet is
    // still consumed.
    n = n >= kMaxWidth / 10 ? kMaxWidth : n * 10 + (f[i] - '0');
    ++i;
  }
  return n;
}

}  // namespace

// An index outside the table gives an empty view; strnlen stops at the entry's end even when no
// NUL is there.
std::string_view entry(int i) {
  if (i < 0 || i >= kEntries) return {};
  return std::string_view(tc[i], strnlen(tc[i], kEntrySize));
}

std::string expand_format(std::string_view f, const int* args, int nargs) {
  std::string out;
  int used = 0;
  std::size_t i = 0;
  while (i < f.size()) {
    if (f[i] != '%') {
      out += f[i++];
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    std::size_t begin = i++;
    ConversionSpec s;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') s.minus = true;
      else if (c == '+') s.plus = true;
      else if (c == ' ') s.space = true;
      else if (c == '#') s.alt = true;
      else if (c == '0') s.zero = true;
      else break;
    }
    s.width = read_number(f, i);
    if (i < f.size() && f[i] == '.') {
      ++i;
      s.precision = read_number(f, i);
    }
    // strchr also finds the terminating NUL, hence the separate test for a zero byte in the
    // format.
    if (i < f.size() && std::strchr("diuxXoc", f[i]) != nullptr &&
        f[i] != '\0' && used < nargs) {
      out += convert(s, f[i], args[used++]);
      ++i;
      continue;
    }
    // Takes in the offending character too, so %5q comes out unchanged.
    if (i < f.size()) ++i;
    out.append(f.substr(begin, i - begin));
  }
  return out;
}

void put(std::string_view bytes) {
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

void pos(int row, int col) {
  // Unsigned arithmetic: a bias never overflows into undefined behaviour.
  unsigned bias = start != 0 ? 1u : static_cast<unsigned>(cmpar);
  int args[2] = {static_cast<int>(static_cast<unsigned>(row) + bias),
                 static_cast<int>(static_cast<unsigned>(col) + bias)};
  put(expand_format(entry(1), args, 2));
}

int mens(const char* msg, int row) {
  long long len = static_cast<long long>(std::strlen(msg));
  // For 5 bytes h is 3, giving 36 blanks before and 37 after, 78 columns in all. For 80 bytes h is
  // 40, and -1 becomes 1 before and 0 after.
  long long h = (len + 1) / 2;
  long long before = 39 - h;
  long long after = 39 + h - len;
  if (before < 0) before = -before;  // a negative width left-aligns the ""
  if (after < 0) after = 0;
  pos(row, 1);
  put(expand_format(entry(2), nullptr, 0));
  put(std::string(static_cast<std::size_t>(before), ' '));
  // Written directly rather than expanded, so a '%' in the message prints as it is.
  put(std::string_view(msg, static_cast<std::size_t>(len)));
  put(std::string(static_cast<std::size_t>(after), ' '));
  put(expand_format(entry(3), nullptr, 0));
  std::fflush(stdout);
  return 0;
}

void coment(const char* msg) {
  // The cast makes bytes above 127 negative rows even where plain char is unsigned.
  mens(msg, static_cast<signed char>(tc[5][0]));
}

}  // namespace formstore
