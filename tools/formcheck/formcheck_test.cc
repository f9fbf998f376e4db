// End-to-end runs of formcheck on small stores, each damaged in one way.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testsupport.h"

namespace formstore {
namespace {

using test::run;
using test::RunResult;
using test::TempDir;

using Files = std::map<std::string, std::string>;

// Form "f": header key (4), name (6), customer (4, a reference into table 1,
// t.dat: records of 10 bytes, key 4, data slice 5 from offset 4, with its
// key file t.); three
// detail lines of code (4) and amount (5). Header records are 4 + 6 + 4 +
// 3 * 6 + 1 = 33 bytes, line records 4 + 5 + 6 = 15.
constexpr long kHeadLen = 33, kPointers = 14, kLineLen = 15;

// A001 has lines 0 and 2 (records 0 and 1), B002 line 0 (record 2), C003 no
// line.
Files sound_store() {
  // INFO holds the document count in 5 columns and the line record count in 7. Each DOC record
  // ends with the number of the header record that owns it, in 5 columns, and a line end. H
  // repeats the header keys in record order, and a pointer of -00001 means that the document has
  // no such line.
  return {
      {"f",
       "3 3 2 0\n1 1 4 0\n1 10 6 0\n1 20 4 50 t.dat 10 4 5\n"
       "2 1 4 0\n2 10 5 0\n3 1 4 0\n3 10 5 0\n4 1 4 0\n4 10 5 0\n"},
      {"f.0", "header\n"},
      {"f.1", "line\n"},
      {"t.dat", "C001alice C002bobby "},
      {"t.", "C001C002"},
      {"INFO", "    3      3"},
      {"HEAD",
       "A001ana   C001000000-00001000001\n"
       "B002bob   C002000002-00001-00001\n"
       "C003cy    C001-00001-00001-00001\n"},
      {"DOC",
       "p1  10       0\n"
       "p3  30       0\n"
       "q1  5        1\n"},
      {"H", "A001B002C003"},
  };
}

// The reference for the expected contents after a repair. cases() copies from it, which works
// because that table is built on its first call, inside a running test.
const Files kSound = sound_store();

// Overwrites the bytes of `file` at `at`.
void put(std::string& file, long at, const std::string& bytes) { file.replace(static_cast<size_t>(at), bytes.size(), bytes); }
// Sets the 6-byte pointer of line q in header record r. For r = 1, q = 1 the offset is 33 + 14 + 6
// = 53. `text` must have 6 bytes, or the pointers around it change too.
void pointer(Files& f, long r, int q, const std::string& text) { put(f["HEAD"], r * kHeadLen + kPointers + 6 * q, text); }
// Sets the last 6 bytes of line record p: five for the owner and one for the line end, which
// `text` has to include.
void owner(Files& f, long p, const std::string& text) { put(f["DOC"], p * kLineLen + 9, text); }

// One kind of damage: what the check reports (each finding up to its colon),
// its status, the status of --repair and the store files that the repair
// changes (the others must stay as they were).
struct Case {
  const char* name;
  // Works on the files in memory before they are written; erasing an entry makes the file missing,
  // while an empty string leaves an empty file.
  std::function<void(Files&)> damage;
  // The order does not matter, because both sides are sorted before they are compared, but a
  // finding expected twice must be listed twice.
  std::vector<std::string> findings;
  int status;
  int repair_status;
  Files repaired;
  // Texts that the output of the check and of the repair must hold (the
  // keys of what the repair drops, the advice), and texts it must not hold.
  std::vector<std::string> says = {};
  // Checked against the outputs of both runs together, like `says`.
  std::vector<std::string> never_says = {};
};

// The sound store with header record r's line pointers set to `pointers`
// (line, text).
std::string head_with(std::vector<std::pair<int, std::string>> pointers, long r = 1) {
  Files s = sound_store();
  for (const auto& [q, text] : pointers) pointer(s, r, q, text);
  return s["HEAD"];
}

const std::vector<Case>& cases() {
  // The values of an entry follow the fields of Case: name, damage, findings, the two statuses,
  // the changed files, then the required and the forbidden texts.
  static const std::vector<Case> kCases = {
      {"Sound", [](Files&) {}, {}, 0, 0, {}},
      {"HHoldsFewerKeysThanDocuments", [](Files& f) { f["H"] = "A001B002"; }, {}, 0, 0, {}},
      {"NoH", [](Files& f) { f.erase("H"); }, {"warning H"}, 0, 0, {{"H", kSound.at("H")}},
       {"NO PUEDO ABRIR H", "repaired H: created"}},
      {"NoHAndTheLastHeaderRecordCutShort",
       [](Files& f) {
         // HEAD keeps 2 * 33 + 3 = 69 bytes, so the third record is just "C00". The repair drops
         // it, and the new H must hold the two remaining keys, not three.
         f.erase("H");
         f["HEAD"].resize(2 * kHeadLen + 3);
       },
       {"warning H", "error HEAD record 2"}, 4, 1,
       {{"INFO", "    2      3"}, {"HEAD", kSound.at("HEAD").substr(0, 2 * kHeadLen)}, {"H", "A001B002"}},
       {"key 'C00' cut short"}},
      {"InfoEmpty", [](Files& f) { f["INFO"] = ""; }, {"error INFO"}, 4, 1, {{"INFO", "    3      3"}},
       {"'    3      3'"}},
      {"InfoMissing", [](Files& f) { f.erase("INFO"); }, {"error INFO"}, 4, 1, {{"INFO", "    3      3"}},
       {"INFO: missing", "repaired INFO: created"}},
      {"InfoMissingWithTailsAndStaleH",
       [](Files& f) {
         // Without counters the sizes decide: DOC has 4 * 15 bytes, so the count becomes 4 and the
         // extra record stays as a line record that nothing names. In a store with INFO the same
         // bytes would be a tail to cut.
         f.erase("INFO");
         f["H"] = "A001B00X";
         f["DOC"] += "zz  0        2\n";
       },
       {"error INFO", "error H record 1", "note DOC"}, 4, 1, {{"INFO", "    3      4"}, {"H", kSound.at("H")}}},
      // HEAD or DOC not whole: the counters cannot be told; only INFO is
      // reported, with what to restore, and nothing changes.
      {"InfoEmptyAndHeadCutShort",
       [](Files& f) {
         // Leaves 98 bytes, two whole records and 32 bytes. The number of documents cannot be told
         // from that, so the repair must leave INFO empty.
         f["INFO"] = "";
         f["HEAD"].pop_back();
       },
       {"error INFO"}, 4, 4, {}, {"HEAD ends with 32 bytes", "restore INFO from a copy"}},
      {"InfoMissingAndDocCutShort",
       [](Files& f) {
         // The same for DOC, with INFO absent instead of empty: 44 bytes are two whole records and
         // 14 bytes.
         f.erase("INFO");
         f["DOC"].pop_back();
       },
       {"error INFO"}, 4, 4, {}, {"DOC ends with 14 bytes", "restore INFO from a copy"}},
      {"InfoEmptyAndAPointerPastDoc",
       [](Files& f) {
         // DOC has records 0 to 2. A pointer to 3 contradicts a count taken from its size, so no
         // counters may be written.
         f["INFO"] = "";
         pointer(f, 2, 1, "000003");
       },
       {"error INFO"}, 4, 4, {}, {"header record 2 names line record 3"}},
      {"InfoEmptyAndALineEndInAHeaderRecord",
       [](Files& f) {
         // Byte 5 lies in the name field of the first record. The length of HEAD is still right,
         // so the size alone would not show this damage.
         f["INFO"] = "";
         put(f["HEAD"], 5, "\n");
       },
       {"error INFO"}, 4, 4, {}, {"header record 0 of HEAD holds a line end inside"}},
      {"TailsOfAStoppedInsertion",
       [](Files& f) {
         // Whole records were added to all three files, but INFO still says 3 and 3. They lie past
         // the counters, so they are notes, the status is 0, and the repair cuts them off.
         f["HEAD"] += "D004dan   C002000003-00001-00001\n";
         f["DOC"] += "r1  1        3\n";
         f["H"] += "D004";
       },
       {"note HEAD", "note DOC", "note H"},
       0,
       0,
       {{"HEAD", kSound.at("HEAD")}, {"DOC", kSound.at("DOC")}, {"H", kSound.at("H")}}},
      {"PiecesOfRecordsPastTheCounters",
       [](Files& f) {
         // As above with pieces of 3, 2 and 1 bytes, which are not whole records of their files.
         f["HEAD"] += "E00";
         f["DOC"] += "xx";
         f["H"] += "E";
       },
       {"note HEAD", "note DOC", "note H"},
       0,
       0,
       {{"HEAD", kSound.at("HEAD")}, {"DOC", kSound.at("DOC")}, {"H", kSound.at("H")}}},
      {"HKeyDiffersFromHeaderKey", [](Files& f) { f["H"] = "A001B00XC003"; }, {"error H record 1"}, 4, 1,
       {{"H", kSound.at("H")}}},
      {"HOutOfLineAndLonger", [](Files& f) { f["H"] = "A001XXXXYYYYD004"; }, {"error H record 1", "note H"}, 4, 1,
       {{"H", kSound.at("H")}}},
      {"DocumentCountPastHead", [](Files& f) { f["INFO"] = "    4      3"; }, {"error HEAD record 3"}, 4, 1,
       {{"INFO", "    3      3"}}},
      {"LastHeaderRecordCutShort",
       [](Files& f) { f["HEAD"].resize(2 * kHeadLen + 10); },
       {"error HEAD record 2"},
       4,
       1,
       {{"INFO", "    2      3"}, {"HEAD", kSound.at("HEAD").substr(0, 2 * kHeadLen)}, {"H", "A001B002"}},
       {"key 'C003'", "repaired HEAD record 2: dropped", "its bytes are in HEAD."}},
      {"HeaderRecordsMissingWhoseKeysHHolds",
       [](Files& f) {
         // One header record is left while INFO counts four, so three documents have no bytes.
         // Their keys survive in H alone, and the repair has to print them before it shortens that
         // file. Line record 2, once named by B002, is then named by nothing, hence the note.
         f["HEAD"].resize(kHeadLen);
         f["INFO"] = "    4      3";
         f["H"] += "D004";
       },
       {"error HEAD record 1", "note DOC"}, 4, 1,
       {{"INFO", "    1      3"}, {"H", "A001"}}, {"3 counted documents have no bytes in HEAD", "'B002', 'C003', 'D004'"}},
      {"LastHeaderRecordLacksOnlyItsLineEnd", [](Files& f) { f["HEAD"].pop_back(); }, {"error HEAD record 2"}, 4, 1,
       {{"HEAD", kSound.at("HEAD")}}},
      {"HeaderRecordWithoutLineEnd", [](Files& f) { put(f["HEAD"], 2 * kHeadLen - 1, "X"); },
       {"error HEAD record 1"}, 4, 4, {}},
      {"PointerNotSixDigits", [](Files& f) { pointer(f, 0, 2, "0000x1"); },
       {"error HEAD record 0 line 2", "note DOC"}, 4, 4, {}},
      {"NegativePointerOtherThanNone",
       [](Files& f) { pointer(f, 0, 2, "-00002"); },
       {"error HEAD record 0 line 2", "note DOC"},
       4,
       1,
       {{"HEAD", [] {
           // The bad pointer becomes the regular "none". Line record 1, which it used to name,
           // stays in DOC unnamed, so the count in INFO does not change.
           Files s = sound_store();
           pointer(s, 0, 2, "-00001");
           return s["HEAD"];
         }()}}},
      {"MinusZeroPointerIsRecordZero", [](Files& f) { pointer(f, 0, 1, "-00000"); },
       {"error HEAD record 0 line 1"}, 4, 4, {}},
      {"PointerPastTheEndOfDoc", [](Files& f) { pointer(f, 0, 1, "000007"); }, {"error HEAD record 0 line 1"}, 4, 1,
       {{"HEAD", kSound.at("HEAD")}}},
      {"PointerToARecordPastTheCounters",
       [](Files& f) {
         // Record 3 is whole and owned by B002, which also names it. The repair raises the count
         // to 4 and so keeps the line, instead of emptying the pointer.
         f["DOC"] += "q2  6        1\n";
         pointer(f, 1, 1, "000003");
       },
       {"error HEAD record 1 line 1"},
       4,
       1,
       {{"INFO", "    3      4"}}},
      {"OwnerIsAnotherDocument", [](Files& f) { owner(f, 1, "    2\n"); }, {"error DOC record 1"}, 4, 4, {},
       {"line 2 of document 'A001'", "one of document 'C003'", "Compare", "only if it is right"}},
      {"ZeroByteInAHeaderRecord", [](Files& f) { put(f["HEAD"], kHeadLen + 5, std::string(1, '\0')); },
       {"error HEAD record 1"}, 4, 4, {}, {"no listing shows document 'B002'"}},
      {"LineRecordWithoutItsLineEnd", [](Files& f) { put(f["DOC"], 2 * kLineLen - 1, "x"); },
       {"error DOC record 1"}, 4, 4, {}, {"no listing shows line 2 of document 'A001'"}},
      {"OwnerUnreadable", [](Files& f) { owner(f, 2, "   x1\n"); }, {"error DOC record 2"}, 4, 4, {},
       {"line 0 of document 'B002'", "compare that line with a copy"}},
      // Each document names the other's line record: setting the owner
      // numbers would make the swap permanent.
      {"LineRecordsSwapped",
       [](Files& f) {
         // A001 now names record 2, owned by header record 1, and B002 names record 0, owned by
         // header record 0. Both owners disagree, and the advice must not be to change them.
         pointer(f, 0, 0, "000002");
         pointer(f, 1, 0, "000000");
       },
       {"error DOC record 0", "error DOC record 2"}, 4, 4, {},
       {"swapped", "do not change the owner numbers"}, {"set the owner number"}},
      {"LineRecordNamedTwiceOwnedByTheFirst", [](Files& f) { pointer(f, 2, 0, "000002"); },
       {"error HEAD record 2 line 0"}, 4, 4, {},
       {"names document 'B002'", "the pointer of line 0 of document 'C003' (header record 2) is most likely the wrong one"},
       {"error DOC"}},
      {"LineRecordNamedTwiceOwnedByTheSecond", [](Files& f) { pointer(f, 0, 1, "000002"); },
       {"error HEAD record 1 line 0"}, 4, 4, {},
       {"the pointer of line 1 of document 'A001' (header record 0) is most likely the wrong one"}},
      {"DuplicateKeys",
       [](Files& f) {
         // H gets the same change, so that the repeated key is the one thing left to report. It is
         // a warning, and the repair leaves both documents alone.
         put(f["HEAD"], 2 * kHeadLen, "A001");
         f["H"] = "A001B002A001";
       },
       {"warning HEAD record 2"},
       0,
       0,
       {}},
      {"LineRecordNamedByNothing",
       [](Files& f) {
         // INFO counts this record, unlike the tail in TailsOfAStoppedInsertion, so it is noted
         // but must stay in DOC.
         f["DOC"] += "zz  0        2\n";
         f["INFO"] = "    3      4";
       },
       {"note DOC"},
       0,
       0,
       {}},
      {"ReferenceMissingFromTable", [](Files& f) { put(f["HEAD"], kHeadLen + 10, "C009"); }, {"warning t.dat"}, 0, 0,
       {}},
      {"KeyFileDisagreesWithTable", [](Files& f) { f["t."] = "C001C00X"; }, {"warning t.", "warning t.dat"}, 0, 0, {}},
      {"KeyFileMissesAKey", [](Files& f) { f["t."] = "C001"; }, {"warning t.", "warning t.dat"}, 0, 0, {}},
      {"InfoWithoutNumbers", [](Files& f) { f["INFO"] = "abcdefghijkl"; }, {"error INFO"}, 4, 4, {}},
      {"InfoCutShort", [](Files& f) { f["INFO"] = "    3"; }, {"error INFO"}, 4, 4, {}},
      {"InfoNegativeCount", [](Files& f) { f["INFO"] = "   -1      3"; }, {"error INFO"}, 4, 4, {}},
      {"InfoWithBytesAfterTheCounters", [](Files& f) { f["INFO"] += "\n"; }, {"warning INFO"}, 0, 0, {}},
      {"InfoNotInFixedWidth", [](Files& f) { f["INFO"] = "3 3         "; }, {"warning INFO"}, 0, 0, {}},
      {"DocShorterThanCount",
       [](Files& f) { f["DOC"].resize(2 * kLineLen); },
       {"error DOC record 2"},
       4,
       1,
       {{"INFO", "    3      2"}, {"HEAD", head_with({{0, "-00001"}})}}},
      {"LastLineRecordLacksOnlyItsLineEnd", [](Files& f) { f["DOC"].pop_back(); }, {"error DOC record 2"}, 4, 1,
       {{"DOC", kSound.at("DOC")}}},
      {"MissingLineRecordNamedTwice",
       [](Files& f) {
         // Record 2 is gone and both B002 and C003 name it. That is one error, and both pointers
         // are emptied; for C003 this gives back the sound value, so the expected HEAD differs in
         // B002 alone.
         f["DOC"].resize(2 * kLineLen);
         pointer(f, 2, 0, "000002");
       },
       {"error DOC record 2"},
       4,
       1,
       {{"INFO", "    3      2"}, {"HEAD", head_with({{0, "-00001"}})}}},
      // A line end inside a record moves what the loader reads after it: the
      // tail of DOC, which such a record may name, stays.
      {"LineEndInsideAHeaderRecord",
       [](Files& f) {
         // Byte 38 is in the name of B002. Its pointers are then not checked, so record 2 looks
         // unnamed and gives the second note.
         put(f["HEAD"], kHeadLen + 5, "\n");
         f["DOC"] += "r1  1        3\n";
       },
       {"error HEAD record 1", "note DOC", "note DOC"},  // the tail; record 2, named by nothing checked
       4,
       4,
       {}},
      // No listing shows a line record cut short: the repair drops it,
      // naming the line, and its bytes stay in the backup.
      {"NamedLineRecordCutShort", [](Files& f) { f["DOC"].resize(2 * kLineLen + 10); }, {"error DOC record 2"}, 4, 1,
       {{"INFO", "    3      2"}, {"HEAD", head_with({{0, "-00001"}})}, {"DOC", kSound.at("DOC").substr(0, 2 * kLineLen)}},
       {"line 0 of document 'B002'", "10 of its 15 bytes", "its bytes are in DOC."}},
      {"CutLineRecordNamedTwice",
       [](Files& f) {
         // DOC keeps 40 bytes, the last 10 of them a piece of record 2. Two documents name that
         // piece, and the repair must say which line of each it empties.
         f["DOC"].resize(2 * kLineLen + 10);
         pointer(f, 2, 0, "000002");
       },
       {"error DOC record 2"}, 4, 1,
       {{"INFO", "    3      2"}, {"HEAD", head_with({{0, "-00001"}})}, {"DOC", kSound.at("DOC").substr(0, 2 * kLineLen)}},
       {"empties line 0 of document 'B002' (header record 1) and line 0 of document 'C003'"}},
      {"PointerToACutRecordPastTheCounters",
       [](Files& f) {
         // The piece lies past the counters, so INFO stays as it is. Dropping it and emptying the
         // pointer brings back the sound HEAD and DOC.
         f["DOC"] += "q2  6 ";
         pointer(f, 1, 1, "000003");
       },
       {"error HEAD record 1 line 1", "note DOC"}, 4, 1, {{"DOC", kSound.at("DOC")}, {"HEAD", kSound.at("HEAD")}},
       {"line 1 of document 'B002'", "6 of its 15 bytes", "repaired DOC record 3: dropped"}},
      {"FormDoesNotFitTheStore", [](Files& f) { put(f["f"], f["f"].find("1 10 6 0"), "1 10 7 0"); }, {"error f"}, 4,
       4, {}},
      {"TableMissing",
       [](Files& f) {
         // The table and its key file both go, so the customer references cannot be looked up. The
         // check still runs to its end, and the repair can do nothing about it.
         f.erase("t.dat");
         f.erase("t.");
       },
       {"error t.dat"},
       4,
       4,
       {}},
      {"SeveralAtOnce",
       [](Files& f) {
         // Four findings in three files, mended by a single repair run. Record 3 is an uncounted
         // tail and pointer 9 names nothing, so INFO needs no change.
         f["H"] = "A001B002C00XD004";
         f["DOC"] += "r1  1        3\n";
         pointer(f, 0, 1, "000009");
       },
       {"error H record 2", "error HEAD record 0 line 1", "note DOC", "note H"},
       4,
       1,
       {{"H", kSound.at("H")}, {"DOC", kSound.at("DOC")}, {"HEAD", kSound.at("HEAD")}}},
  };
  return kCases;
}

// The files compared before and after each run. A repair may change these; the form, the table and
// its key file are not compared.
const char* const kStoreFiles[] = {"INFO", "HEAD", "DOC", "H"};

void write_files(const TempDir& dir, const Files& files) {
  for (const auto& [name, content] : files) dir.write(name, content);
}

// Every finding of a text report, up to its colon, sorted.
std::vector<std::string> places(const std::string& out) {
  std::vector<std::string> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // The summary is a total and not a finding, so it must not enter the comparison.
    if (line.rfind("summary:", 0) == 0) continue;
    found.push_back(line.substr(0, line.find(':')));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The documents a listing shows (of a damaged store too: the whole ones,
// before it names the damage with status 65); nothing when it cannot read the
// store at all.
std::string listing(const TempDir& dir) {
  RunResult r = run("formlist", {"f", "h00|", "h01|", "h02|", "d00|", "d01|"}, test::in_dir(dir));
  return r.status == 0 || r.status == 65 ? r.out : "";
}

// True when everything the listing `before` shows (lines of h00|h01|h02|
// d00|d01|) is in `after`: a repair may make whole, and so listed, what was
// not, never the other way round. A document listed without lines is kept
// when it is listed at all.
bool shows_all_of(const std::string& after, const std::string& before) {
  // Every row of `before` is searched in all rows of `after`, so the order of the documents may
  // change.
  std::vector<std::string> shown;
  std::istringstream a(after), b(before);
  for (std::string line; std::getline(a, line);) shown.push_back(line);
  for (std::string want; std::getline(b, want);) {
    // Finds the position after the third bar, where the header fields h00, h01 and h02 end and the
    // line fields begin.
    const size_t header_end = want.find('|', want.find('|', want.find('|') + 1) + 1) + 1;
    // Two bars with nothing between them mean empty d00 and d01. Such a row is matched by its
    // header part alone, since after a repair the document may be listed with lines.
    const bool without_lines = want.substr(header_end) == "||";
    bool found = false;
    for (const std::string& got : shown)
      found = found || got == want || (without_lines && got.compare(0, header_end, want, 0, header_end) == 0);
    if (!found) return false;
  }
  return true;
}

// The backups in `dir`, by the file they copy.
std::map<std::string, std::string> backups(const TempDir& dir) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename();
    // The key is the name up to the first dot, so a copy whose name starts with "HEAD." is found
    // under "HEAD". The length test leaves out a file called just ".bak".
    if (name.size() > 4 && name.ends_with(".bak")) found[name.substr(0, name.find('.'))] = dir.read(name);
  }
  return found;
}

// Takes each case through a plain check, a repair and a second check, with a listing before and
// after the repair. The plain check must change nothing, the repair must change exactly the
// expected files, and no document or line that was listed may disappear.
TEST(FormcheckTest, FindsEachDamageAndRepairsOnlyWhatLosesNothing) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Files damaged = sound_store();
    c.damage(damaged);
    write_files(dir, damaged);

