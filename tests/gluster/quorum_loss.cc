// Saves while a replicated volume has lost its quorum (two bricks of three
// down, see replica_test.sh), through every directory that reaches the
// store: each program's save fails with status 74 or 75 and one line
// `program: what went wrong` on standard error, each formweb server answers
// 500 or 503 with the reason, nothing saved before is lost, and once the
// bricks are back and healed the store is exact and takes saves again,
// through the programs and through the servers that ran all along.
//
// FORMSTORE_STORES: the directories, separated by ':' (without it the test
// is skipped); the store is made in "quorum" inside the first one.
// FORMSTORE_QUORUM_LOSE: the command that stops two bricks;
// FORMSTORE_QUORUM_REGAIN: the one that starts them again and waits for the
// self-heal. FORMSTORE_STRESS_SETTLE_MS: how long the client caches may show
// an older store.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "tests/gluster/stress_env.h"
#include "tests/testsupport.h"
#include "tests/web_server.h"

namespace formstore::test {
namespace {

using nlohmann::json;

// Runs the command named by `variable`; a test failure when it fails.
bool run_command(const char* variable) {
  const char* command = std::getenv(variable);
  if (!command) return false;
  std::fflush(stdout);
  int status = std::system(command);
  EXPECT_EQ(status, 0) << variable << ": " << command;
  return status == 0;
}

// The value file of an invoice with key `key` and quantity `quantity`.
std::string invoice(const std::string& key, int quantity) {
  return "H00" + key + "\nH0102122026\nH02C0002\nD0000P00200\nD0002" + std::to_string(quantity) + "\n";
}

// A shell that entered `dir` before the volume lost its quorum, as a front
// end running there all along did: entering a directory of the volume fails
// too while the volume has no quorum, which is not the programs' doing. It
// runs one command at a time.
class ShellIn {
 public:
  explicit ShellIn(const std::string& dir) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (chdir(dir.c_str()) != 0) _exit(1);
      execl("/bin/sh", "sh", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    commands_ = in[1];
    statuses_ = out[0];
  }
  ~ShellIn() {
    close(commands_);
    close(statuses_);
    waitpid(pid_, nullptr, 0);
  }
  ShellIn(const ShellIn&) = delete;
  ShellIn& operator=(const ShellIn&) = delete;

