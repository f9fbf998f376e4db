// formlist and formexport (CSV and JSON Lines) on small damaged stores: each
// shows exactly the whole records (no value of another record, no record
// made up past the end of a file), then names the damage and formcheck on
// standard error and ends with status 65; 0 when nothing is damaged.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testsupport.h"

namespace formstore {
namespace {

using test::RunResult;
using test::TempDir;

// Form "f": header key (4), name (8), an unstored field, three lines of
// data fields of 3 and 2 characters around an unstored one. Header records
// 4 + 8 + 3 * 6 + 1 = 31 bytes, line records 3 + 2 + 6 = 11.
const char* const kForm =
    "3 3 3 0\n"
    "1 1 4 0\n1 2 8 0\n1 3 5 31\n"
    "2 1 3 0\n2 2 5 33\n2 3 2 0\n"
    "3 1 3 0\n3 2 5 33\n3 3 2 0\n"
    "4 1 3 0\n4 2 5 33\n4 3 2 0\n";
constexpr size_t kHeadLen = 31, kLineLen = 11;

// Document 0: lines 0 and 1. Document 1: line 1, and line 2 whose field 0
// is blank (absent). Document 2: line 0.
const std::string kHead =
    "K001Alice   000000000001-00001\n"
    "K002Bob     -00001000002000003\n"
    "K003Carol   000004-00001-00001\n";
const std::string kDoc =
    "A0112    0\n"
    "A023     0\n"
    "B0140    1\n"
    "   99    1\n"
    "C0577    2\n";
const std::string kInfo = "    3      5";

// What each reader shows of the whole store: key;d00;d02 per present line,
// key;; for a document without; values without their padding.
const std::vector<std::string> kDoc0 = {"K001;A01;12", "K001;A02;3"};
const std::vector<std::string> kDoc1 = {"K002;B01;40"};
const std::vector<std::string> kDoc2 = {"K003;C05;77"};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string trimmed(std::string v) {
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, sep)) out.push_back(item);
  if (!text.empty() && text.back() == sep) out.emplace_back();
  return out;
}

// The rows of each reader as key;d00;d02.
std::vector<std::string> listed(const std::string& out) {
  std::vector<std::string> rows;
  for (const std::string& line : split(out, '\n')) {
    if (line.empty()) continue;
    std::vector<std::string> v = split(line, ';');
    rows.push_back(trimmed(v.at(0)) + ";" + trimmed(v.at(1)) + ";" + trimmed(v.at(2)));
  }
  return rows;
}

std::vector<std::string> csv_rows(const std::string& out) {
  std::vector<std::string> rows;
  std::vector<std::string> lines = split(out, '\n');
  for (size_t i = 1; i < lines.size(); ++i) {  // past the heading
    if (lines[i].empty()) continue;
    std::string line = lines[i];
    if (line.back() == '\r') line.pop_back();
    std::vector<std::string> v = split(line, ',');  // record,line,h00,h01,d00,d02
    rows.push_back(v.at(2) + ";" + v.at(4) + ";" + v.at(5));
  }
  return rows;
}

std::vector<std::string> jsonl_rows(const std::string& out) {
  std::vector<std::string> rows;
  for (const std::string& line : split(out, '\n')) {
    if (line.empty()) continue;
    nlohmann::json d = nlohmann::json::parse(line);
    const std::string key = d["key"];
    if (d["lines"].empty()) rows.push_back(key + ";;");
    for (const auto& l : d["lines"])
      rows.push_back(key + ";" + l["fields"]["d00"].get<std::string>() + ";" + l["fields"]["d02"].get<std::string>());
  }
  return rows;
}

struct Damage {
  std::string what;
  std::string info, head, doc;
  std::vector<std::string> rows;  // what every reader shows
  std::string named;              // the damage named on standard error; "" when none
};

