// End-to-end runs of formput and formputs on small stores: what they write
// into INFO, HEAD, DOC, H and the change log, what they print, their exit
// statuses, and several runs inserting into one store at once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testsupport.h"

extern char** environ;

namespace formstore {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::TempDir;

// Form "inv": header 0 key (data, 6), 1 data (5), 2 unstored (4), 3
// reference into tab.dat (5): header record 6+5+5 + 6*6 + 1 = 53 bytes.
// Six lines of: 0 data (3), 1 data (4): line record 3+4 + 6 = 13 bytes.
constexpr int kKeyWidth = 6;
constexpr long kHeadLen = 53;
constexpr long kLineLen = 13;
constexpr int kLines = 6;

std::string form_text() {
  std::string t = "4 6 2 0\n1 1 6 0\n1 2 5 0\n1 3 4 31\n1 4 5 50 tab.dat 10 5 5\n";
  for (int q = 0; q < kLines; ++q) t += "2 1 3 0\n2 2 4 0\n";
  return t;
}

const char* const kUser = "ana";
const char* const kAddr = "10.0.0.7";

std::string fit(std::string v, size_t width) {
  v.resize(width, ' ');
  return v;
}

std::string info(long documents, long lines) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%5ld %6ld", documents, lines);
  return buf;
}

// A header record; lines missing from `ptr` have no line record.
std::string head(const std::string& key, const std::string& f1, const std::string& ref,
                 const std::map<int, long>& ptr = {}) {
  std::string r = fit(key, 6) + fit(f1, 5) + fit(ref, 5);
  for (int q = 0; q < kLines; ++q) {
    auto it = ptr.find(q);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.6ld", it == ptr.end() ? 0 : it->second);
    r += it == ptr.end() ? "-00001" : buf;
  }
  return r + "\n";
}

std::string line(const std::string& a, const std::string& b, int owner) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%5d\n", owner);
  return fit(a, 3) + fit(b, 4) + buf;
}

std::string keys(const std::vector<std::string>& ks) {
  std::string r;
  for (const std::string& k : ks) r += fit(k, kKeyWidth);
  return r;
}

// What the duplicate-key message puts on the screen: the text centred in
// 78 columns on the message line.
std::string duplicate_message(const std::string& key) {
  std::string msg = key + " \aREGISTRO DUPLICADO ... ABORTADO EL INGRESO ";
  size_t h = (msg.size() + 1) / 2;
  return std::string(39 - h, ' ') + msg + std::string(39 + h - msg.size(), ' ');
}

// The ctime() text of `t` in UTC (the runs get TZ=UTC).
std::string ctime_text(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
  return buf;
}
std::string log_name(const std::string& user, std::time_t t) { return user + ctime_text(t).substr(3, 7); }
std::string stamp(std::time_t t) {
  std::string c = ctime_text(t);
  return c.substr(11, 2) + c.substr(14, 2) + c.substr(17, 2);
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// The store files, H absent when nullopt.
struct Files {
  std::string info, head, doc;
  std::optional<std::string> h;
  bool operator==(const Files&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Files& f) {
  return os << "INFO[" << f.info << "] HEAD[" << f.head << "] DOC[" << f.doc << "] H["
            << (f.h ? *f.h : "<none>") << "]";
}

// A directory with the form "inv", its table, an empty user/ and a store.
class StoreDir {
 public:
  StoreDir() {
    dir_.write("inv", form_text());
    dir_.write("inv.0", "header mask\n");
    dir_.write("inv.1", "detail mask\n");
    dir_.write("tab.dat", "AB   xxxxxREF01yyyyy");
    fs::create_directory(dir_.file("user"));
  }

  const TempDir& dir() const { return dir_; }

  void store(const Files& f) const {
    dir_.write("INFO", f.info);
    dir_.write("HEAD", f.head);
    dir_.write("DOC", f.doc);
    if (f.h) dir_.write("H", *f.h);
  }
  Files files() const {
    Files f{dir_.read("INFO"), dir_.read("HEAD"), dir_.read("DOC"), std::nullopt};
    if (dir_.exists("H")) f.h = dir_.read("H");
    return f;
  }

  test::RunOptions options() const {
    test::RunOptions o;
    o.dir = dir_.path();
    o.env = {{"REMOTE_USER", kUser}, {"REMOTE_ADDR", kAddr}, {"TZ", "UTC"}};
    return o;
  }

  // Runs `program` with the value file `values` and `args` after it.
  RunResult put(const std::string& values, const std::vector<std::string>& args = {},
                const std::string& program = "formput", test::RunOptions o = {}) {
    if (o.dir.empty()) o = options();
    dir_.write("vals", values);
    std::vector<std::string> all = {"inv", "vals"};
    all.insert(all.end(), args.begin(), args.end());
    before_ = std::time(nullptr);
    RunResult r = test::run(program, all, o);
    after_ = std::time(nullptr);
    return r;
  }

  // Sets the time of the last run, for a run not started by put().
  void set_run_time(std::time_t before, std::time_t after) {
    before_ = before;
    after_ = after;
  }

  // The names of the files in user/.
  std::vector<std::string> logs() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.file("user"))) names.push_back(e.path().filename().string());
    return names;
  }

  // Whether `text` is `pattern` with each '@' replaced by the time of the
  // last run as hhmmss (a second that began during the run).
  bool at_run_time(const std::string& text, const std::string& pattern) const {
    for (std::time_t t = before_; t <= after_; ++t)
      if (text == replace_all(pattern, "@", stamp(t))) return true;
    return false;
  }

  // Checks that user/ holds exactly the change log of `user` for the day of
  // the last run and that it reads `expected` ('@' as in at_run_time).
  void expect_log(const std::string& user, const std::string& expected) const {
    std::vector<std::string> names = logs();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0] == log_name(user, before_) || names[0] == log_name(user, after_)) << names[0];
    std::string text = dir_.read("user/" + names[0]);
    EXPECT_TRUE(at_run_time(text, expected)) << text;
  }

  // Every file in user/ is empty.
  void expect_no_log_lines() const {
    for (const std::string& n : logs()) EXPECT_EQ(dir_.read("user/" + n), "") << n;
  }

 private:
  TempDir dir_;
  std::time_t before_ = 0, after_ = 0;
};