  // Runs `args` with `env`, its output kept in `local` meanwhile.
  RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const TempDir& local) {
    auto quoted = [](const std::string& s) {
      std::string q = "'";
      for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return q + "'";
    };
    std::string line;
    for (const auto& [k, v] : env) line += k + "=" + quoted(v) + " ";
    for (const std::string& a : args) line += quoted(a) + " ";
    line += ">" + quoted(local.file("out")) + " 2>" + quoted(local.file("err")) + "; echo $?\n";
    RunResult r;
    if (::write(commands_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return r;
    std::string status;
    for (char c; ::read(statuses_, &c, 1) == 1 && c != '\n';) status += c;
    r.status = status.empty() ? -1 : std::atoi(status.c_str());
    r.out = local.read("out");
    r.err = local.read("err");
    return r;
  }

 private:
  int pid_ = -1;
  int commands_ = -1;
  int statuses_ = -1;
};

// Runs `program` in the directory of `shell` with the value file `values`,
// bounded by a minute (a program that waits for the volume forever is a
// failure too).
RunResult put(ShellIn& shell, const TempDir& local, const std::string& program, const std::string& values,
              const std::vector<std::string>& options = {}) {
  const std::string file = local.file("values");
  write_file(file, values);
  std::vector<std::string> args = {"timeout", "60", tool_path(program), "invoice", file};
  args.insert(args.end(), options.begin(), options.end());
  return shell.run(args, {{"REMOTE_USER", "quorum"}, {"REMOTE_ADDR", "10.1.2.3"}}, local);
}

// The documents of the store listed through `dir`: the quantities of their
// lines by key.
std::map<std::string, std::vector<std::string>> documents(const std::string& dir) {
  RunOptions o;
  o.dir = dir;
  RunResult r = run("formlist", {"invoice", "h00|", "d02"}, o);
  EXPECT_EQ(r.status, 0) << dir << ": " << r.err;
  std::map<std::string, std::vector<std::string>> docs;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    size_t bar = line.find('|');
    std::string quantity = line.substr(bar + 1);
    quantity.erase(quantity.find_last_not_of(' ') + 1);
    docs[line.substr(0, bar)].push_back(quantity);
  }
  return docs;
}

json web_invoice(const std::string& key, int quantity) {
  return {{"header", {{"h00", key}, {"h01", "01122026"}, {"h02", "C0001"}, {"h04", "20"}}},
          {"lines", {{{"line", 0}, {"fields", {{"d00", "P00100"}, {"d02", std::to_string(quantity)}}}}}}};
}

// A save's failure as a program must report it: status 74 or 75, one line
// naming the program on standard error.
void expect_failure(const RunResult& r, const std::string& program, const std::string& what) {
  std::printf("[ quorum   ] %s: status %d, %s", what.c_str(), r.status, r.err.empty() ? "\n" : r.err.c_str());
  EXPECT_TRUE(r.status == 74 || r.status == 75) << what << ": status " << r.status << ", " << r.err;
  EXPECT_EQ(r.err.rfind(program + ": ", 0), 0u) << what << ": " << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what << ": one line: " << r.err;
}

// A save through formweb refused as it must be: 500 or 503 and the reason.
void expect_web_failure(const httplib::Result& r, const std::string& what) {
  ASSERT_TRUE(r) << what << ": no answer";
  std::printf("[ quorum   ] %s: HTTP %d %s\n", what.c_str(), r->status, r->body.c_str());
  EXPECT_TRUE(r->status == 500 || r->status == 503) << what << ": " << r->status << " " << r->body;
  json body = json::parse(r->body, nullptr, false);
  EXPECT_TRUE(body.is_object() && body.contains("error") && body["error"].is_string() &&
              !body["error"].get<std::string>().empty())
      << what << ": " << r->body;
}

// The quorum lost (FORMSTORE_QUORUM_LOSE) from construction until regain()
// (FORMSTORE_QUORUM_REGAIN), which the destructor calls if the test did not.
class QuorumLost {
 public:
  QuorumLost() { lost_ = run_command("FORMSTORE_QUORUM_LOSE"); }
  ~QuorumLost() {
    if (lost_) regain();
  }
  QuorumLost(const QuorumLost&) = delete;
  QuorumLost& operator=(const QuorumLost&) = delete;
  bool lost() const { return lost_; }
  bool regain() {
    lost_ = false;
    return run_command("FORMSTORE_QUORUM_REGAIN");
  }