    RunResult check = run("formcheck", {"f"}, in_dir(dir));
    EXPECT_EQ(check.status, c.status) << check.out << check.err;
    std::vector<std::string> expected = c.findings;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(places(check.out), expected) << check.out;
    EXPECT_NE(check.out.find("summary: errors "), std::string::npos) << check.out;
    // read() gives "" for an empty and for a missing file alike, so the next loop compares
    // existence as well. Without it, a check that created INFO would go unnoticed.
    for (const char* name : kStoreFiles) EXPECT_EQ(dir.read(name), damaged.count(name) ? damaged[name] : "");
    for (const char* name : kStoreFiles) EXPECT_EQ(dir.exists(name), damaged.count(name) > 0) << name;

    // Has to be taken before the repair, while the store still holds the damage.
    const std::string before = listing(dir);
    RunResult repair = run("formcheck", {"f", "--repair"}, in_dir(dir));
    EXPECT_EQ(repair.status, c.repair_status) << repair.out << repair.err;
    for (const std::string& text : c.says) EXPECT_NE((check.out + repair.out).find(text), std::string::npos) << text;
    for (const std::string& text : c.never_says) EXPECT_EQ((check.out + repair.out).find(text), std::string::npos) << text;
    std::set<std::string> changed;  // the files with bytes before, which a copy keeps
    for (const char* name : kStoreFiles) {
      std::string was = damaged.count(name) ? damaged[name] : "";
      std::string want = c.repaired.count(name) ? c.repaired.at(name) : was;
      EXPECT_EQ(dir.read(name), want) << name;
      // A file that was missing or empty has no bytes to keep, so no copy is expected for it, as
      // in InfoEmpty and NoH.
      if (want != was && !was.empty()) changed.insert(name);
    }
    std::map<std::string, std::string> copies = backups(dir);
    std::set<std::string> copied;
    for (const auto& [name, content] : copies) {
      copied.insert(name);
      // The copy must hold the damaged content from before the first change, even when several
      // repairs touch the same file.
      EXPECT_EQ(content, damaged[name]) << "backup of " << name;
    }
    // Equal sets also catch a copy made of a file that the repair did not change.
    EXPECT_EQ(copied, changed);
    EXPECT_TRUE(shows_all_of(listing(dir), before)) << "after:\n" << listing(dir) << "before:\n" << before;