// A store of one document A001 with lines 0 and 1.
const Files kOneDocument{info(1, 2), head("A001", "Ana", "AB", {{0, 0}, {1, 1}}),
                         line("p1", "10", 0) + line("p2", "x", 0), keys({"A001"})};

struct SaveCase {
  const char* name;
  Files before;
  std::string values;
  std::vector<std::string> args;
  std::string out, err;
  Files after;
  std::string log;  // '@' stands for hhmmss
  std::string program = "formput";
};

std::vector<std::string> numbered_keys(int n) {
  std::vector<std::string> ks;
  for (int i = 0; i < n; ++i) ks.push_back("D" + std::to_string(100 + i));
  return ks;
}
std::string heads_of(const std::vector<std::string>& ks) {
  std::string r;
  for (const std::string& k : ks) r += head(k, "", "");
  return r;
}

TEST(Formput, SavesDocuments) {
  const std::string old_lines = [] {
    std::string d;
    for (int i = 0; i < 10; ++i) d += line("old", "", 0);
    return d;
  }();
  const std::vector<std::string> k41 = numbered_keys(41);
  const std::string ins = "H00A001\nH01Ana\nH02zz\nH03AB\nD0000p1\nD0001 10\nD0100p2\nD0101x\n";
  const Files empty{info(0, 0), "", "", ""};
  const Files three{info(3, 0), head("K1", "", "") + head("K2", "", "") + head("K3", "", ""), "", keys({"K1"})};

  const SaveCase cases[] = {
      {"insertion into an empty store", empty, ins, {}, "", "",
       {info(1, 2), head("A001", "Ana", "AB", {{0, 0}, {1, 1}}), line("p1", " 10", 0) + line("p2", "x", 0),
        keys({"A001"})},
       "A001:ING:@\n"},
      {"formputs logs by REMOTE_ADDR", empty, ins, {}, "", "",
       {info(1, 2), head("A001", "Ana", "AB", {{0, 0}, {1, 1}}), line("p1", " 10", 0) + line("p2", "x", 0),
        keys({"A001"})},
       "A001:ING:@\n", "formputs"},
      {"new line records in line order; blank or space-led field 0 gets none",
       {info(1, 10), head("OLD", "", ""), old_lines, keys({"OLD"})},
       "H00NEW\nD0000a\nD0100 b\nD0201zz\nD0200c\nD0301x\nD0500e\n", {}, "", "",
       {info(2, 13), head("OLD", "", "") + head("NEW", "", "", {{0, 10}, {2, 11}, {5, 12}}),
        old_lines + line("a", "", 1) + line("c", "zz", 1) + line("e", "", 1), keys({"OLD", "NEW"})},
       "NEW:ING:@\n"},
      {"replace mode blanks what the value file omits", kOneDocument, "H00A001\n", {}, "", "",
       {info(1, 2), head("A001", "", "", {{0, 0}, {1, 1}}), line("", "", 0) + line("", "", 0), keys({"A001"})},
       "A001:01:Ana::@\nA001:03:AB   ::@\nA001:00:00:p1::@\nA001:00:01:10::@\nA001:01:00:p2::@\n"
       "A001:01:01:x::@\nRET\n"},
      {"overlay mode keeps what the value file leaves empty", kOneDocument, "H00A001\nH01Eva\nD0101y\n", {"-O"},
       "", "",
       {info(1, 2), head("A001", "Eva", "AB", {{0, 0}, {1, 1}}), line("p1", "10", 0) + line("p2", "y", 0),
        keys({"A001"})},
       "RET\n"},
      {"change log: changed stored fields only, byte for byte", kOneDocument,
       "H00A001\nH01Eva\nH02qq\nH03AB\nD0000p1\nD0001 12\nD0100p2 \nD0101x\nD0200n\n", {}, "", "",
       {info(1, 3), head("A001", "Eva", "AB", {{0, 0}, {1, 1}, {2, 2}}),
        line("p1", " 12", 0) + line("p2", "x", 0) + line("n", "", 0), keys({"A001"})},
       "A001:01:Ana:Eva:@\nA001:03:AB   :AB:@\nA001:00:01:10: 12:@\nA001:01:00:p2:p2 :@\nA001:02:00::n:@\nRET\n"},
      {"store without H: message, insertion succeeds",
       {info(1, 0), head("K1", "", ""), "", std::nullopt}, "H00K2\n", {}, "", "NO PUEDO ABRIR H en inv",
       {info(2, 0), head("K1", "", "") + head("K2", "", ""), "", std::nullopt}, "K2:ING:@\n"},
      {"store without H: the search reads HEAD",
       {info(1, 0), head("K1", "", ""), "", std::nullopt}, "H00K1\nH01v\n", {}, "", "",
       {info(1, 0), head("K1", "v", ""), "", std::nullopt}, "K1:01::v:@\nK1:03:     ::@\nRET\n"},
      {"H shorter than the count: the other keys come from HEAD", three, "H00K3\nH01v\n", {}, "", "",
       {info(3, 0), head("K1", "", "") + head("K2", "", "") + head("K3", "v", ""), "", keys({"K1"})},
       "K3:01::v:@\nK3:03:     ::@\nRET\n"},
      {"H shorter than the count: the new key is not written out of line", three, "H00K4\n", {}, "", "",
       {info(4, 0), three.head + head("K4", "", ""), "", keys({"K1"})}, "K4:ING:@\n"},
      {"H longer than the count: keys past the count are not used",
       {info(1, 0), head("K1", "", ""), "", keys({"K1", "K9"})}, "H00K9\n", {}, "", "",
       {info(2, 0), head("K1", "", "") + head("K9", "", ""), "", keys({"K1", "K9"})}, "K9:ING:@\n"},
      {"H longer than the count: the new key goes to its record's place",
       {info(1, 0), head("K1", "", ""), "", keys({"K1", "K9"})}, "H00ZZ\n", {}, "", "",
       {info(2, 0), head("K1", "", "") + head("ZZ", "", ""), "", keys({"K1", "ZZ"})}, "ZZ:ING:@\n"},
      {"no H00 finds the document with a blank key",
       {info(2, 0), head("K1", "", "") + head("", "", ""), "", keys({"K1", ""})}, "H01v\n", {}, "", "",
       {info(2, 0), head("K1", "", "") + head("", "v", ""), "", keys({"K1", ""})}, ":01::v:@\n:03:     ::@\nRET\n"},
      {"-N1000 with 41 documents numbers the new one 001041",
       {info(41, 0), heads_of(k41), "", keys(k41)}, "H01x\n", {"-N1000"}, "001041", "",
       {info(42, 0), heads_of(k41) + head("001041", "x", ""), "", keys(k41) + "001041"}, "001041:ING:@\n"},
      {"-N0 numbers by record number and never refuses a key that exists",
       {info(1, 0), head("000001", "", ""), "", ""}, "H00NEW\n", {"-N0"}, "000001", "",
       {info(2, 0), head("000001", "", "") + head("000001", "", ""), "", ""}, "000001:ING:@\n"},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir s;
    s.store(c.before);
    RunResult r = s.put(c.values, c.args, c.program);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(s.files(), c.after);
    s.expect_log(c.program == "formputs" ? kAddr : kUser, c.log);
  }
}

