#ifndef FORMSTORE_TESTS_RELIABILITY_RELIABILITY_H_
#define FORMSTORE_TESTS_RELIABILITY_RELIABILITY_H_

// Helpers of the reliability tests: a small form and store written byte by
// byte, a check of the store's structure, and runs of the programs with the
// fault injection library preloaded.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/testsupport.h"

namespace formstore::reliability {

using test::in_dir;
using test::log_lines;
using test::pad;

// The form "f": header fields 0 (the key, width 4), 1 and 2 (width 6 each);
// `nlines` detail lines of two fields (widths 4 and 5). All data fields.
struct Layout {
  int nlines = 3;
  static constexpr int kKeyWidth = 4;
  static constexpr int kHeadFields = 4 + 6 + 6;
  static constexpr int kLineFields = 4 + 5;
  long head_reclen() const { return kHeadFields + 6L * nlines + 1; }
  long line_reclen() const { return kLineFields + 6; }
};

// One document of a fixture store; lines without a value have no record.
struct Doc {
  std::string key, f1, f2;
  std::vector<std::pair<std::string, std::string>> lines;  // (field 0, field 1) by line
};

// The four store files.
struct StoreFiles {
  std::string info, head, doc, h;
  bool operator==(const StoreFiles&) const = default;
};

// Writes the form files of "f" into `dir`.
void write_form(const std::string& dir, const Layout& layout);
// Writes INFO, HEAD, DOC and H holding `docs`, line records given in
// document and line order, and the user/ directory of the change logs.
void write_store(const std::string& dir, const Layout& layout, const std::vector<Doc>& docs);
StoreFiles read_store(const std::string& dir);
// The counted documents of the store in `dir`, values without their
// trailing blanks; a line without a record reads as two empty values.
std::vector<Doc> read_docs(const std::string& dir, const Layout& layout);
// The documents of the store in `dir` as text, one "key|f1|f2|" line per
// document followed by " q:field0|field1|" for each line with a record.
std::string contents(const std::string& dir, const Layout& layout);

// Checks what every store must satisfy, whatever happened to it: the
// counters read and are covered by HEAD and DOC; every line pointer of the
// counted documents is -1 or a counted line record, no line record is named
// twice and each names its document as owner; H holds the keys of the first
// records in record order.
::testing::AssertionResult store_is_sound(const std::string& dir, const Layout& layout);

// Whether the counters in INFO and the sizes of HEAD, DOC and H are those of
// `docs`, with every line record allocated named by one of their lines.
::testing::AssertionResult counters_match(const std::vector<Doc>& docs, const StoreFiles& files,
                                          const Layout& layout);

// Checks that INFO and every counted record of `now` is byte for byte the
// same record of `before` or of `after`.
::testing::AssertionResult records_old_or_new(const StoreFiles& now, const StoreFiles& before,
                                              const StoreFiles& after, const Layout& layout);

// The listing of every field of "f": formlist must end with status 0 and
// print nothing on standard error.
std::string listing(const std::string& dir);


// Runs `program` in `dir` with `values` as its value file ("v") and
// `options` after it, with the fault injection library preloaded. `fault_at`
// 0 injects nothing; `trace` (when not null) receives the counted calls,
// one "<n> <call> <file>" per call.
test::RunResult run_with_faults(const std::string& program, const std::string& dir, const std::string& values,
                                const std::vector<std::string>& options, long fault_at,
                                const std::string& action, std::vector<std::string>* trace = nullptr,
                                const std::map<std::string, std::string>& env = {});

// The store that the crash and I/O error tests start from: A001 with lines
// 0 and 2 (line records 0 and 1), B002 with line 0 (record 2).
std::vector<Doc> fixture_docs();

// Writes the form of `layout` and the store of fixture_docs() into `dir`.
void write_fixture(const std::string& dir, const Layout& layout);

// One run of formput whose save is broken off at each of its calls in turn.
struct Scenario {
  const char* name;
  std::vector<std::string> options;
  std::string values;
  bool several_records;  // rewrites more than one record in place
};
const std::vector<Scenario>& scenarios();
inline void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Options that run a program in `dir` with the fault injection library
// preloaded, with the variables of `env` (FAULT_SKIP_SYNC=1 unless given).
test::RunOptions with_faults(const std::string& dir, const std::map<std::string, std::string>& env);

// Runs `program` in `dir` on the value file `value_file`, written with
// `values` first, with `options` after it. The fault injection library is
// preloaded, with the variables of `env`; by default it only skips the
// syncs (FAULT_SKIP_SYNC=1), which a test can set to 0.
test::RunResult put(const std::string& program, const std::string& dir, const std::string& values,
                    const std::vector<std::string>& options = {},
                    const std::map<std::string, std::string>& env = {}, const std::string& value_file = "v");

// The runs that follow a broken-off one: a formput insertion of E005 with a
// line, and an update that gives B002 a record for line 2. Checks that both
// succeed silently and leave a sound store; returns contents() after them.
std::string contents_after_next_runs(const std::string& dir, const Layout& layout);

// The fixture store before and after a run of `program` without faults
// (run_with_faults() with `input` and `options`): the files, the listings,
// what the next runs leave (contents_after_next_runs()), the run's result
// and its counted calls. What a run killed part way may leave is one of
// the two.
struct CleanRun {
  test::RunResult result;
  std::vector<std::string> calls;
  StoreFiles before, after;
  std::string before_listing, after_listing;
  std::string before_next, after_next;
};
CleanRun clean_run(const std::string& program, const std::string& input, const std::vector<std::string>& options,
                   const Layout& layout);

}  // namespace formstore::reliability

#endif
