/*
 * Starts programs as child processes and collects their status, standard output and standard
 * error, and prepares and reads back the directories they work in. A run goes from a RunOptions,
 * often made by in_dir(), to a Child whose constructor starts the program, and ends in finish(),
 * which reads both pipes to their end before it waits for the exit. Programs and example data are
 * located through FORMSTORE_BIN and FORMSTORE_SOURCE, with relative defaults.
 */
#include "tests/testsupport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace formstore::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "formstore-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // mkdtemp() creates the directory with mode 0700; this lets other users enter and list it too.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // With an error code a failed removal is ignored instead of thrown out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// `name` may contain directories: "user/.keep" creates user/ first.
void TempDir::write(const std::string& name, const std::string& content) const {
  fs::path p = fs::path(path_) / name;
  fs::create_directories(p.parent_path());
  write_file(p.string(), content);
}

std::string TempDir::read(const std::string& name) const { return read_file(file(name)); }

bool TempDir::exists(const std::string& name) const { return fs::exists(fs::path(path_) / name); }

// A file that cannot be opened reads as "", just like an empty one; TempDir::exists() tells a
// missing file apart.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string source_dir() {
  const char* s = std::getenv("FORMSTORE_SOURCE");
  return s ? s : ".";
}

// The copy throws if a file to be copied already exists in `dir`.
void copy_example(const std::string& dir) {
  namespace fs = std::filesystem;
  fs::copy(source_dir() + "/examples/invoices", dir, fs::copy_options::recursive);
  fs::create_directories(dir + "/user");
}

std::string tool_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* bin = std::getenv("FORMSTORE_BIN");
  return std::string(bin ? bin : "tools") + "/" + program;
}

namespace {

// Waits on both pipes at once: reading one to its end first could hang, with the program blocked
// on writing to the other, full one.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // The end of a pipe may be reported as POLLHUP without POLLIN; the read then returns 0 and
      // the pipe is retired.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
      } else {
        // poll() skips negative descriptors and clears their revents, so a finished pipe is not
        // read again.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  std::string path = tool_path(program);
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile, which would delay the
  // end of output; the copies dup2() makes in the child lack the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Standard input comes from a temporary file so that the program sees an
  // ordinary end of input.
  char in_tmpl[] = "/tmp/formstore-in-XXXXXX";
  int in_fd = mkstemp(in_tmpl);
  if (in_fd < 0) throw std::runtime_error("mkstemp failed");
  if (!options.input.empty() &&
      ::write(in_fd, options.input.data(), options.input.size()) != static_cast<ssize_t>(options.input.size()))
    throw std::runtime_error("cannot write input");
  // The child's descriptor shares this file offset, so without the rewind it would start at the
  // end of the input.
  lseek(in_fd, 0, SEEK_SET);
  unlink(in_tmpl);

  // The arguments and the environment are made before the fork: the child
  // of a process with threads may only call what is safe in a signal
  // handler until it executes the program (an allocation there can wait
  // forever for a lock that another thread held at the fork).
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Variables about to be set are dropped here as well, so each name in options.env appears
    // once, with its new value.
    if (std::find(options.unset.begin(), options.unset.end(), name) == options.unset.end() && !options.env.count(name))
      environment.push_back(entry);
  }
  for (const auto& [k, v] : options.env) environment.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer into the strings of `environment`, which must not change from here until
  // the fork.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!options.dir.empty() && chdir(options.dir.c_str()) != 0) _exit(127);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in_fd);
  // While the parent holds a write end, drain() would never see the end of that pipe.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_ = out_pipe[0];
  err_ = err_pipe[0];
}

// An unfinished child is waited for, not killed, and its output is discarded.
Child::~Child() {
  if (pid_ > 0) finish();
}

// Works once: later calls find pid_ at -1 and return a default result.
RunResult Child::finish() {
  RunResult result;
  if (pid_ <= 0) return result;
  drain(out_, err_, result.out, result.err);
  close(out_);
  close(err_);
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // Death by a signal becomes 128 plus its number: SIGKILL (9) gives 137.
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return result;
}

RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  return Child(program, args, options).finish();
}

RunOptions in_dir(const std::string& dir, const std::map<std::string, std::string>& env) {
  RunOptions o;
  o.dir = dir;
  o.env = env;
  return o;
}

RunResult run_in(const TempDir& dir, const std::string& program, const std::vector<std::string>& args,
                 const std::string& input) {
  // The fixed user name decides which change logs formput writes, those log_lines(dir, "ana")
  // reads.
  RunOptions o = in_dir(dir, {{"REMOTE_USER", "ana"}, {"TZ", "UTC"}});
  o.input = input;
  return run(program, args, o);
}

std::string listing(const std::string& dir, const std::vector<std::string>& args) {
  RunResult r = run("formlist", args, in_dir(dir));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r.out;
}

// Cuts as well as fills: width 4 turns "A0012" into "A001" and "ab" into "ab" plus two blanks.
std::string pad(const std::string& value, size_t width) {
  std::string v = value.substr(0, width);
  v.resize(width, ' ');
  return v;
}

std::vector<std::string> log_lines(const std::string& dir, const std::string& user) {
  std::vector<std::string> lines;
  std::error_code ec;
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(fs::path(dir) / "user", ec)) {
    std::string file = entry.path().filename();
    // The blank keeps user "ana" from matching the files of "anabel".
    if (file.rfind(user + " ", 0) == 0) files.push_back(entry.path().string());  // "<user> Mon dd"
  }
  // Directory order is unspecified; sorting by name makes the result repeatable.
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

void empty_example(const TempDir& dir) {
  copy_example(dir);
  dir.write("INFO", "    0      0");
  dir.write("HEAD", "");
  dir.write("DOC", "");
  dir.write("H", "");
}

}  // namespace formstore::test