void expect_readers(const Damage& c) {
  TempDir dir;
  dir.write("f", kForm);
  dir.write("f.0", "header mask\n");
  dir.write("f.1", "detail mask\n");
  dir.write("f.c0", "");
  dir.write("INFO", c.info);
  dir.write("HEAD", c.head);
  dir.write("DOC", c.doc);
  struct Reader {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> (*rows)(const std::string&);
  };
  const std::vector<Reader> readers = {
      {"formlist", {"f", "h00;", "d00;", "d02"}, listed},
      {"formexport", {"f", "--format", "csv", "--stored-only"}, csv_rows},
      {"formexport", {"f"}, jsonl_rows},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.program + " " + reader.args.back());
    RunResult r = test::run(reader.program, reader.args, test::in_dir(dir));
    EXPECT_EQ(reader.rows(r.out), c.rows);
    if (c.named.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(r.err.rfind(reader.program + ": damaged store: " + c.named, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("(formcheck shows and mends what can be mended)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

TEST(DamagedStores, WholeStoreAndLeftoversPastTheCounters) {
  const std::vector<Damage> cases = {
      {"whole", kInfo, kHead, kDoc, join({kDoc0, kDoc1, kDoc2}), ""},
      // A save stopped before it wrote INFO: a new document and new line
      // records past the counters are not part of the store.
      {"leftovers", "    2      4", kHead + "K004Da", kDoc + "D0", join({kDoc0, kDoc1}), ""},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    expect_readers(c);
  }
}

TEST(DamagedStores, LastHeaderRecordCutAtEveryByte) {
  for (size_t keep = 0; keep < kHeadLen; ++keep) {
    SCOPED_TRACE("bytes of record 2 kept: " + std::to_string(keep));
    expect_readers({"", kInfo, kHead.substr(0, 2 * kHeadLen + keep), kDoc, join({kDoc0, kDoc1}),
                    keep == 0 ? "header record 2 of HEAD is missing" : "header record 2 of HEAD is cut short"});
  }
}

TEST(DamagedStores, LastLineRecordCutAtEveryByte) {
  for (size_t keep = 0; keep < kLineLen; ++keep) {
    SCOPED_TRACE("bytes of line record 4 kept: " + std::to_string(keep));
    expect_readers({"", kInfo, kHead, kDoc.substr(0, 4 * kLineLen + keep), join({kDoc0, kDoc1, {"K003;;"}}),
                    std::string("line record 4 of DOC (line 0 of header record 2) ") +
                        (keep == 0 ? "is missing" : "is cut short")});
  }
}

TEST(DamagedStores, RecordsNotWhole) {
  auto with = [](std::string text, size_t at, const std::string& bytes) { return text.replace(at, bytes.size(), bytes); };
  const std::vector<Damage> cases = {
      {"document count above HEAD", "    5      5", kHead, kDoc, join({kDoc0, kDoc1, kDoc2}),
       "header records 3 to 4 of HEAD are missing (INFO counts 5 documents)"},
      {"line-record count above DOC", "    3      7", kHead, kDoc, join({kDoc0, kDoc1, kDoc2}),
       "DOC holds 5 whole line records where INFO counts 7"},
      {"line end inside a header record", kInfo, with(kHead, kHeadLen + 6, "\n"), kDoc, join({kDoc0, kDoc2}),
       "header record 1 of HEAD holds a line end inside"},
      {"zero byte inside a header record", kInfo, with(kHead, kHeadLen + 6, std::string(1, '\0')), kDoc,
       join({kDoc0, kDoc2}), "header record 1 of HEAD holds a zero byte"},
      {"header record without its line end", kInfo, with(kHead, 2 * kHeadLen - 1, "x"), kDoc, join({kDoc0, kDoc2}),
       "header record 1 of HEAD does not end with a line end"},
      {"line pointer overwritten", kInfo, with(kHead, kHeadLen + 12, "  -1  "), kDoc, join({kDoc0, kDoc2}),
       "header record 1 of HEAD holds a line pointer that is neither -00001 nor six digits"},
      {"line end inside a line record", kInfo, kHead, with(kDoc, 2 * kLineLen + 1, "\n"),
       join({kDoc0, {"K002;;"}, kDoc2}), "line record 2 of DOC (line 1 of header record 1) holds a line end inside"},
      {"line record of another document", kInfo, kHead, with(kDoc, 3 * kLineLen - 2, "0"),
       join({kDoc0, {"K002;;"}, kDoc2}),
       "line record 2 of DOC (line 1 of header record 1) names another header record as its owner"},
      {"two line records swapped", kInfo, kHead, kDoc.substr(0, kLineLen) + kDoc.substr(4 * kLineLen) +
                                                     kDoc.substr(2 * kLineLen, 2 * kLineLen) + kDoc.substr(kLineLen, kLineLen),
       {"K001;A01;12", "K002;B01;40", "K003;;"},
       "line record 1 of DOC (line 1 of header record 0) names another header record as its owner"},
      {"line pointer past the line-record count", "    3      4", kHead, kDoc, join({kDoc0, kDoc1, {"K003;;"}}),
       "line record 4 of DOC (line 0 of header record 2) lies past the line-record count of INFO"},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    expect_readers(c);
  }
}

}  // namespace
}  // namespace formstore
