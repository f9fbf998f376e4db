/*
 * Builds small document stores on disk, runs a program on them with the fault injection library
 * loaded, and judges the files it leaves. A store is INFO (two counters), HEAD (one record a
 * document, with pointers into DOC), DOC (line records, each naming its owner) and H (the keys
 * again), so the checks work by cross-reading these files. A test usually writes the fixture,
 * makes a clean traced run to learn the numbered calls, then repeats the run on a fresh fixture
 * with a fault at one of them. The runs change the store in place, so files and listings must be
 * read before any later run is made on the same directory.
 */
#include "tests/reliability/reliability.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

namespace formstore::reliability {

namespace {

// The text is 12 bytes, 5 + 1 + 6, and has no line end: 2 documents with 3 line records give "
// 2      3". The widths are minimums, so this length holds up to 99999 documents and 999999 line
// records.
std::string counters(long documents, long line_records) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%5ld %6ld", documents, line_records);
  return buf;
}

// Header record number as it closes a line record, line end included: record 0 gives "    0" and a
// newline, six bytes.
std::string owner(long r) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%5ld\n", r);
  return buf;
}

// Six bytes in both cases: 2 gives "000002". No line is spelled out by hand because "%.6ld" counts
// digits without the sign, so -1 would come out as the seven bytes "-000001" and shift the rest of
// the record.
std::string pointer(long p) {
  if (p < 0) return "-00001";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6ld", p);
  return buf;
}

// Reads the first 12 bytes only, so anything after them is ignored. When this returns false the
// two results may not have been set, which is why callers start them at 0.
bool parse_counters(const std::string& info, long* documents, long* line_records) {
  if (info.size() < 12) return false;
  return std::sscanf(info.substr(0, 12).c_str(), "%ld%ld", documents, line_records) == 2;
}

}  // namespace


// The widths 4, 6, 6 for the header and 4, 5 for a line are the ones write_store pads to, and they
// must change together. Each document line q adds two fields whose entries start with q + 2, so
// three lines give 2, 3 and 4.
void write_form(const std::string& dir, const Layout& layout) {
  std::ostringstream f;
  f << "3 " << layout.nlines << " 2 0\n1 1 4 0\n1 10 6 0\n1 20 6 0\n";
  for (int q = 0; q < layout.nlines; ++q) f << q + 2 << " 1 4 0\n" << q + 2 << " 10 5 0\n";
  test::write_file(dir + "/f", f.str());
  test::write_file(dir + "/f.0", "key ____ ______ ______\n");
  test::write_file(dir + "/f.1", "____ _____\n");
}

// Documents take header records in the order given, and line records are numbered across all of
// them. The fixture gives A001 the pointers 000000, -00001, 000001 and B002 the pointers 000002,
// -00001, -00001, with counters 2 and 3.
void write_store(const std::string& dir, const Layout& layout, const std::vector<Doc>& docs) {
  StoreFiles s;
  long next_line = 0;
  for (size_t r = 0; r < docs.size(); ++r) {
    const Doc& d = docs[r];
    std::string ptrs;
    for (int q = 0; q < layout.nlines; ++q) {
      // A document may list fewer lines than the layout has. Those left out and those with an
      // empty first field get no line record, only the "-00001" pointer.
      const auto* line = static_cast<size_t>(q) < d.lines.size() ? &d.lines[static_cast<size_t>(q)] : nullptr;
      if (!line || line->first.empty()) {
        ptrs += pointer(-1);
        continue;
      }
      // The number is used up only when a record is really added to DOC, so DOC has no gaps and
      // next_line ends as its record count.
      ptrs += pointer(next_line++);
      s.doc += pad(line->first, 4) + pad(line->second, 5) + owner(static_cast<long>(r));
    }
    s.head += pad(d.key, 4) + pad(d.f1, 6) + pad(d.f2, 6) + ptrs + "\n";
    s.h += pad(d.key, 4);
  }
  s.info = counters(static_cast<long>(docs.size()), next_line);
  test::write_file(dir + "/INFO", s.info);
  test::write_file(dir + "/HEAD", s.head);
  test::write_file(dir + "/DOC", s.doc);
  test::write_file(dir + "/H", s.h);
  std::filesystem::create_directories(dir + "/user");
}

StoreFiles read_store(const std::string& dir) {
  return StoreFiles{test::read_file(dir + "/INFO"), test::read_file(dir + "/HEAD"), test::read_file(dir + "/DOC"),
                    test::read_file(dir + "/H")};
}