    RunResult again = run("formcheck", {"f", "--json"}, in_dir(dir));
    // After a repair that ended with 0 or 1 the store has no errors, so the next check gives 0; a
    // 4 stays 4.
    EXPECT_EQ(again.status, c.repair_status == 4 ? 4 : 0) << again.out;
    // Also holds for the cases that stay at 4: one run must do all it can and leave nothing marked
    // repairable.
    EXPECT_EQ(again.out.find("\"repairable\":true"), std::string::npos) << again.out;
  }
}

TEST(FormcheckTest, JsonLinesCarryTheSameFindingsAndTheRepairs) {
  TempDir dir;
  Files damaged = sound_store();
  pointer(damaged, 1, 2, "000042");
  damaged["HEAD"] += "E00";
  write_files(dir, damaged);

  RunResult r = run("formcheck", {"--json", "f", "--repair"}, in_dir(dir));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::map<std::string, std::vector<nlohmann::json>> by_kind;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json j = nlohmann::json::parse(line);
    // Objects of one kind keep the order in which they were printed, which the checks by index
    // below depend on.
    by_kind[j["kind"]].push_back(j);
  }
  ASSERT_EQ(by_kind["error"].size(), 1u) << r.out;
  const nlohmann::json& error = by_kind["error"][0];
  EXPECT_EQ(error["file"], "HEAD");
  EXPECT_EQ(error["record"], 1);
  EXPECT_EQ(error["line"], 2);
  EXPECT_EQ(error["repairable"], true);
  EXPECT_NE(error["message"].get<std::string>().find("42"), std::string::npos);
  ASSERT_EQ(by_kind["note"].size(), 1u);
  // The note is about the tail of the file, not about one record, so the key must be absent.
  EXPECT_FALSE(by_kind["note"][0].contains("record"));
  // Both repairs change HEAD, yet it is copied once, before the first of them.
  ASSERT_EQ(by_kind["backup"].size(), 1u);
  EXPECT_EQ(dir.read(by_kind["backup"][0]["copy"].get<std::string>()), damaged["HEAD"]);
  ASSERT_EQ(by_kind["repaired"].size(), 2u);
  // The pointer is mended before the tail is cut, so it is the first entry.
  EXPECT_EQ(by_kind["repaired"][0]["record"], 1);
  EXPECT_EQ(by_kind["repaired"][0]["line"], 2);
  ASSERT_EQ(by_kind["summary"].size(), 1u);
  const nlohmann::json& summary = by_kind["summary"][0];
  EXPECT_EQ(summary["errors"], 1);
  EXPECT_EQ(summary["warnings"], 0);
  EXPECT_EQ(summary["notes"], 1);
  // Two changes were made; the backup is not counted.
  EXPECT_EQ(summary["repairs"], 2);
  EXPECT_EQ(summary["errors_left"], 0);
  EXPECT_EQ(summary["status"], 1);
  // The summary has no nested object, so the last opening brace in the output is its own. The
  // search starts two bytes before the end, at the closing brace.
  EXPECT_EQ(r.out.substr(r.out.rfind('{', r.out.size() - 2)), summary.dump() + "\n");  // the summary comes last
}