// A key is compared over the key width: trailing blanks do not count, a
// longer key is cut, and the lowest record number wins.
TEST(Formput, FindsDocumentsByTheirFirstKeyWidthCharacters) {
  const std::string heads = head("ABC", "", "") + head("ABCDEF", "", "") + head("DUP", "", "") + head("DUP", "", "");
  const struct {
    const char* key;
    long record;  // -1: inserted
  } cases[] = {{"ABC", 0}, {"ABC ", 0}, {"ABCDEFGH", 1}, {"DUP", 2}, {"AB", -1}, {"abc", -1}, {" ABC", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    StoreDir s;
    s.store({info(4, 0), heads, "", keys({"ABC", "ABCDEF"})});
    RunResult r = s.put(std::string("H00") + c.key + "\nH01NEW\n", {"-O"});
    ASSERT_EQ(r.status, 0);
    Files f = s.files();
    if (c.record < 0) {
      EXPECT_EQ(f.info, info(5, 0));
      EXPECT_EQ(f.head, heads + head(c.key, "NEW", ""));
    } else {
      EXPECT_EQ(f.info, info(4, 0));
      EXPECT_EQ(f.head.substr(static_cast<size_t>(c.record * kHeadLen + kKeyWidth), 5), "NEW  ");
      EXPECT_EQ(f.head.size(), static_cast<size_t>(4 * kHeadLen));
    }
  }
}

// Failures: the status, what is printed, and a store left as it was.
TEST(Formput, FailuresLeaveTheStoreAlone) {
  const Files base{info(1, 0), head("K1", "", ""), "", keys({"K1"})};
  struct Case {
    const char* name;
    Files before;
    std::vector<std::string> args;  // the whole command line
    std::map<std::string, std::string> env;
    int status;
    std::string out;
    bool tool_error;  // one line "formput: ..." on standard error
    void (*prepare)(const TempDir&) = nullptr;
  };
  const Case cases[] = {
      {"fewer than two arguments", base, {"inv"}, {}, 64, "", true},
      {"value file missing", base, {"inv", "nosuch"}, {}, 66, "", true},
      {"form missing", base, {"nosuch", "vals"}, {}, 66, "", true},
      {"reference table missing", base, {"lref", "vals"}, {}, 1, "rddbr : Cannot open nosuch.dat\r\n", true,
       [](const TempDir& d) {
         d.write("lref", "1 1 1 0\n1 1 6 0\n2 1 5 50 nosuch.dat 10 0 5\n");
         d.write("lref.0", "");
         d.write("lref.1", "");
       }},
      {"user/ missing", base, {"inv", "vals"}, {}, 2, "", true,
       [](const TempDir& d) { fs::remove(d.file("user")); }},
      {"a '/' in the user name", base, {"inv", "vals"}, {{"REMOTE_USER", "a/b"}}, 2, "", true},
      {"a control character in the user name", base, {"inv", "vals"}, {{"REMOTE_USER", "a\tb"}}, 2, "", true},
      {"INFO missing", base, {"inv", "vals"}, {}, 77, "No permission ... \r\n", true,
       [](const TempDir& d) { fs::remove(d.file("INFO")); }},
      {"HEAD missing", base, {"inv", "vals"}, {}, 66, "", true, [](const TempDir& d) { fs::remove(d.file("HEAD")); }},
      {"INFO without counters", {"  x", "", "", ""}, {"inv", "vals"}, {}, 65, "", true},
      {"auto-numbered key wider than the key", base, {"inv", "vals", "-N999999"}, {}, 73, "", true},
      {"auto-number base at the top of its range", base, {"inv", "vals", "-N9223372036854775807"}, {}, 73, "", true},
      {"document count at its limit", {info(99999, 0), "", "", std::string(99999 * kKeyWidth, 'k')}, {"inv", "vals"},
       {}, 73, "", true, [](const TempDir& d) { fs::resize_file(d.file("HEAD"), 99999 * kHeadLen); }},
      {"line-record count at its limit", {info(0, 999999), "", "", ""}, {"inv", "vals"}, {}, 73, "", true,
       [](const TempDir& d) { fs::resize_file(d.file("DOC"), 999999 * kLineLen); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir s;
    s.store(c.before);
    s.dir().write("vals", "H00NEW\nD0000a\n");
    if (c.prepare) c.prepare(s.dir());
    Files before = s.files();
    test::RunOptions o = s.options();
    for (const auto& [k, v] : c.env) o.env[k] = v;
    RunResult r = test::run("formput", c.args, o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.tool_error) {
      EXPECT_EQ(r.err.rfind("formput: ", 0), 0u) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(s.files(), before);
    if (fs::exists(s.dir().file("user"))) s.expect_no_log_lines();
  }
}

// A store with damage that a save could see: the update is refused with 65
// and one line naming the damage and formcheck, and neither the store nor
// the change log changes.
TEST(Formput, RefusesToWriteThroughDamage) {
  const std::string two_docs_head = head("A001", "Ana", "AB", {{0, 0}}) + head("B002", "Bob", "AB", {{0, 1}});
  const std::string two_docs_doc = line("p1", "10", 0) + line("q1", "20", 1);
  struct Case {
    const char* name;
    Files before;
    std::string values;
  };
  const Case cases[] = {
      {"a line record named by two documents",
       {info(2, 2), head("A001", "Ana", "AB", {{0, 0}}) + head("B002", "Bob", "AB", {{0, 0}}), two_docs_doc,
        keys({"A001", "B002"})},
       "H00B002\nD0000zz\n"},
      {"a line-record count behind the pointers", {info(2, 1), two_docs_head, two_docs_doc, keys({"A001", "B002"})},
       "H00B002\nD0000zz\n"},
      {"HEAD cut inside a pointer",
       {info(2, 2), two_docs_head.substr(0, two_docs_head.size() - 10), two_docs_doc, keys({"A001", "B002"})},
       "H00C003\n"},
      {"DOC shorter than its count", {info(2, 3), two_docs_head, two_docs_doc, keys({"A001", "B002"})},
       "H00C003\n"},
      {"two keys of H swapped", {info(2, 2), two_docs_head, two_docs_doc, keys({"B002", "A001"})},
       "H00A001\nH01x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir s;
    s.store(c.before);
    RunResult r = s.put(c.values);
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("formput: damaged store: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("formcheck"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(s.files(), c.before);
    s.expect_no_log_lines();
  }
  // H cut inside a key: the cut key is read from HEAD, so the document keeps
  // it and is found, not inserted a second time.
  StoreDir s;
  s.store({info(2, 2), two_docs_head, two_docs_doc, keys({"A001", "B002"}).substr(0, 9)});
  RunResult r = s.put("H00B002\nH01Eve\nD0000q1\nD0001 20\n", {"-O"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(s.files().head, head("A001", "Ana", "AB", {{0, 0}}) + head("B002", "Eve", "AB", {{0, 1}}));
}

// Insert-only and update-only runs, auto-numbering with a blank key, a key
// that cannot be written out, and change-log lines that name the key as
// stored.
TEST(Formput, HonestResults) {
  struct Case {
    const char* name;
    Files before;
    std::string values;
    std::vector<std::string> args;
    int status;
    std::string out;
    Files after;
    std::string log;  // '@': hhmmss; "" no line
    std::string err_has = "";
  };
  const Files one_no_lines{info(1, 0), head("A001", "Ana", "", {}), "", keys({"A001"})};
  const Files blank_key{info(1, 0), head("", "old", "", {}), "", keys({""})};
  const Case cases[] = {
      {"-I refuses an existing key", one_no_lines, "H00A001\nH01x\n", {"-I"}, 65, "", one_no_lines, "",
       "a document with key A001 already exists"},
      {"-I inserts a new key", one_no_lines, "H00B002\nH01x\n", {"-I"}, 0, "",
       {info(2, 0), one_no_lines.head + head("B002", "x", ""), "", keys({"A001", "B002"})}, "B002:ING:@\n"},
      {"-U refuses a missing key", one_no_lines, "H00B002\nH01x\n", {"-U"}, 66, "", one_no_lines, "",
       "no document with key B002"},
      {"-U updates an existing key", one_no_lines, "H00A001\nH01x\n", {"-U", "-O"}, 0, "",
       {info(1, 0), head("A001", "x", ""), "", keys({"A001"})}, "RET\n"},
      {"-N with no key inserts, never rewrites a blank-keyed document", blank_key, "H01new\n", {"-N500"}, 0,
       "000501", {info(2, 0), blank_key.head + head("000501", "new", ""), "", keys({"", "000501"})},
       "000501:ING:@\n"},
      {"-N with a key of blanks inserts too", blank_key, "H00   \nH01new\n", {"-N500"}, 0, "000501",
       {info(2, 0), blank_key.head + head("000501", "new", ""), "", keys({"", "000501"})}, "000501:ING:@\n"},
      {"the ING line names the key cut to the key width", one_no_lines,
       "H00" + std::string(5000, 'K') + "\n", {}, 0, "",
       {info(2, 0), one_no_lines.head + head("KKKKKK", "", ""), "", keys({"A001", "KKKKKK"})}, "KKKKKK:ING:@\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir s;
    s.store(c.before);
    RunResult r = s.put(c.values, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err.rfind("formput: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
    EXPECT_EQ(s.files(), c.after);
    if (c.log.empty())
      s.expect_no_log_lines();
    else
      s.expect_log(kUser, c.log);
  }
  for (const char* help : {"-h", "--help"}) {
    StoreDir s;
    RunResult r = test::run("formput", {help}, s.options());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: formput FORM VALUE-FILE", 0), 0u) << r.out;
  }
}

// The auto-numbered key goes out before the counters are written: when it
// cannot be written, nothing is saved and the status is 74.
TEST(Formput, AutoNumberedKeyThatCannotBeWrittenSavesNothing) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  StoreDir s;
  const Files before{info(1, 0), head("A001", "Ana", "", {}), "", keys({"A001"})};
  s.store(before);
  s.dir().write("vals", "H01x\nD0000a\n");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int full = open("/dev/full", O_WRONLY);
    if (full < 0 || dup2(full, 1) < 0 || chdir(s.dir().path().c_str()) != 0) _exit(120);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    setenv("REMOTE_USER", kUser, 1);
    std::string program = test::tool_path("formput");
    execl(program.c_str(), program.c_str(), "inv", "vals", "-N100", static_cast<char*>(nullptr));
    _exit(121);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 74);
  EXPECT_EQ(s.files().info, before.info);
  EXPECT_EQ(s.files().head, before.head);
  s.expect_no_log_lines();
}

// The change log is created with mode 0666 less the umask, named "(null)"
// without a user name, and only ever appended to.
TEST(Formput, ChangeLogIsCreatedThenAppendedTo) {
  StoreDir s;
  s.store({info(0, 0), "", "", ""});
  test::RunOptions o = s.options();
  o.env.erase("REMOTE_USER");
  o.unset = {"REMOTE_USER"};
  mode_t old_mask = umask(027);
  RunResult first = s.put("H00K1\nH01a\n", {}, "formput", o);
  umask(old_mask);
  ASSERT_EQ(first.status, 0);
  s.expect_log("(null)", "K1:ING:@\n");
  std::vector<std::string> names = s.logs();
  ASSERT_EQ(names.size(), 1u);
  struct stat st{};
  ASSERT_EQ(stat(s.dir().file("user/" + names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  std::string first_text = s.dir().read("user/" + names[0]);
  RunResult second = s.put("H00K1\nH01b\n", {}, "formput", o);
  ASSERT_EQ(second.status, 0);
  std::string text = s.dir().read("user/" + names[0]);
  ASSERT_EQ(text.rfind(first_text, 0), 0u) << text;
  // The blank reference field is loaded at its full width, so it counts as
  // changed when the value file gives it empty.
  EXPECT_TRUE(s.at_run_time(text.substr(first_text.size()), "K1:01:a:b:@\nK1:03:     ::@\nRET\n")) << text;
}

// ---------------------------------------------------------------------------
// Runs that meet a save of another run: the test holds the lock on INFO,
// starts a run, waits until the run waits for the lock, changes the store as
// another run would, and lets it go.

// Whether process `pid` waits for a POSIX lock (a "->" line in /proc/locks).
bool waits_for_lock(pid_t pid) {
  std::ifstream in("/proc/locks");
  std::string l;
  while (std::getline(in, l)) {
    std::istringstream words(l);
    std::string w, arrow;
    words >> w >> arrow;
    if (arrow != "->") continue;
    std::vector<std::string> rest;
    while (words >> w) rest.push_back(w);
    for (const std::string& x : rest)
      if (x == std::to_string(pid)) return true;
  }
  return false;
}

struct MeetCase {
  const char* name;
  Files before;
  std::string values;
  std::vector<std::string> args;
  Files meanwhile;  // what another run saved while this one waited
  std::string out;
  Files after;
  std::string log;  // '@' stands for hhmmss
};

TEST(Formput, RunsMeetingAnotherSave) {
  if (!fs::exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see a run wait for the lock";
  const Files k1{info(1, 0), head("K1", "", ""), "", keys({"K1"})};
  const Files k1k2{info(2, 1), head("K1", "", "") + head("K2", "oth", "", {{0, 0}}), line("o", "", 1),
                   keys({"K1", "K2"})};
  const Files a001{info(1, 1), head("A001", "Ana", "AB", {{0, 0}}), line("p1", "10", 0), keys({"A001"})};
  const Files a001_changed{info(1, 2), head("A001", "Ana", "REF01", {{0, 0}, {1, 1}}),
                           line("p1", "10", 0) + line("p2", "y", 0), keys({"A001"})};
  const MeetCase cases[] = {
      {"the same key inserted meanwhile is refused", k1, "H00K2\nD0000a\n", {}, k1k2, duplicate_message("K2"), k1k2,
       ""},
      {"another key inserted meanwhile: the new document comes after it", k1, "H00K3\nD0000a\n", {}, k1k2, "",
       {info(3, 2), k1k2.head + head("K3", "", "", {{0, 1}}), k1k2.doc + line("a", "", 2), keys({"K1", "K2", "K3"})},
       "K3:ING:@\n"},
      {"overlay keeps a change saved meanwhile", a001, "H00A001\nH01Eva\n", {"-O"}, a001_changed, "",
       {info(1, 2), head("A001", "Eva", "REF01", {{0, 0}, {1, 1}}), a001_changed.doc, keys({"A001"})}, "RET\n"},
      {"replace mode logs against the document as saved meanwhile", a001,
       "H00A001\nH01Ana\nH03REF01\nD0000p1\nD0001z\nD0100p2\nD0101y\n", {}, a001_changed, "",
       {info(1, 2), a001_changed.head, line("p1", "z", 0) + line("p2", "y", 0), keys({"A001"})},
       "A001:00:01:10:z:@\nRET\n"},
  };
  for (const MeetCase& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir s;
    s.store(c.before);
    s.dir().write("vals", c.values);
    s.dir().write("key", "x");
    int info_fd = open(s.dir().file("INFO").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(info_fd, 0);
    ASSERT_EQ(lockf(info_fd, F_LOCK, 0), 0);
    std::vector<std::string> args = {"inv", "vals"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::RunOptions o = s.options();
    std::time_t before = std::time(nullptr);
    o.input = "x";
    test::Child run("formput", args, o);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool waiting = false;
    while (!(waiting = waits_for_lock(run.pid())) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(waiting) << "the run never waited for the lock";
    // The other run's save; INFO through the locked descriptor, since
    // closing any descriptor of INFO would drop the lock.
    s.dir().write("HEAD", c.meanwhile.head);
    s.dir().write("DOC", c.meanwhile.doc);
    if (c.meanwhile.h) s.dir().write("H", *c.meanwhile.h);
    ASSERT_EQ(pwrite(info_fd, c.meanwhile.info.data(), c.meanwhile.info.size(), 0),
              static_cast<ssize_t>(c.meanwhile.info.size()));
    ASSERT_EQ(lockf(info_fd, F_ULOCK, 0), 0);
    RunResult r = run.finish();
    close(info_fd);
    std::time_t after = std::time(nullptr);
    if (c.out.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
    } else {  // a refused duplicate
      EXPECT_EQ(r.status, 65);
      EXPECT_EQ(r.err.rfind("formput: ", 0), 0u) << r.err;
    }
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(s.files(), c.after);
    s.set_run_time(before, after);
    if (c.log.empty())
      s.expect_no_log_lines();
    else
      s.expect_log(kUser, c.log);
  }
}

// ---------------------------------------------------------------------------
// Several processes inserting into one store at once.

// Worker w makes kRuns runs in overlay mode. Even runs insert a key that
// every worker inserts too, in the same order; odd runs a key of its own.
// Each run gives detail line w the value "t<run>", so that the last
// accepted run of each worker can be told from the store.
constexpr int kWorkers = 4;
constexpr int kRuns = 12;

std::string worker_key(int w, int i) { return i % 2 == 0 ? "S" + std::to_string(i / 2) : "U" + std::to_string(w) + "_" + std::to_string(i); }

void worker(const std::string& dir, int w) {
  test::RunOptions o;
  o.dir = dir;
  o.input = "x";
  o.env = {{"REMOTE_USER", "w" + std::to_string(w)}, {"TZ", "UTC"}};
  std::string report;
  for (int i = 0; i < kRuns; ++i) {
    std::string vals = "vals" + std::to_string(w);
    const std::string key = worker_key(w, i);
    test::write_file(dir + "/" + vals, "H00" + key + "\nD0" + std::to_string(w) + "00t" + std::to_string(i) + "\n");
    RunResult r = test::run("formput", {"inv", vals, "-O"}, o);
    bool refused = !r.out.empty();
    // A refused duplicate ends with status 65 and one line on standard error.
    bool clean = refused ? r.out == duplicate_message(key) && r.status == 65 &&
                               r.err.rfind("formput: ", 0) == 0 && r.err.find('\n') == r.err.size() - 1
                         : r.err.empty() && r.status == 0;
    report += std::to_string(r.status) + " " + (refused ? "1" : "0") + " " + (clean ? "1" : "0") + "\n";
  }
  test::write_file(dir + "/report" + std::to_string(w), report);
}

TEST(Formput, ConcurrentInsertions) {
  StoreDir s;
  s.store({info(0, 0), "", "", ""});
  const std::string dir = s.dir().path();

  std::vector<pid_t> pids;
  for (int w = 0; w < kWorkers; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setpgid(0, 0);
      worker(dir, w);
      _exit(0);
    }
    setpgid(pid, pid);
    pids.push_back(pid);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  for (pid_t pid : pids) {
    int st = 0;
    pid_t got;
    while ((got = waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (got == 0) {
      kill(-pid, SIGKILL);
      waitpid(pid, &st, 0);
      ADD_FAILURE() << "a worker did not finish in time";
    } else {
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
  }

  // What each run did: refused (from its output), else inserted or
  // updated (from its worker's change log, one line per accepted run).
  std::map<std::string, int> inserted;                    // key -> insertions
  std::map<std::pair<std::string, int>, int> last_run;    // (key, worker) -> last accepted run
  std::set<std::string> tried;
  for (int w = 0; w < kWorkers; ++w) {
    SCOPED_TRACE("worker " + std::to_string(w));
    std::istringstream report(s.dir().read("report" + std::to_string(w)));
    std::vector<std::string> logs;
    for (const std::string& n : s.logs())
      if (n.rfind("w" + std::to_string(w) + " ", 0) == 0) logs.push_back(n);
    if (logs.size() > 1) GTEST_SKIP() << "the day changed during the test";
    ASSERT_EQ(logs.size(), 1u);
    std::istringstream log(s.dir().read("user/" + logs[0]));
    for (int i = 0; i < kRuns; ++i) {
      const std::string key = worker_key(w, i);
      tried.insert(key);
      int status = -1, refused = 0, clean = 0;  // clean: stderr empty, stdout as expected
      ASSERT_TRUE(report >> status >> refused >> clean) << "run " << i;
      EXPECT_EQ(clean, 1) << key << " status " << status;
      if (refused) continue;
      last_run[{key, w}] = i;
      std::string l;
      ASSERT_TRUE(std::getline(log, l)) << "no log line for run " << i;
      if (l != "RET") {
        EXPECT_EQ(l.rfind(key + ":ING:", 0), 0u) << l;
        EXPECT_EQ(l.size(), key.size() + 5 + 6) << l;
        ++inserted[key];
      }
    }
    std::string extra;
    EXPECT_FALSE(std::getline(log, extra)) << extra;
  }
  for (const std::string& k : tried) EXPECT_EQ(inserted[k], 1) << k;

  // The store: counters equal to what the files hold, each key once, H in
  // record order, every line record named once and owned by its document,
  // and line w holding the value of worker w's last accepted run.
  Files f = s.files();
  long documents = -1, lines = -1;
  ASSERT_EQ(std::sscanf(f.info.c_str(), "%ld%ld", &documents, &lines), 2);
  EXPECT_EQ(f.info.size(), 12u);
  EXPECT_EQ(documents, static_cast<long>(tried.size()));
  EXPECT_EQ(static_cast<long>(f.head.size()), documents * kHeadLen);
  EXPECT_EQ(static_cast<long>(f.doc.size()), lines * kLineLen);
  ASSERT_TRUE(f.h.has_value());
  std::string all_keys;
  std::set<std::string> seen;
  std::set<long> named;
  for (long r = 0; r < documents && (r + 1) * kHeadLen <= static_cast<long>(f.head.size()); ++r) {
    std::string rec = f.head.substr(static_cast<size_t>(r * kHeadLen), kHeadLen);
    std::string key = rec.substr(0, kKeyWidth);
    all_keys += key;
    key.erase(key.find_last_not_of(' ') + 1);
    EXPECT_TRUE(seen.insert(key).second) << "key twice: " << key;
    EXPECT_TRUE(tried.count(key)) << key;
    for (int q = 0; q < kLines; ++q) {
      std::string p = rec.substr(static_cast<size_t>(16 + 6 * q), 6);
      auto it = last_run.find({key, q});
      if (it == last_run.end()) {
        EXPECT_EQ(p, "-00001") << key << " line " << q;
        continue;
      }
      long ptr = std::stol(p);
      ASSERT_TRUE(ptr >= 0 && ptr < lines) << key << " line " << q << ": " << p;
      EXPECT_TRUE(named.insert(ptr).second) << "line record " << ptr << " named twice";
      if ((ptr + 1) * kLineLen > static_cast<long>(f.doc.size())) continue;
      EXPECT_EQ(f.doc.substr(static_cast<size_t>(ptr * kLineLen), kLineLen),
                line("t" + std::to_string(it->second), "", static_cast<int>(r)))
          << key << " line " << q;
    }
  }
  EXPECT_EQ(static_cast<long>(named.size()), lines);
  EXPECT_EQ(*f.h, all_keys);
}

}  // namespace
}  // namespace formstore
