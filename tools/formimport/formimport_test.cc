// formimport end to end: round trips through formexport, the same store
// files, output and change log as one formput run per document, and
// refused runs that leave the store as it was.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testsupport.h"

namespace formstore {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::TempDir;

const std::vector<std::string> kAllFields = {"h00|", "h01|", "h02|", "h03|", "h04|", "h05|",
                                             "d00|", "d01|", "d02|", "d03|", "d04|"};

std::string listing(const TempDir& dir) {
  std::vector<std::string> args = {"invoice"};
  args.insert(args.end(), kAllFields.begin(), kAllFields.end());
  return test::listing(dir.path(), args);
}

std::string store_files(const TempDir& dir) {
  return "INFO[" + dir.read("INFO") + "] HEAD[" + dir.read("HEAD") + "] DOC[" + dir.read("DOC") + "] H[" +
         dir.read("H") + "]";
}

// The change logs in user/, their lines' time stamps left out.
std::string change_logs(const TempDir& dir) {
  std::string all;
  if (!fs::exists(dir.file("user"))) return all;
  for (const auto& e : fs::directory_iterator(dir.file("user"))) {
    std::istringstream lines(test::read_file(e.path().string()));
    for (std::string line; std::getline(lines, line);) {
      const size_t n = line.size();
      if (n >= 7 && line[n - 7] == ':' && line.find_first_not_of("0123456789", n - 6) == std::string::npos)
        line.replace(n - 6, 6, "T");
      all += line + "\n";
    }
  }
  return all;
}

RunResult run_ok(const TempDir& dir, const std::string& program, const std::vector<std::string>& args,
                 const std::string& input = "") {
  RunResult r = test::run_in(dir, program, args, input);
  EXPECT_EQ(r.status, 0) << program << ": " << r.err;
  EXPECT_EQ(r.err, "");
  return r;
}

// The example store with more awkward content, made with formput: a value
// with a comma, quotes, an ISO-8859-1 letter and a leading blank; a document
// with only its line 2; a document whose line 1 keeps its record but is
// blank (absent from the listing).
void awkward_example(const TempDir& dir) {
  test::copy_example(dir);
  dir.write("v1", "H00000104\nH01 a,\"\xe9\"\nH02C0002\nH0410\nD0200P00100\nD0202 7\n");
  dir.write("v2", "H00000101\nH0103122026\nH02C0001\nH0420\nD0000P00100\nD00023\n");
  run_ok(dir, "formput", {"invoice", "v1"});
  run_ok(dir, "formput", {"invoice", "v2"});
  fs::remove_all(dir.file("user"));
  fs::create_directories(dir.file("user"));
}

TEST(Formimport, RoundTripThroughAnEmptyStore) {
  TempDir source;
  awkward_example(source);
  const std::string source_listing = listing(source);
  const std::vector<std::vector<std::string>> exports = {
      {}, {"--stored-only"}, {"--format", "csv"}, {"--format", "csv", "--stored-only"}, {"--format", "csv", "--labels"}};
  for (const std::vector<std::string>& options : exports) {
    std::string name;
    for (const std::string& o : options) name += o + " ";
    SCOPED_TRACE(name);
    std::vector<std::string> args = {"invoice"};
    args.insert(args.end(), options.begin(), options.end());
    const std::string exported = run_ok(source, "formexport", args).out;

    TempDir target;
    test::empty_example(target);
    const bool csv = !options.empty() && options[0] == "--format";
    target.write(csv ? "in.csv" : "in.jsonl", exported);
    run_ok(target, "formimport", {"invoice", csv ? "in.csv" : "in.jsonl"});
    EXPECT_EQ(run_ok(target, "formexport", args).out, exported);
    EXPECT_EQ(listing(target), source_listing);
  }
}

// The value file of one exported document, for formput.
std::string value_file(const nlohmann::json& doc) {
  std::string v;
  char buf[16];
  if (doc.contains("header"))
    for (const auto& [id, value] : doc["header"].items()) v += "H" + id.substr(1) + value.get<std::string>() + "\n";
  if (doc.contains("lines"))
    for (const auto& line : doc["lines"]) {
      std::snprintf(buf, sizeof buf, "D%02d", line["line"].get<int>());
      for (const auto& [id, value] : line["fields"].items()) v += buf + id.substr(1) + value.get<std::string>() + "\n";
    }
  return v;
}

TEST(Formimport, SameAsOneFormputRunPerDocument) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string jsonl;
  };
  const Case cases[] = {
      {"replace: updates, an insertion, a document named twice",
       {},
       R"({"header":{"h00":"000101","h01":"04122026","h02":"C0002","h04":"20"},"lines":[{"line":0,"fields":{"d00":"P00100","d02":"5"}}]})"
       "\n"
       R"({"header":{"h00":"000200","h01":"09122026","h02":"C0003"},"lines":[{"line":1,"fields":{"d00":"P00300","d02":"1"}},{"line":3,"fields":{"d00":"P00400","d02":"2"}}]})"
       "\n"
       R"({"header":{"h00":"000102","h04":"5"}})"
       "\n"
       R"({"header":{"h00":"000101","h01":"05122026"},"lines":[{"line":2,"fields":{"d00":"P00500","d02":"9"}}]})"
       "\n"},
      {"overlay",
       {"-O"},
       R"({"header":{"h00":"000102"},"lines":[{"line":1,"fields":{"d02":"11"}},{"line":3,"fields":{"d00":"P00200"}}]})"
       "\n"
       R"({"header":{"h00":"000300","h04":"7"}})"
       "\n"},
      {"auto-numbering: blank keys are new, a known key is updated",
       {"-N5000"},
       R"({"header":{"h01":"01012027","h02":"C0001"},"lines":[{"line":0,"fields":{"d00":"P00100","d02":"1"}}]})"
       "\n"
       R"({"header":{"h00":"000103","h04":"10"}})"
       "\n"
       R"({"header":{"h01":"02012027"}})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir imported, put;
    test::copy_example(imported);
    test::copy_example(put);
    imported.write("in.jsonl", c.jsonl);
    // In replace mode the documents leave fields out, which formput blanks:
    // formimport does so only when told.
    std::vector<std::string> args = {"invoice", "in.jsonl", "--blank-missing"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult import = run_ok(imported, "formimport", args);

    std::string keys;
    std::istringstream lines(c.jsonl);
    for (std::string line; std::getline(lines, line);) {
      put.write("v", value_file(nlohmann::json::parse(line)));
      std::vector<std::string> put_args = {"invoice", "v"};
      put_args.insert(put_args.end(), c.options.begin(), c.options.end());
      RunResult r = run_ok(put, "formput", put_args);
      if (!r.out.empty()) keys += r.out + "\n";
    }
    EXPECT_EQ(import.out, keys);
    EXPECT_EQ(store_files(imported), store_files(put));
    EXPECT_EQ(change_logs(imported), change_logs(put));
    EXPECT_NE(change_logs(imported), "");
  }
}

// An export imported again into its own store changes nothing: no record
// is rewritten, no line logged. Without REMOTE_USER the change log is named
// after the login name, never "(null)".
TEST(Formimport, UnchangedDocumentsAreNeitherRewrittenNorLogged) {
  TempDir dir;
  test::copy_example(dir);
  for (const char* format : {"jsonl", "csv"}) {
    SCOPED_TRACE(format);
    RunResult exported = run_ok(dir, "formexport", {"invoice", "--stored-only", "--format", format});
    dir.write("all", exported.out);
    const std::string before = store_files(dir);
    RunResult r = run_ok(dir, "formimport", {"invoice", "all", "--format", format});
    EXPECT_EQ(store_files(dir), before);
    EXPECT_EQ(change_logs(dir), "");
  }
  // One changed value: one document logged, with that field only.
  dir.write("one.jsonl",
            R"({"header":{"h00":"000102","h01":"05122026","h02":"C0002","h04":"15"},"lines":[)"
            R"({"line":0,"fields":{"d00":"P00300","d02":"3"}},{"line":1,"fields":{"d00":"P00400","d02":"10"}},)"
            R"({"line":2,"fields":{"d00":"P00500","d02":"1"}}]})" "\n");
  test::RunOptions o = test::in_dir(dir);
  o.unset = {"REMOTE_USER"};
  RunResult r = test::run("formimport", {"invoice", "one.jsonl"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(change_logs(dir), "000102:04:10:15:T\nRET\n");
  for (const auto& e : fs::directory_iterator(dir.file("user")))
    EXPECT_EQ(e.path().filename().string().rfind("(null)", 0), std::string::npos) << e.path();
}

TEST(Formimport, RefusedRunsLeaveTheStoreAsItWas) {
  const std::string good = R"({"header":{"h00":"000400","h01":"01012027"},"lines":[{"line":0,"fields":{"d00":"P00100"}}]})";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;  // the start of the one line on standard error
  };
  const Case cases[] = {
      {"-I and a key of the store", {"-I"}, good + "\n" + R"({"header":{"h00":"000102"}})", 65,
       "formimport: line 2: a document with key \"000102\" already exists"},
      {"-I and a key given twice", {"-I"}, good + "\n" + good + "\n", 65,
       "formimport: line 2: the key \"000400\" is also the key of line 1 (-I)"},
      {"-U and a new key", {"-U", "-O"}, R"({"header":{"h00":"000101"}})" "\n" + good, 66,
       "formimport: line 2: no document with key \"000400\" (nothing was saved)"},
      // The first document is saved twice before the third is refused: the
      // transaction changed nothing the store counts before its commit.
      {"a document named twice, then a refused one", {"-U", "-O"},
       std::string(R"({"header":{"h00":"000101","h01":"02012027"}})") + "\n" +
           R"({"header":{"h00":"000101","h04":"5"}})" + "\n" + R"({"header":{"h00":"000999"}})",
       66, "formimport: line 3: no document with key \"000999\" (nothing was saved)\n"},
      {"a value too wide in the last document", {}, good + "\n" + R"({"header":{"h00":"000401","h04":"123456"}})", 65,
       "formimport: line 2, field h04: the value is wider than the field: at most 5 characters (this one has 6)"},
      {"a malformed last line", {}, good + "\n{\"header\":", 65, "formimport: line 2: not JSON: "},
      // A CSV that names only some stored fields would blank the others of
      // the documents it changes.
      {"a CSV without some columns", {"--format", "csv"}, "h00,h04\n000101,5\n", 65,
       "formimport: line 2: the file has no column for h01, h02, d00, d02: a save in replace mode would blank "
       "what document \"000101\" holds there (give -O to keep it, or --blank-missing to blank it) (nothing was "
       "saved)\n"},
      {"a JSON line giving a line in part", {}, R"({"header":{"h00":"000101","h01":"01012027","h02":"C0001","h04":"5"},"lines":[{"line":0,"fields":{"d02":"7"}}]})", 65,
       "formimport: line 1: detail line 0 gives no value for d00: a save in replace mode would blank what "
       "document \"000101\" holds there (give -O to keep it, or --blank-missing to blank it) (nothing was saved)\n"},
      {"a field the form does not have", {}, R"({"header":{"h06":"x"}})", 65,
       "formimport: line 1, field h06: the form has 6 header fields"},
      {"a character ISO-8859-1 lacks", {}, R"({"header":{"h01":"\u0141"}})", 65,
       "formimport: line 1, field h01: the value holds a character that ISO-8859-1 cannot encode"},
      {"a missing file", {"--format", "jsonl"}, "", 66, "formimport: cannot open nothing-here: "},
      {"-N without a base", {"-N", "x"}, good, 64, "formimport: -N needs a base of 0 or more, not 'x'"},
      {"-I with -U", {"-I", "-U"}, good, 64, "formimport: -I and -U exclude each other"},
      {"an unknown format", {"--format", "xml"}, good, 64, "formimport: unknown format 'xml'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::copy_example(dir);
    const std::string before = store_files(dir);
    dir.write("in", c.input);
    std::vector<std::string> args = {"invoice", c.status == 66 && c.input.empty() ? "nothing-here" : "in"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = test::run_in(dir, "formimport", args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(store_files(dir), before);
    EXPECT_EQ(change_logs(dir), "");
  }

  // Without user/ no change log can be written: status 2, nothing saved.
  TempDir no_logs;
  test::copy_example(no_logs);
  fs::remove_all(no_logs.file("user"));
  const std::string before = store_files(no_logs);
  no_logs.write("in", good);
  RunResult r = test::run_in(no_logs, "formimport", {"invoice", "in"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.substr(0, 48), "formimport: cannot open the change log user/ana ") << r.err;
  EXPECT_EQ(store_files(no_logs), before);
}

// A JSON Lines file of some MiB is read in two halves at once, and the
// first pass keeps the checked documents in memory up to --memory MiB
// (half of it for each half of the file); those past it are read from the
// file again. A file of about 5 MB (3.4 MB of kept values) saved with all
// of it kept, with the first MiB of each half kept, and with none: the same store and
// change log, and the export the documents make. Blank keys under -N make
// a document saved twice, or not at all, show as a document too many or
// too few; keyed documents whose last one gives the first one's key again
// make a document kept in memory be saved again from the file; documents
// that give other lines than the one before show a line left over from it.
TEST(Formimport, DocumentsKeptInMemoryOrReadAgainAreSavedAlike) {
  auto document = [](int k, bool keyed, bool exported) {
    const std::string key = std::to_string(100000 + k);
    std::string text = exported ? R"({"record":)" + std::to_string(k) + R"(,"key":")" + key + "\"," : "";
    text += std::string(R"("header":{)") + (keyed || exported ? R"("h00":")" + key + "\"," : "") +
            R"("h01":"01012027","h02":"C0001","h04":"10"},"lines":[)";
    // Lines k % 4 and (k + 1) % 4: no two documents in a row give the same
    // lines.
    const int lines[2] = {std::min(k % 4, (k + 1) % 4), std::max(k % 4, (k + 1) % 4)};
    for (int q : lines)
      text += std::string(q == lines[0] ? "" : ",") + R"({"line":)" + std::to_string(q) +
              R"(,"fields":{"d00":"P00100","d02":")" + std::to_string((k + q) % 9) + R"("}})";
    return (exported ? "" : "{") + text + "]}\n";
  };
  auto file = [&](bool keyed) {
    std::string jsonl;
    for (int k = 0; k < 30000; ++k) jsonl += document(k, keyed, false);
    if (keyed) jsonl += R"({"header":{"h00":"100000","h01":"02012027","h02":"C0002","h04":"5"}})" "\n";
    return jsonl;
  };
  std::string exported;
  for (int k = 0; k < 30000; ++k) exported += document(k, false, true);
  for (const bool keyed : {false, true}) {
    const std::string jsonl = file(keyed);
    std::optional<std::string> all_kept;
    for (const char* memory : {"512", "2", "0"}) {
      SCOPED_TRACE(std::string(keyed ? "keyed, " : "-N, ") + memory + " MiB");
      TempDir dir;
      test::empty_example(dir);
      dir.write("in.jsonl", jsonl);
      RunResult r = run_ok(dir, "formimport", {"invoice", "in.jsonl", keyed ? "-O" : "-N100000", "--memory", memory});
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), keyed ? 0 : 30000);
      const std::string saved = store_files(dir) + change_logs(dir);
      if (!all_kept) {
        all_kept = saved;
        EXPECT_EQ(dir.read("INFO"), "30000  60000");
        if (keyed) {
          EXPECT_NE(listing(dir).find("100000|02012027|C0002"), std::string::npos);
        } else {
          EXPECT_TRUE(run_ok(dir, "formexport", {"invoice", "--stored-only"}).out == exported)
              << "the export differs from the documents of the file";
        }
      }
      // Compared as a whole: a diff of some MB of store files would take minutes.
      EXPECT_TRUE(saved == *all_kept) << "the store or the change log differs from the run with all kept";
    }
  }
}

// A file read in two halves names a malformed line by its line in the whole
// file, and the first one when each half has one.
TEST(Formimport, MalformedLinesOfAFileReadInHalves) {
  std::string document = R"({"header":{"h01":"01012027","h02":"C0001","h04":"10"},"lines":[)"
                         R"({"line":0,"fields":{"d00":"P00100","d02":"3"}},{"line":1,"fields":{"d00":"P00100","d02":"4"}}]})"
                         "\n";
  for (const std::vector<int>& bad : std::vector<std::vector<int>>{{35001}, {5001, 35001}}) {
    std::string jsonl;
    for (int line = 1; line <= 40000; ++line)
      jsonl += std::find(bad.begin(), bad.end(), line) != bad.end() ? "[]\n" : document;
    TempDir dir;
    test::empty_example(dir);
    dir.write("in.jsonl", jsonl);
    RunResult r = test::run_in(dir, "formimport", {"invoice", "in.jsonl", "-N1"});
    EXPECT_EQ(r.status, 65);
    const std::string expected = "formimport: line " + std::to_string(bad[0]) + ": ";
    EXPECT_EQ(r.err.substr(0, expected.size()), expected) << r.err;
    EXPECT_EQ(dir.read("INFO"), "    0      0");
  }
}

// A CSV file of some MiB is cut where a document starts after its middle.
// The rows of a document (equal header values, no record column) stay
// together, and the quotes before the middle (values holding commas and
// quotes) are counted, so that the cut is never within a quoted value: a
// quoted line end just after the middle is named as one that reads the
// file in order names it.
TEST(Formimport, CsvFileReadInTwoParts) {
  std::string csv = "h00,h01,h02,h04,d00,d02\n";
  std::string exported = "record,line,h00,h01,h02,h04,d00,d02\r\n";
  for (int k = 0; k < 70000; ++k)  // 4.6 MB
    for (int q = 0; q < 1 + k % 3; ++q) {
      const std::string key = std::to_string(100000 + k), qty = std::to_string(q + 1);
      csv += key + R"(,"a,""b",C0001,10,P00100,)" + qty + "\n";
      exported += std::to_string(k) + "," + std::to_string(q) + "," + key + R"(,"a,""b",C0001,10,P00100,)" + qty + "\r\n";
    }
  TempDir dir;
  test::empty_example(dir);
  dir.write("in.csv", csv);
  run_ok(dir, "formimport", {"invoice", "in.csv"});
  EXPECT_EQ(dir.read("INFO"), "70000 139999");
  EXPECT_TRUE(run_ok(dir, "formexport", {"invoice", "--stored-only", "--format", "csv"}).out == exported)
      << "the export differs from the documents of the file";

  // The same file with a line end quoted in the row where the middle is.
  size_t row = csv.rfind('\n', csv.size() / 2) + 1;
  if (csv.size() / 2 - row > 8) row = csv.find('\n', row) + 1;  // the value's line end must be past the middle
  csv.replace(row + 7, 7, "\"a\n\"\"b\"");
  TempDir bad;
  test::empty_example(bad);
  bad.write("in.csv", csv);
  RunResult r = test::run_in(bad, "formimport", {"invoice", "in.csv"});
  EXPECT_EQ(r.status, 65);
  const std::string expected = "formimport: line " + std::to_string(std::count(csv.begin(), csv.begin() + static_cast<long>(row), '\n') + 1) +
                               ", field h01: the value holds a line end";
  EXPECT_EQ(r.err.substr(0, expected.size()), expected) << r.err;
}

TEST(Formimport, StandardInputAndFormatByName) {
  TempDir dir;
  test::empty_example(dir);
  RunResult r = run_ok(dir, "formimport", {"invoice", "-", "-N100"}, R"({"header":{"h01":"01012027"}})" "\n");
  EXPECT_EQ(r.out, "000100\n");
  dir.write("in.CSV", "h01,d00,d02\n02012027,P00100,4\n");
  run_ok(dir, "formimport", {"-N", "100", "invoice", "in.CSV"});
  EXPECT_EQ(run_ok(dir, "formexport", {"invoice", "--format", "csv", "--stored-only"}).out,
            "record,line,h00,h01,h02,h04,d00,d02\r\n"
            "0,,000100,01012027,,,,\r\n"
            "1,0,000101,02012027,,,P00100,4\r\n");
}

// Runs formimport in `dir` with standard error on a pseudo-terminal;
// returns what it wrote there, or nothing when no terminal can be had.
std::optional<std::string> stderr_on_terminal(const TempDir& dir, const std::vector<std::string>& args) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return std::nullopt;
  const std::string program = test::tool_path("formimport");
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    dup2(slave, STDERR_FILENO);
    setenv("REMOTE_USER", "ana", 1);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(slave);
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has ended
    out.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

TEST(Formimport, ProgressOnlyOnATerminal) {
  TempDir dir;
  test::empty_example(dir);
  std::string jsonl;
  for (int k = 0; k < 3; ++k) jsonl += R"({"header":{"h01":"01012027"}})" "\n";
  dir.write("in.jsonl", jsonl);
  std::optional<std::string> err = stderr_on_terminal(dir, {"invoice", "in.jsonl", "-N1"});
  if (!err) GTEST_SKIP() << "no pseudo-terminal: openpty failed";
  EXPECT_NE(err->find("formimport: 3 of 3 documents, "), std::string::npos) << *err;
  EXPECT_NE(err->find(", saved"), std::string::npos) << *err;
  // Elsewhere (every other test) standard error stays empty.
  EXPECT_EQ(run_ok(dir, "formimport", {"invoice", "in.jsonl", "-N1"}).err, "");
}

}  // namespace
}  // namespace formstore