 private:
  bool lost_ = false;
};

TEST(QuorumLoss, SavesFailAndNothingSavedIsLost) {
  const std::vector<std::string> dirs = store_dirs("quorum");
  if (dirs.empty() || !std::getenv("FORMSTORE_QUORUM_LOSE") || !std::getenv("FORMSTORE_QUORUM_REGAIN"))
    GTEST_SKIP() << "FORMSTORE_STORES, FORMSTORE_QUORUM_LOSE and FORMSTORE_QUORUM_REGAIN name no volume";
  std::filesystem::create_directory(dirs[0]);
  copy_example(dirs[0]);
  settle();
  std::vector<std::unique_ptr<WebServer>> servers;
  for (const std::string& d : dirs) servers.push_back(std::make_unique<WebServer>(d));
  if (HasFailure()) return;
  TempDir local;
  std::vector<std::unique_ptr<ShellIn>> shells;
  for (const std::string& d : dirs) shells.push_back(std::make_unique<ShellIn>(d));

  // Saved before: documents (key: quantity) acknowledged through every
  // directory by formput, formputs and the server.
  std::map<std::string, std::string> saved;
  std::vector<json> shown;  // W<n>0000 as each server shows it
  for (size_t i = 0; i < dirs.size(); ++i) {
    const std::string n = std::to_string(i);
    for (const std::string program : {"formput", "formputs"}) {
      const std::string key = (program == "formput" ? "P" : "S") + n + "0000";
      RunResult r = put(*shells[i], local, program, invoice(key, 1));
      ASSERT_EQ(r.status, 0) << program << " " << key << ": " << r.err;
      saved[key] = "1";
    }
    httplib::Client c = servers[i]->client();
    auto r = c.Post("/api/forms/invoice/documents", web_invoice("W" + n + "0000", 2).dump(), "application/json");
    ASSERT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
    saved["W" + n + "0000"] = "2";
    auto got = c.Get(("/api/forms/invoice/documents/W" + n + "0000").c_str());
    ASSERT_TRUE(got && got->status == 200) << (got ? got->body : "no answer");
    shown.push_back(json::parse(got->body));
  }

  QuorumLost quorum;
  ASSERT_TRUE(quorum.lost());
  for (size_t i = 0; i < dirs.size(); ++i) {
    const std::string n = std::to_string(i);
    SCOPED_TRACE(dirs[i]);
    ShellIn& shell = *shells[i];
    expect_failure(put(shell, local, "formput", invoice("X" + n + "0001", 3)), "formput", "formput insert in " + n);
    expect_failure(put(shell, local, "formputs", invoice("X" + n + "0002", 3)), "formputs",
                   "formputs insert in " + n);
    expect_failure(put(shell, local, "formput", invoice("P" + n + "0000", 9), {"-O"}), "formput",
                   "formput -O update in " + n);
    expect_failure(put(shell, local, "formput", "H0102122026\nH02C0002\nD0000P00200\nD00023\n", {"-N700000"}),
                   "formput", "formput -N insert in " + n);
    httplib::Client c = servers[i]->client();
    expect_web_failure(
        c.Post("/api/forms/invoice/documents", web_invoice("X" + n + "0003", 3).dump(), "application/json"),
        "formweb insert in " + n);
    const json& d = shown[i];
    json update = {{"version", d["version"]}, {"header", d["input"]["header"]}, {"lines", d["input"]["lines"]}};
    update["lines"][0]["fields"]["d02"] = "9";
    expect_web_failure(c.Put(("/api/forms/invoice/documents/W" + n + "0000").c_str(), update.dump(),
                             "application/json"),
                       "formweb update in " + n);
  }
  ASSERT_TRUE(quorum.regain());
  settle();

  // Exactly what was saved, the same through every directory.
  const auto docs = documents(dirs[0]);
  for (size_t i = 1; i < dirs.size(); ++i) EXPECT_EQ(documents(dirs[i]), docs) << dirs[i];
  for (const auto& [key, quantity] : saved) {
    ASSERT_EQ(docs.count(key), 1u) << key;
    EXPECT_EQ(docs.at(key), std::vector<std::string>{quantity}) << key;
  }
  EXPECT_EQ(docs.size(), 3 + saved.size());
  for (const auto& [key, quantities] : docs) EXPECT_NE(key[0], 'X') << key << " was stored";

  // Saves work again, through the servers that ran all along too.
  for (size_t i = 0; i < dirs.size(); ++i) {
    const std::string n = std::to_string(i);
    RunResult r = put(*shells[i], local, "formput", invoice("Y" + n + "0001", 4));
    EXPECT_EQ(r.status, 0) << r.err;
    auto post = servers[i]->client().Post("/api/forms/invoice/documents", web_invoice("Y" + n + "0002", 5).dump(),
                                          "application/json");
    EXPECT_TRUE(post && post->status == 201) << (post ? post->body : "no answer");
  }
  for (auto& server : servers) EXPECT_EQ(server->stop().status, 0);
  settle();
  const auto after = documents(dirs[0]);
  EXPECT_EQ(after.size(), docs.size() + 2 * dirs.size());
  for (const std::string& d : dirs) {
    EXPECT_EQ(documents(d), after) << d;
    RunOptions o;
    o.dir = d;
    RunResult check = run("formcheck", {"invoice"}, o);
    EXPECT_EQ(check.status, 0) << d << "\n" << check.out << check.err;
    EXPECT_EQ(check.out.find("error "), std::string::npos) << check.out;
  }
}

}  // namespace
}  // namespace formstore::test
