#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "tcp/output.h"
#include "tcp/tcp.h"

namespace formstore {

namespace {

constexpr char kBell = '\a';
constexpr int kDateRejected = 101;

bool is_number_type(int type) { return type >= 1 && type <= 5; }
bool is_date_type(int type) { return type == 8 || type == 9; }

void put_char(int c) { std::putc(static_cast<unsigned char>(c), stdout); }
void bell() { put_char(kBell); }

// Code page 437 code of the apostrophe followed by `k`; 0 for none.
int dead_key(int k) {
  switch (k) {
    case '2': return 171;  // 1/2
    case '4': return 172;  // 1/4
    case 'A': return 166;  // feminine ordinal
    case 'N': return 165;  // N tilde
    case 'O': return 167;  // masculine ordinal
    case 'a': return 160;  // a acute
    case 'e': return 130;  // e acute
    case 'i': return 161;  // i acute
    case 'n': return 164;  // n tilde
    case 'o': return 162;  // o acute
    case 'u': return 163;  // u acute
    default: return 0;
  }
}

bool ends_entry(int k, int extra) {
  switch (k) {
    case 1: case 4: case 9: case 10: case 12: case 13: case 20: case 25:
    case 26: case 27: case 92: case 126:
      return true;
    default:
      return k > 200 || k == extra;
  }
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Reads an int the way scanf's "%d" (`max_chars` 0) or "%2d" does: blanks
// skipped, then a sign and digits within the width. False when no digit
// comes. `overflow` is set for a value outside the range of int.
bool scan_int(const char*& s, int max_chars, long long& value, bool& overflow) {
  while (is_space(*s)) ++s;
  const char* p = s;
  int used = 0;
  auto room = [&] { return max_chars == 0 || used < max_chars; };
  bool negative = false;
  if (room() && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
    ++used;
  }
  long long v = 0;
  int digits = 0;
  for (; room() && *p >= '0' && *p <= '9'; ++p, ++used, ++digits) {
    if (v <= static_cast<long long>(INT_MAX) + 1) v = v * 10 + (*p - '0');
  }
  if (digits == 0) return false;
  v = negative ? -v : v;
  overflow = v > INT_MAX || v < INT_MIN;
  value = v;
  s = p;
  return true;
}

// Checks the date typed in `text` (day in two characters, month in two, then
// the year). On success stores it as DDMMYYYY, shows it as DD/MM/YYYY at
// (row, col) and returns true; otherwise shows the message of the first
// invalid part on the message line, waits for a key and returns false.
bool check_date(int row, int col, char* text) {
  long long day = 0, month = 0, year = 0;
  bool overflow = false;
  const char* s = text;
  if (scan_int(s, 2, day, overflow) && scan_int(s, 2, month, overflow))
    scan_int(s, 0, year, overflow);
  if (year <= 14) year += 2000;
  else if (year <= 99) year += 1900;
  // The stored form must fit the buffer, which holds the typed text and at
  // least 8 characters: a longer year (only reachable with sign tricks such
  // as 1+120250) counts as invalid.
  char stored[48];
  std::snprintf(stored, sizeof stored, "%.2lld%.2lld%lld", day, month, year);
  std::size_t room = std::strlen(text) > 8 ? std::strlen(text) : 8;
  bool year_ok = !overflow && year > 1900 && std::strlen(stored) <= room;
  bool month_ok = month >= 1 && month <= 12;
  bool day_ok = day >= 1 && day <= 31;
  if ((month == 4 || month == 6 || month == 9 || month == 11) && day > 30)
    day_ok = false;
  if (month == 2 && (day > 29 || (day == 29 && !(year_ok && year % 4 == 0))))
    day_ok = false;
  if (!day_ok || !month_ok || !year_ok) {
    coment(!day_ok     ? "\aERROR EN CAMPO FECHA  -  NO ACEPTA DIA"
           : !month_ok ? "\aERROR EN CAMPO FECHA  -  NO ACEPTA MES"
                       : "\aERROR EN CAMPO FECHA  -  NO ACEPTA ANO");
    getin1();
    return false;
  }
  pos(row, col);
  std::printf("%.2lld/%.2lld/%lld", day, month, year);
  std::memcpy(text, stored, std::strlen(stored) + 1);
  return true;
}

// Shows a number field formatted, right-aligned in `width` columns.
void show_number(int row, int col, int width, int type, const char* text) {
  pos(row, col);
  std::string shown = text[0] != '\0' ? punto(text, type - 1) : std::string();
  if (shown.size() < static_cast<std::size_t>(width))
    shown.insert(0, width - shown.size(), ' ');
  put(std::string_view(shown).substr(0, width));
}

// Column `col` + `n` without signed overflow.
int column_after(int col, int n) {
  return static_cast<int>(static_cast<unsigned>(col) + static_cast<unsigned>(n));
}

bool end_of_input() { return std::feof(stdin) || std::ferror(stdin); }

}  // namespace

int input(int row, int col, int width, int type, char* text, int extra) {
  if (width < 0) width = 0;
  const bool number = is_number_type(type);
  pos(row, col);
  put(std::string(width, '_'));
  if (is_date_type(type)) put("  ");
  if (number && ddoc == 0) put("    ");
  pos(row, col);
  put(text);

  int p = static_cast<int>(std::strlen(text));  // characters left of cursor
  int r = 0;                                    // characters right of it
  bool point = false;                           // a '.' typed in a number
  int k;
  for (;;) {
    k = getin1();
    if (k == -1 && end_of_input()) break;
    if (k == '\'') {
      int second = getin1();
      if (second == -1 && end_of_input()) {
        k = -1;
        break;
      }
      k = dead_key(second);
      if (k == 0) {
        bell();
        k = second;
      }
    }
    if (k == ':') k = ';';
    if (k == '~' && text[0] != '\0' && type == 0) {
      char& c = text[p];  // the NUL when the cursor is at the end
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      k = 6;
    }
    if (ends_entry(k, extra)) break;

    if (k == 6) {  // cursor right
      if (r > 0) {
        put_char(text[p]);
        ++p;
        --r;
      } else {
        bell();
      }
    } else if (k == 21) {  // cursor left
      if (p > 0) {
        put_char('\b');
        --p;
        ++r;
      } else {
        bell();
      }
    } else if (k == 8) {  // delete left
      if (p > 0) {
        if (text[p - 1] == '.') point = false;
        std::memmove(text + p - 1, text + p, r + 1);
        --p;
        if (r == 0) {
          put("\b_\b");
        } else {
          put_char('\b');
          put(std::string_view(text + p, r));
          put_char('_');
          pos(row, column_after(col, p));
        }
      } else {
        bell();
      }
    } else {
      bool accepted;
      if (p + r >= width) accepted = false;
      else if (k == '-') accepted = !number || (p == 0 && text[0] != '-');
      else if (k == '.') accepted = !number || !point;
      else if (number) accepted = k >= '0' && k <= '9';
      else accepted = k >= 32 && k <= 172;
      if (!accepted) {
        bell();
        continue;
      }
      if (k == '.' && number) point = true;
      put_char(k);
      std::memmove(text + p + 1, text + p, r + 1);
      text[p] = static_cast<char>(static_cast<unsigned char>(k));
      ++p;
      if (r > 0) {
        put(std::string_view(text + p, r));
        pos(row, column_after(col, p));
      }
    }
  }

  if (number) show_number(row, col, width, type, text);
  if (is_date_type(type) && text[0] != '\0' && k != 17 &&
      !check_date(row, col, text))
    return kDateRejected;
  return k;
}

}  // namespace formstore
