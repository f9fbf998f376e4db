/*
 * Tallies a report's findings by severity, scanning the list anew on each call, and renders raw
 * file bytes as printable ASCII for messages.
 */
#include "store/check_report.h"

#include <algorithm>
#include <cstdio>

namespace formstore {

namespace {

long count_of(const std::vector<Finding>& findings, Severity severity) {
  return std::count_if(findings.begin(), findings.end(),
                       [severity](const Finding& f) { return f.severity == severity; });
}

}  // namespace

long CheckReport::errors() const { return count_of(findings, Severity::kError); }
long CheckReport::warnings() const { return count_of(findings, Severity::kWarning); }
long CheckReport::notes() const { return count_of(findings, Severity::kNote); }

std::string quoted(std::string_view v) {
  std::string out = "'";
  // Unsigned, so that 0xe9 prints as \xe9; a negative char would widen to ffffffe9 and be cut off
  // by buf.
  for (unsigned char c : v) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "'";
}

}  // namespace formstore
