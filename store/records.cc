#include "store/records.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace formstore {

namespace {

// The numbers of the records are written with to_chars and padded by hand,
// as "%.6ld" and "%5d" write them: snprintf took 8 % of the instructions
// of an import (callgrind).

// A line pointer: "-00001", or p with at least six digits, zeros in front.
void append_pointer(std::string& out, long p) {
  if (p < 0) {
    out += kNoLineRecord;
    return;
  }
  char buf[24];
  const size_t n = static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, p).ptr - buf);
  if (n < 6) out.append(6 - n, '0');
  out.append(buf, n);
}

// The owner of a line record and its line end: "%5d\n".
void append_owner(std::string& out, int owner) {
  char buf[24];
  const size_t n = static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, owner).ptr - buf);
  if (n < 5) out.append(5 - n, ' ');
  out.append(buf, n);
  out += '\n';
}

}  // namespace

const char* unstorable(std::string_view value) {
  // One comparison for most bytes: both refused bytes are at most '\n'
  // (an import of 20000 documents: 31 instead of 38 million instructions
  // here, callgrind).
  for (char c : value) {
    if (static_cast<unsigned char>(c) > '\n') continue;
    if (c == '\n') return "holds a line end";
    if (c == '\0') return "holds a zero byte";
  }
  return nullptr;
}

std::string format_counters(long documents, long line_records) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%5ld %6ld", documents, line_records);
  return std::string(buf, static_cast<size_t>(n));
}

bool parse_counters(std::string_view info, long* documents, long* line_records) {
  if (info.size() < kCountersSize) return false;
  char buf[kCountersSize + 1];
  std::memcpy(buf, info.data(), kCountersSize);
  buf[kCountersSize] = '\0';
  if (line_records) return std::sscanf(buf, "%ld%ld", documents, line_records) == 2;
  return std::sscanf(buf, "%ld", documents) == 1;
}

std::optional<long> parse_pointer(std::string_view field) {
  if (field == "-00001") return -1;
  if (field.size() != 6) return std::nullopt;
  long v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<long> parse_owner(std::string_view record) {
  if (record.size() < 6 || record.back() != '\n') return std::nullopt;
  std::string_view owner = record.substr(record.size() - 6, 5);
  size_t i = 0;
  while (i < owner.size() && owner[i] == ' ') ++i;
  bool negative = i < owner.size() && owner[i] == '-';
  if (negative) ++i;
  if (i == owner.size()) return std::nullopt;
  long v = 0;
  for (; i < owner.size(); ++i) {
    if (owner[i] < '0' || owner[i] > '9') return std::nullopt;
    v = v * 10 + (owner[i] - '0');
  }
  return negative ? -v : v;
}

void format_head_record(const Form& form, const Document& document, std::string& out) {
  out.clear();
  for (int i = 0; i < form.nhead; ++i)
    if (is_stored(form.head_fields[i].type)) append_field(out, document.head[i], form.head_fields[i].len);
  for (int q = 0; q < form.nlines; ++q) append_pointer(out, document.ptr[q]);
  out += '\n';
}

void format_line_record(const Form& form, const Document& document, int q, long owner, std::string& out) {
  out.clear();
  for (int j = 0; j < form.nfields; ++j) {
    const FieldDesc& f = form.line_field(q, j);
    if (is_stored(f.type)) append_field(out, document.line(q, j), f.len);
  }
  append_owner(out, static_cast<int>(owner));
}

std::string format_key(std::string_view key, int width) {
  std::string out;
  append_field(out, key, width);
  return out;
}

}  // namespace formstore
