/*
 * Rebuilds earlier states of a document from its logged changes, working back from its present
 * values. dated_history supplies the year that log days lack and sorts the entries oldest first.
 * versions_of depends on that order: it groups entries into versions, then undoes their changes
 * from the newest version to the oldest.
 */
#include "document/change_history.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

#include "base/text.h"

namespace formstore {

namespace {

int month_number(std::string_view mon) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (mon == kMonths[i]) return i + 1;
  // 0 sorts before January, and log_year never counts it as later than the file's date.
  return 0;
}

// The value slot of a change, or null when the form has no such field.
std::string* slot_of(const Form& form, NewValues& values, const HistoryEntry& e) {
  if (e.field < 0) return nullptr;
  // A negative line marks a header field.
  if (e.line < 0) return e.field < form.nhead ? &values.head[static_cast<size_t>(e.field)] : nullptr;
  if (e.line >= form.nlines || e.field >= form.nfields) return nullptr;
  return &values.line(e.line, e.field);
}

}  // namespace

// A log last modified on 3 January 2026 puts an entry of 30 December in 2025, since no entry can
// be later than the last write; the comparison uses local time.
int log_year(int month, int day, std::time_t modified) {
  std::tm t{};
  localtime_r(&modified, &t);
  const int year = t.tm_year + 1900;
  const bool later = month > t.tm_mon + 1 || (month == t.tm_mon + 1 && day > t.tm_mday);
  return later ? year - 1 : year;
}

std::vector<DatedEntry> dated_history(std::string_view key, const std::string& dir) {
  std::vector<DatedEntry> out;
  std::map<std::string, std::time_t> modified;  // by log file
  for (HistoryEntry& e : history_of(key, dir)) {
    DatedEntry d;
    const std::string file = dir + "/user/" + e.user + " " + e.day;
    auto it = modified.find(file);
    // Each log file is examined once; if stat fails, the present time stands in.
    if (it == modified.end()) {
      struct stat st;
      it = modified.emplace(file, ::stat(file.c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr)).first;
    }
    d.month = month_number(std::string_view(e.day).substr(0, 3));
    // "Jan  5" gives 5 and "Jan 15" gives 15; a day text of another length gives 0.
    d.day = e.day.size() == 6 ? (e.day[4] == ' ' ? 0 : e.day[4] - '0') * 10 + (e.day[5] - '0') : 0;
    d.year = log_year(d.month, d.day, it->second);
    d.entry = std::move(e);
    out.push_back(std::move(d));
  }
  // Stable, so entries with equal times keep their logged order, which the grouping in versions_of
  // needs.
  std::stable_sort(out.begin(), out.end(), [](const DatedEntry& a, const DatedEntry& b) {
    if (a.year != b.year) return a.year < b.year;
    if (a.month != b.month) return a.month < b.month;
    if (a.day != b.day) return a.day < b.day;
    return a.entry.time < b.entry.time;
  });
  return out;
}

std::vector<Version> versions_of(const Form& form, const NewValues& now, const std::vector<DatedEntry>& history) {
  std::vector<Version> versions;
  bool open = false;  // the last version still takes the change lines of its save
  for (const DatedEntry& d : history) {
    const HistoryEntry& e = d.entry;
    if (e.what == "saved") {
      open = false;
      continue;
    }
    if (e.what == "inserted" || !open) {
      Version v;
      v.year = d.year, v.month = d.month, v.day = d.day;
      v.time = e.time;
      v.user = e.user;
      v.inserted = e.what == "inserted";
      versions.push_back(std::move(v));
      // An insertion is complete in itself, so a change after it starts a new version.
      open = !versions.back().inserted;
      if (versions.back().inserted) continue;
    }
    versions.back().changes.push_back(e);
  }
  NewValues state = now;
  bool uncertain = false;
  for (size_t k = versions.size(); k-- > 0;) {
    Version& v = versions[k];
    // Taken before the undo, so a version holds the values its save left. With A to B, then B to
    // C, the newer version gets C and the older B.
    v.values = state;
    v.uncertain = uncertain;
    for (const HistoryEntry& c : v.changes) {
      std::string* slot = c.what == "field" ? slot_of(form, state, c) : nullptr;
      if (slot == nullptr) {
        // Uncertainty reaches only older versions and is never cleared.
        uncertain = true;
        continue;
      }
      // A mismatch means the logged changes don't account for the value; the old value is restored
      // all the same.
      if (without_padding(*slot) != without_padding(c.new_value)) uncertain = true;
      *slot = std::string(without_padding(c.old_value));
    }
  }
  return versions;
}

std::string date_text(int year, int month, int day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", day, month, year);
  return buf;
}

}  // namespace formstore