// The first three runs fail on the command line, the others on the form or the store files. Both
// kinds must leave standard output empty and print one line on standard error.
TEST(FormcheckTest, StatusEightWhenTheCheckCannotRunAndSixteenForAWrongCommandLine) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::function<void(Files&)> damage;
    int status;
  } kRuns[] = {
      {"no form named", {}, [](Files&) {}, 16},
      {"two forms", {"f", "g"}, [](Files&) {}, 16},
      {"unknown option", {"f", "--fix"}, [](Files&) {}, 16},
      {"no form file", {"g"}, [](Files&) {}, 8},
      {"malformed form", {"f"}, [](Files& f) { f["f"] = "3 x\n"; }, 8},
      {"no INFO nor HEAD", {"f"}, [](Files& f) { f.erase("INFO"); f.erase("HEAD"); }, 8},
      {"no HEAD", {"f", "--repair"}, [](Files& f) { f.erase("HEAD"); }, 8},
      {"no DOC", {"f"}, [](Files& f) { f.erase("DOC"); }, 8},
  };
  for (const auto& k : kRuns) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    Files files = sound_store();
    k.damage(files);
    write_files(dir, files);
    RunResult r = run("formcheck", k.args, in_dir(dir));
    EXPECT_EQ(r.status, k.status) << r.out << r.err;
    // No partial findings may appear before the failure, nor a summary that a script could take
    // for a result.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("formcheck: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(FormcheckTest, RepairWaitsForTheUpdateToolsLock) {
  TempDir dir;
  Files files = sound_store();
  // Gives the repair something to cut, so that its progress can be seen in HEAD.
  files["HEAD"] += "E00";
  write_files(dir, files);
  // Opened for writing too, since lockf() refuses a descriptor that is read-only.
  int fd = ::open(dir.file("INFO").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Length 0 from offset 0 locks the whole file, however long it grows. The lock belongs to this
  // process, so the child has to wait for it.
  ASSERT_EQ(lockf(fd, F_LOCK, 0), 0);
  test::Child repair("formcheck", {"f", "--repair"}, in_dir(dir));
  // Time for the child to reach the lock. On a slow machine it may not be there yet, and the next
  // check then passes without proving the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Reads HEAD and not INFO: closing any descriptor of INFO in this process would release the
  // lock.
  EXPECT_EQ(dir.read("HEAD"), files["HEAD"]);  // not cut while the lock is held
  // From here the child can go on; finish() must come after this, or both would wait for each
  // other.
  ASSERT_EQ(lockf(fd, F_ULOCK, 0), 0);
  RunResult r = repair.finish();
  ::close(fd);
  // The tail was a note and not an error, so the status is 0 although something was repaired.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(dir.read("HEAD"), kSound.at("HEAD"));
}

}  // namespace
}  // namespace formstore
