#ifndef FORMSTORE_TESTS_TESTSUPPORT_H_
#define FORMSTORE_TESTS_TESTSUPPORT_H_

#include <map>
#include <string>
#include <vector>

namespace formstore::test {

// A fresh temporary directory, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Path of `name` inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to `name` (creating parent directories).
  void write(const std::string& name, const std::string& content) const;
  // Returns the content of `name`; "" when it does not exist.
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};

// Result of one run of a program.
struct RunResult {
  int status = -1;    // exit status, or 128 + signal number
  std::string out;    // standard output
  std::string err;    // standard error
};

// Options of run().
struct RunOptions {
  std::string dir;                           // working directory ("" = current)
  std::string input;                         // standard input (closed after)
  std::map<std::string, std::string> env;    // variables set for the run
  std::vector<std::string> unset;            // variables removed for the run
};

// A program started in the background; finish() waits for it and returns
// what it printed. `program` is looked up in the build's tools directory when
// it has no '/'.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  RunResult finish();

 private:
  int pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Runs `program` with `args`, waits for it and returns what it printed.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

// Options that run a program in `dir`, with `env` set.
RunOptions in_dir(const std::string& dir, const std::map<std::string, std::string>& env = {});
inline RunOptions in_dir(const TempDir& dir, const std::map<std::string, std::string>& env = {}) {
  return in_dir(dir.path(), env);
}

// Runs `program` in `dir` with `args`, `input` on standard input, the change
// log's user "ana" and the time zone UTC.
RunResult run_in(const TempDir& dir, const std::string& program, const std::vector<std::string>& args,
                 const std::string& input = "");

// The listing of formlist `args` (the form, then the selectors) in `dir`;
// formlist must end with status 0 and print nothing on standard error.
std::string listing(const std::string& dir, const std::vector<std::string>& args);

// `value` as a fixed-width field holds it: cut or padded with blanks to
// `width`.
std::string pad(const std::string& value, size_t width);

// The lines of every change log of `user` in `dir`/user ("<user> Mon dd"),
// file after file.
std::vector<std::string> log_lines(const std::string& dir, const std::string& user);

// Full path of a built program ("formlist", "formput", "formputs").
std::string tool_path(const std::string& program);

// Root of the source tree (for the example store).
std::string source_dir();

// Copies the example store (examples/invoices) into the existing directory
// `dir`, with an empty user/ for the change logs.
void copy_example(const std::string& dir);
inline void copy_example(const TempDir& dir) { copy_example(dir.path()); }

// The same form and tables as copy_example(), with no documents.
void empty_example(const TempDir& dir);

// Returns the content of a file, "" when it cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

}  // namespace formstore::test

#endif