// Trusts the counters for how many documents there are, so header records past them are not
// returned. Files shorter than the counters promise give empty fields and no lines instead of an
// exception; store_is_sound is what reports such a store.
std::vector<Doc> read_docs(const std::string& dir, const Layout& layout) {
  StoreFiles s = read_store(dir);
  long documents = 0, line_records = 0;
  if (!parse_counters(s.info, &documents, &line_records)) return {};
  auto field = [](const std::string& file, long at, size_t width) {
    std::string v = static_cast<size_t>(at) < file.size() ? file.substr(static_cast<size_t>(at), width) : "";
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
  };
  const long hl = layout.head_reclen(), ll = layout.line_reclen();
  std::vector<Doc> docs;
  for (long r = 0; r < documents; ++r) {
    long at = r * hl;
    Doc d{field(s.head, at, 4), field(s.head, at + 4, 6), field(s.head, at + 10, 6), {}};
    for (int q = 0; q < layout.nlines; ++q) {
      std::string text = static_cast<size_t>(at + Layout::kHeadFields + 6 * q) < s.head.size()
                             ? s.head.substr(static_cast<size_t>(at + Layout::kHeadFields + 6 * q), 6)
                             : "-00001";
      long p = text == "-00001" ? -1 : std::atol(text.c_str());
      if (p < 0) {
        d.lines.emplace_back();
      } else {
        d.lines.emplace_back(field(s.doc, p * ll, 4), field(s.doc, p * ll + 4, 5));
      }
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

// One text line a document, which tests compare whole or search. B002 of the fixture gives
// "B002|bob|y| 0:q1|5|". Record numbers are not shown, so two stores that keep the same lines in
// different places in DOC compare equal.
std::string contents(const std::string& dir, const Layout& layout) {
  std::string text;
  for (const Doc& d : read_docs(dir, layout)) {
    text += d.key + "|" + d.f1 + "|" + d.f2 + "|";
    for (size_t q = 0; q < d.lines.size(); ++q)
      if (!d.lines[q].first.empty()) text += " " + std::to_string(q) + ":" + d.lines[q].first + "|" + d.lines[q].second + "|";
    text += "\n";
  }
  return text;
}

::testing::AssertionResult counters_match(const std::vector<Doc>& docs, const StoreFiles& files,
                                          const Layout& layout) {
  // Stricter than store_is_sound: INFO must match to the byte and the other three files must have
  // exactly the size the documents need, so a tail past the counters fails here.
  size_t named_lines = 0;
  for (const Doc& d : docs)
    for (const auto& line : d.lines) named_lines += !line.first.empty();
  char counters[32];
  std::snprintf(counters, sizeof counters, "%5zu %6zu", docs.size(), named_lines);
  if (files.info != counters)
    return ::testing::AssertionFailure() << "INFO holds '" << files.info << "', the documents need '" << counters << "'";
  if (files.head.size() != docs.size() * static_cast<size_t>(layout.head_reclen()))
    return ::testing::AssertionFailure() << "HEAD holds " << files.head.size() << " bytes for " << docs.size()
                                         << " documents";
  if (files.doc.size() != named_lines * static_cast<size_t>(layout.line_reclen()))
    return ::testing::AssertionFailure() << "DOC holds " << files.doc.size() << " bytes for " << named_lines
                                         << " line records";
  if (files.h.size() != docs.size() * Layout::kKeyWidth)
    return ::testing::AssertionFailure() << "H holds " << files.h.size() << " bytes for " << docs.size() << " keys";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult store_is_sound(const std::string& dir, const Layout& layout) {
  // Only what the counters cover is checked. Longer HEAD and DOC files pass, since a run stopped
  // before its counters are written can leave appended records that nothing counts.
  StoreFiles s = read_store(dir);
  long documents = 0, line_records = 0;
  if (!parse_counters(s.info, &documents, &line_records))
    return ::testing::AssertionFailure() << "INFO holds no counters: '" << s.info << "'";
  const long hl = layout.head_reclen(), ll = layout.line_reclen();
  // These two size checks must come before the loop: they keep the substr calls below inside HEAD
  // and DOC.
  if (static_cast<long>(s.head.size()) < documents * hl)
    return ::testing::AssertionFailure() << documents << " documents counted, HEAD holds " << s.head.size()
                                         << " bytes";
  if (static_cast<long>(s.doc.size()) < line_records * ll)
    return ::testing::AssertionFailure() << line_records << " line records counted, DOC holds " << s.doc.size()
                                         << " bytes";
  // Line records named so far. A second pointer to the same one fails, as two document lines would
  // then share it; a counted record that no pointer names is not reported.
  std::set<long> named;
  for (long r = 0; r < documents; ++r) {
    std::string record = s.head.substr(static_cast<size_t>(r * hl), static_cast<size_t>(hl));
    if (record.back() != '\n') return ::testing::AssertionFailure() << "header record " << r << " has no line end";
    for (int q = 0; q < layout.nlines; ++q) {
      std::string text = record.substr(static_cast<size_t>(Layout::kHeadFields + 6 * q), 6);
      if (text == "-00001") continue;
      char* end = nullptr;
      long p = std::strtol(text.c_str(), &end, 10);
      // The upper bound also guards the owner read below: DOC is known to hold line_records
      // records, no more.
      if (*end != '\0' || p < 0 || p >= line_records)
        return ::testing::AssertionFailure() << "document " << r << " line " << q << " points at '" << text
                                             << "', " << line_records << " line records counted";
      if (!named.insert(p).second)
        return ::testing::AssertionFailure() << "line record " << p << " is named twice (again by document " << r
                                             << " line " << q << ")";
      std::string own = s.doc.substr(static_cast<size_t>(p * ll + Layout::kLineFields), 6);
      // Ties the pointer back to its document: a line record reached from header record 1 must end
      // in "    1" and a newline.
      if (own != owner(r))
        return ::testing::AssertionFailure() << "line record " << p << " of document " << r << " has owner '"
                                             << own << "'";
    }
  }
  const long w = Layout::kKeyWidth;
  // H may be shorter than the counters say. Only keys it holds in full are compared, each with the
  // start of the header record at the same position.
  for (long k = 0; k < documents && (k + 1) * w <= static_cast<long>(s.h.size()); ++k)
    if (s.h.compare(static_cast<size_t>(k * w), static_cast<size_t>(w), s.head, static_cast<size_t>(k * hl),
                    static_cast<size_t>(w)) != 0)
      return ::testing::AssertionFailure() << "key " << k << " of H is '" << s.h.substr(static_cast<size_t>(k * w), 4)
                                           << "', header record " << k << " has '"
                                           << s.head.substr(static_cast<size_t>(k * hl), 4) << "'";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult records_old_or_new(const StoreFiles& now, const StoreFiles& before,
                                              const StoreFiles& after, const Layout& layout) {
  // Judges each counted record on its own, so a mix of old and new ones passes; whether the pieces
  // fit together is for store_is_sound. INFO is compared whole, so half-changed counters fail.
  if (now.info != before.info && now.info != after.info)
    return ::testing::AssertionFailure() << "INFO is '" << now.info << "', neither '" << before.info << "' nor '"
                                         << after.info << "'";
  long documents = 0, line_records = 0;
  parse_counters(now.info, &documents, &line_records);
  auto check = [](const char* file, const std::string& n, const std::string& b, const std::string& a, long count,
                  long len) -> ::testing::AssertionResult {
    for (long r = 0; r < count; ++r) {
      size_t at = static_cast<size_t>(r * len), l = static_cast<size_t>(len);
      // HEAD and DOC in `now` must reach as far as its counters say, as store_is_sound checks,
      // because substr throws when it starts past the end.
      std::string rec = n.substr(at, l);
      // The size test comes first for the same reason. After an insertion into the two-document
      // fixture, record 2 does not exist in `before`, so only `after` can match it.
      bool old_one = at < b.size() && rec == b.substr(at, l);
      bool new_one = at < a.size() && rec == a.substr(at, l);
      if (!old_one && !new_one) return ::testing::AssertionFailure() << file << " record " << r << " is '" << rec << "'";
    }
    return ::testing::AssertionSuccess();
  };
  if (auto r = check("HEAD", now.head, before.head, after.head, documents, layout.head_reclen()); !r) return r;
  return check("DOC", now.doc, before.doc, after.doc, line_records, layout.line_reclen());
}

std::string listing(const std::string& dir) { return test::listing(dir, {"f", "h00|", "h01|", "h02|", "d00|", "d01|"}); }

test::RunResult run_with_faults(const std::string& program, const std::string& dir, const std::string& values,
                                const std::vector<std::string>& options, long fault_at,
                                const std::string& action, std::vector<std::string>* trace,
                                const std::map<std::string, std::string>& env) {
  // With fault_at 0 no fault is set and `action` is ignored. The n-th trace line describes call n,
  // so a test passes n as fault_at and finds that call at index n - 1.
  std::map<std::string, std::string> fault_env = env;
  std::string trace_path = dir + "/.fault-trace";
  // The library opens the trace for appending, so lines of an earlier run would be counted again.
  std::remove(trace_path.c_str());
  if (trace) fault_env["FAULT_COUNT_FILE"] = trace_path;
  if (fault_at > 0) {
    fault_env["FAULT_AT"] = std::to_string(fault_at);
    fault_env["FAULT_ACTION"] = action;
  }
  test::RunResult r = put(program, dir, values, options, fault_env);
  if (trace) {
    trace->clear();
    std::istringstream in(test::read_file(trace_path));
    for (std::string line; std::getline(in, line);) trace->push_back(line);
    std::remove(trace_path.c_str());
  }
  return r;
}

std::vector<Doc> fixture_docs() {
  return {Doc{"A001", "ana", "x", {{"p1", "10"}, {"", ""}, {"p3", "30"}}},
          Doc{"B002", "bob", "y", {{"q1", "5"}}}};
}

void write_fixture(const std::string& dir, const Layout& layout) {
  write_form(dir, layout);
  write_store(dir, layout, fixture_docs());
}

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> kScenarios = {
      // A new document with two lines: two line records, header, key.
      {"Insertion", {}, "H00C003\nH01carl\nH02z\nD0000r1\nD0001 7\nD0100r2\nD0101 8\n", false},
      // The same with a generated key, printed only once the run succeeds.
      {"AutoNumberedInsertion", {"-N1000"}, "H01dora\nD0000s1\nD0001 9\n", false},
      // A001 gets a record for line 1: a new line record, then the header.
      {"UpdateAddingLines", {"-O"}, "H00A001\nD0100p2\nD0101 20\n", false},
      // Header field 1 and both lines of A001 change: three records in place.
      {"UpdateOfExistingLines", {}, "H00A001\nH01anna\nH02x\nD0000p1\nD0001 11\nD0200p3\nD0201 33\n", true},
      // Only the record of A001's line 0 changes.
      {"UpdateOfOneRecord", {"-O"}, "H00A001\nD0001 12\n", false},
  };
  return kScenarios;
}

test::RunOptions with_faults(const std::string& dir, const std::map<std::string, std::string>& env) {
  test::RunOptions o;
  o.dir = dir;
  o.env = env;
  o.env["LD_PRELOAD"] = FAULT_INJECT_LIBRARY;
  // emplace keeps a value already in `env`, so a caller can ask for real syncs by passing "0".
  o.env.emplace("FAULT_SKIP_SYNC", "1");
  // The sanitizer runtime wants to be loaded first; here it comes second.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options already in the environment are kept in front, joined by a colon: "a=1" becomes
  // "a=1:verify_asan_link_order=0".
  o.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
  return o;
}

// The input file goes into the store directory itself and is named relative to it, after the form
// "f" and before the options. The library is loaded even when no fault is asked for; it then only
// counts.
test::RunResult put(const std::string& program, const std::string& dir, const std::string& values,
                    const std::vector<std::string>& options, const std::map<std::string, std::string>& env,
                    const std::string& value_file) {
  test::write_file(dir + "/" + value_file, values);
  test::RunOptions o = with_faults(dir, env);
  o.env.emplace("REMOTE_USER", "tester");
  o.env.emplace("REMOTE_ADDR", "10.1.2.3");
  std::vector<std::string> args{"f", value_file};
  args.insert(args.end(), options.begin(), options.end());
  return test::run(program, args, o);
}

std::string contents_after_next_runs(const std::string& dir, const Layout& layout) {
  test::RunResult a = put("formput", dir, "H00E005\nH01eve\nH02w\nD0000t1\nD0001 40\n");
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out + a.err, "");
  test::RunResult b = put("formput", dir, "H00B002\nD0200u2\nD0201 41\n", {"-O"});
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out + b.err, "");
  EXPECT_TRUE(store_is_sound(dir, layout));
  return contents(dir, layout);
}

CleanRun clean_run(const std::string& program, const std::string& input, const std::vector<std::string>& options,
                   const Layout& layout) {
  CleanRun c;
  test::TempDir before_dir;
  write_fixture(before_dir.path(), layout);
  c.before = read_store(before_dir.path());
  c.before_listing = listing(before_dir.path());
  // Last of the three, since these runs change before_dir; the clean run below therefore starts
  // from a fixture of its own.
  c.before_next = contents_after_next_runs(before_dir.path(), layout);

  test::TempDir after_dir;
  write_fixture(after_dir.path(), layout);
  c.result = run_with_faults(program, after_dir.path(), input, options, 0, "", &c.calls);
  // The caller must check result.status first: after a failed run the `after` members stay empty.
  if (c.result.status != 0) return c;
  c.after = read_store(after_dir.path());
  c.after_listing = listing(after_dir.path());
  c.after_next = contents_after_next_runs(after_dir.path(), layout);
  return c;
}

}  // namespace formstore::reliability
