#ifndef FORMSTORE_FUZZ_FUZZ_SUPPORT_H_
#define FORMSTORE_FUZZ_FUZZ_SUPPORT_H_

// Helpers shared by the libFuzzer targets: splitting one input into parts,
// a scratch directory for the life of the process, and whole-file I/O.
//
// The only expected way for library code to reject an input is a thrown
// formstore::Failure. Targets catch that type alone: any other exception
// escapes LLVMFuzzerTestOneInput, terminates the process and is reported as
// a crash. Broken invariants end in check(), which aborts.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace formstore::fuzz {

// Separates the parts of an input that feeds several files or streams. It
// is a line of its own, so that seed files stay readable text.
inline constexpr std::string_view kSeparator = "\n%%\n";

// Splits `data` at the separator into exactly `n` parts: the last part takes
// the rest (separators included), missing parts are empty. `present`, when
// given, receives the number of parts the input really has.
inline std::vector<std::string_view> split(std::string_view data, size_t n, size_t* present = nullptr) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    size_t at = data.find(kSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(data.substr(0, at));
    data.remove_prefix(at + kSeparator.size());
  }
  parts.push_back(data);
  if (present) *present = parts.size();
  parts.resize(n);
  return parts;
}

inline std::string_view as_view(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Aborts with a message when an invariant does not hold; the fuzzer reports
// the input as a crash.
inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// Parses a form that the target itself provides; aborts when it is refused.
template <class Parse>
auto fixed(Parse parse) {
  try {
    return parse();
  } catch (...) {
    check(false, "the target's own form does not parse");
    throw;
  }
}

inline void write_file(const std::string& path, std::string_view content) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "cannot create a scratch file");
  if (!content.empty()) check(std::fwrite(content.data(), 1, content.size(), f) == content.size(), "short write");
  check(std::fclose(f) == 0, "cannot close a scratch file");
}

inline std::string read_file(const std::string& path) {
  std::string out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// A directory made on first use and removed when the process exits normally
// (a crashed run leaves it behind). It is made under $FORMSTORE_FUZZ_TMPDIR,
// else under /dev/shm when that is a writable directory, else under $TMPDIR
// or /tmp: the targets rewrite small files for every input, and on a disk
// file system truncating and rewriting them costs a write-back each time.
inline std::string scratch_base() {
  if (const char* dir = std::getenv("FORMSTORE_FUZZ_TMPDIR"); dir && *dir) return dir;
  if (access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    std::string pattern = scratch_base() + "/formstore-fuzz.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    check(mkdtemp(buf.data()) != nullptr, "cannot make a scratch directory");
    std::string made(buf.data());
    static std::string to_remove;
    to_remove = made;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(to_remove, ec);
    });
    return made;
  }();
  return dir;
}

// A file of the example store in the source tree.
inline std::string example_file(const std::string& name) {
  return std::string(FORMSTORE_SOURCE_DIR) + "/examples/invoices/" + name;
}

// Copies the files of the example form (parameter file, masks, formulas and
// reference tables) into `dir`. The reference table names in the parameter
// file become paths into `dir`, so that the form can be read from any
// working directory as read_form(dir + "/invoice", ...): libFuzzer reads and
// writes corpus files relative to the working directory, which must not
// change.
inline void copy_example_form(const std::string& dir) {
  for (const char* name : {"invoice", "invoice.0", "invoice.1", "invoice.c0", "customers.dat", "products.dat"}) {
    std::string content = read_file(example_file(name));
    check(!content.empty(), "example form file missing");
    if (std::string_view(name) == "invoice") {
      for (const std::string table : {"customers.dat", "products.dat"}) {
        for (size_t at = content.find(" " + table); at != std::string::npos; at = content.find(" " + table, at + 1))
          content.replace(at + 1, table.size(), dir + "/" + table);
      }
    }
    write_file(dir + "/" + name, content);
  }
}

}  // namespace formstore::fuzz

#endif
