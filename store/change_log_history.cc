/*
 * Gathers the log lines about one document from the files under user/ and returns them by day and
 * time. history_of() takes the user and day from each file name, reads the file whole and picks
 * the lines that begin with the key, which parse_rest() then splits. A "RET" line holds no key, so
 * it is matched by its place after such lines. Sorting comes last, because readdir() promises no
 * order.
 */
#include "store/change_log_history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "base/file_io.h"

namespace formstore {

namespace {

constexpr off_t kMaxLogFile = 64L << 20;  // larger files are skipped

int month_number(std::string_view mon) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (mon == kMonths[i]) return i + 1;
  return 0;
}

bool all_digits(std::string_view s) {
  // all_of is true for an empty range, so emptiness is refused separately; stoi would throw on it.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Needs six characters, which the caller has checked: "090507" becomes "09:05:07".
std::string clock(std::string_view hhmmss) {
  return std::string(hhmmss.substr(0, 2)) + ":" + std::string(hhmmss.substr(2, 2)) + ":" +
         std::string(hhmmss.substr(4, 2));
}

// Reads the log file `path` (`name` in messages) when it is a regular file
// of at most kMaxLogFile bytes, never following a link, never waiting on a
// FIFO. False when it is not such a file or does not open; throws Failure
// 74 when it cannot be read.
bool read_log(const std::string& path, const std::string& name, std::string& out) {
  Fd fd = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.valid()) return false;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxLogFile) return false;
  out = read_whole(fd.get(), name);
  return true;
}

// Parses the part of a log line after "key:".
void parse_rest(std::string_view rest, HistoryEntry& e) {
  // The stamp is taken from the right, since values may hold ':'. The time is therefore set even
  // when the rest cannot be split.
  size_t last = rest.rfind(':');
  if (last == std::string_view::npos) return;
  std::string_view stamp = rest.substr(last + 1);
  if (stamp.size() != 6 || !all_digits(stamp)) return;
  e.time = clock(stamp);
  std::string_view body = rest.substr(0, last);
  if (body == "ING") {
    e.what = "inserted";
    return;
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t c = body.find(':', start);
    // Empty pieces are kept, so "03:Ana:" still gives three parts, the last an empty new value.
    parts.push_back(body.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  if (parts.size() == 3 && all_digits(parts[0])) {
    e.what = "field";
    // Six digits fit an int; a longer run could make stoi throw.
    e.field = std::stoi(std::string(parts[0].substr(0, 6)));
    e.old_value = parts[1], e.new_value = parts[2];
  } else if (parts.size() == 4 && all_digits(parts[0]) && all_digits(parts[1])) {
    e.what = "field";
    e.line = std::stoi(std::string(parts[0].substr(0, 6)));
    e.field = std::stoi(std::string(parts[1].substr(0, 6)));
    e.old_value = parts[2], e.new_value = parts[3];
  }
}

// Keeps month and day as numbers, because as text "Dec" would sort before "Nov".
struct Dated {
  int month, day;
  size_t order;
  HistoryEntry entry;
};

}  // namespace

std::vector<HistoryEntry> history_of(std::string_view key, const std::string& dir) {
  std::vector<Dated> found;
  const std::string folder = dir + "/user";
  // The pointer closes the directory on every way out, also when read_log() throws.
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(folder.c_str()), closedir);
  if (!d) return {};
  // The colon keeps key "A" from matching lines of "A1".
  const std::string prefix = std::string(key) + ":";
  std::string text;
  while (dirent* ent = readdir(d.get())) {
    std::string name = ent->d_name;
    // "<user> Mon dd": the last seven characters are the day.
    if (name.size() < 8 || name[name.size() - 7] != ' ') continue;
    int month = month_number(std::string_view(name).substr(name.size() - 6, 3));
    std::string_view dd = std::string_view(name).substr(name.size() - 2);
    if (month == 0) continue;
    int day = (dd[0] == ' ' ? 0 : dd[0] - '0') * 10 + (dd[1] - '0');
    if (!read_log(folder + "/" + name, "user/" + name, text)) continue;
    HistoryEntry base;
    base.user = name.substr(0, name.size() - 7);
    base.day = name.substr(name.size() - 6);
    size_t start = 0;
    bool after_ours = false;  // the previous line was about this document
    std::string last_time;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // A last line without a line end is still taken.
      if (end == std::string::npos) end = text.size();
      std::string_view line = std::string_view(text).substr(start, end - start);
      start = end + 1;
      if (line.substr(0, prefix.size()) == prefix) {
        HistoryEntry e = base;
        e.raw = line;
        parse_rest(line.substr(prefix.size()), e);
        last_time = e.time;
        // An insertion does not count as an open change, so a "RET" right after it is not listed
        // as a save.
        after_ours = e.what != "inserted";
        found.push_back({month, day, found.size(), std::move(e)});
      } else if (line == "RET" && after_ours) {
        HistoryEntry e = base;
        e.raw = line;
        e.what = "saved";
        // "RET" has no time of its own; it takes that of the change before it and so stays behind
        // it in the sort.
        e.time = last_time;
        found.push_back({month, day, found.size(), std::move(e)});
        after_ours = false;
      } else {
        after_ours = false;
      }
    }
  }
  // Stable, so lines of the same second in one file keep their order. Times compare correctly as
  // text, and an empty time comes first in its day. The year plays no part.
  std::stable_sort(found.begin(), found.end(), [](const Dated& a, const Dated& b) {
    if (a.month != b.month) return a.month < b.month;
    if (a.day != b.day) return a.day < b.day;
    return a.entry.time < b.entry.time;
  });
  std::vector<HistoryEntry> out;
  for (Dated& f : found) out.push_back(std::move(f.entry));
  return out;
}

}  // namespace formstore
