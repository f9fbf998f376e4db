/*
 * Picks one mount out of the text of mountinfo and judges from its type and options whether record
 * locks taken there reach other machines. The overload for a descriptor drives the rest: fstat
 * gives the device, find_mount looks it up, and the overload for a Mount matches the options. An
 * empty result covers both a mount with nothing against it and one that could not be determined.
 */
#include "base/mount_table.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <sstream>
#include <vector>

#include "base/file_io.h"

namespace formstore {

namespace {

// A field of mountinfo with its octal escapes (\040 for a blank) undone.
std::string unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // The first digit stops at 3 so that the value fits a byte: \040 gives 0 * 64 + 4 * 8 + 0 =
    // 32, a blank. A backslash without three such digits is kept as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool has_option(const std::string& options, std::string_view option) {
  std::stringstream in(options);
  for (std::string o; std::getline(in, o, ',');)
    if (o == option) return true;
  return false;
}

}  // namespace

std::optional<Mount> find_mount(std::string_view mountinfo, unsigned major, unsigned minor) {
  std::optional<Mount> found;
  std::istringstream lines{std::string(mountinfo)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    if (f.size() < 10) continue;
    unsigned ma = 0, mi = 0;
    char colon = 0;
    std::istringstream dev(f[2]);
    if (!(dev >> ma >> colon >> mi) || colon != ':' || ma != major || mi != minor) continue;
    // The optional fields begin at index 6 and vary in number, so the type can only be found from
    // the lone dash.
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 2 >= f.size()) continue;
    Mount m;
    m.major = ma;
    m.minor = mi;
    m.point = unescape(f[4]);
    m.type = f[dash + 1];
    // The third field after the dash holds options such as nolock and nobrl, which f[5] does not
    // show.
    m.options = f[5] + (dash + 3 < f.size() ? "," + f[dash + 3] : "");
    found = m;
  }
  return found;
}

std::optional<std::string> unsafe_to_share(const Mount& mount) {
  if (mount.type == "nfs" || mount.type == "nfs4") {
    for (const char* o : {"nolock", "local_lock=posix", "local_lock=all"})
      if (has_option(mount.options, o)) return mount.type + " mounted with " + o + ": the locks stay on this machine";
  }
  if (mount.type == "cifs" || mount.type == "smb3") {
    if (has_option(mount.options, "nobrl")) return mount.type + " mounted with nobrl: the locks stay on this machine";
  }
  return std::nullopt;
}

std::optional<std::string> unsafe_to_share(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return std::nullopt;
  std::string mountinfo;
  if (!read_file("/proc/self/mountinfo", mountinfo, "/proc/self/mountinfo")) return std::nullopt;
  std::optional<Mount> mount = find_mount(mountinfo, major(st.st_dev), minor(st.st_dev));
  if (!mount) return std::nullopt;
  return unsafe_to_share(*mount);
}

}  // namespace formstore
