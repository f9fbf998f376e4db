#ifndef FORMSTORE_TESTS_RELIABILITY_STRESS_PLAN_H_
#define FORMSTORE_TESTS_RELIABILITY_STRESS_PLAN_H_

// The runs of the concurrency stress tests (one store, or one store shared
// by several clients): each worker makes rounds of five kinds of run, in
// turn with formput and formputs.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/testsupport.h"

namespace formstore::reliability {

constexpr int kKinds = 5;

// Inserts of a key every worker inserts in the same round, of a key of the
// worker's own, of an auto-numbered key, and overlays of the worker's own
// detail line on the two shared documents A001 and B002.
enum Kind { kSharedInsert, kDistinctInsert, kNumberedInsert, kOverlayA, kOverlayB };

struct PlannedRun {
  int worker = 0, round = 0;
  Kind kind = kSharedInsert;
  std::string program;
  std::vector<std::string> options;
  std::string values;
  std::string tag;  // header field 1 of an insertion; unique to the run
  int line = -1;    // the overlay's own detail line
  test::RunResult result;
};

inline std::string digits(int w, int j) { return std::to_string(w) + std::to_string(j); }

// Run i of worker w, with `nrounds` rounds per worker.
inline PlannedRun plan(int w, int i, int nrounds) {
  PlannedRun r;
  r.worker = w;
  r.round = i / kKinds;
  r.kind = static_cast<Kind>(i % kKinds);
  r.program = (w + i) % 2 == 0 ? "formput" : "formputs";
  const std::string wj = digits(w, r.round);
  switch (r.kind) {
    case kSharedInsert:
      r.tag = "S" + wj;
      r.values = "H00S" + std::to_string(r.round) + "\nH01" + r.tag + "\nD0000s" + wj + "\nD0001" + wj + "\n";
      break;
    case kDistinctInsert:
      r.tag = "W" + wj;
      r.values = "H00W" + wj + "\nH01" + r.tag + "\nD0000d" + wj + "\nD0001" + wj + "\n";
      break;
    case kNumberedInsert:
      r.tag = "N" + wj;
      r.options = {"-N5000"};
      r.values = "H01" + r.tag + "\nD0000n" + wj + "\nD0001" + wj + "\n";
      break;
    case kOverlayA:
    case kOverlayB: {
      r.line = 4 + w * nrounds + r.round;
      char q[12];  // two digits: lines stay below 100
      std::snprintf(q, sizeof q, "%.2d", r.line);
      const char* letter = r.kind == kOverlayA ? "a" : "b";
      r.options = {"-O"};
      r.values = std::string("H00") + (r.kind == kOverlayA ? "A001" : "B002") + "\nD" + q + "00" + letter + wj +
                 "\nD" + q + "01" + wj + "\n";
      break;
    }
  }
  return r;
}

// A run refused as a duplicate.
inline bool refused(const PlannedRun& r) { return r.result.out.find("REGISTRO DUPLICADO") != std::string::npos; }

// Reads back what start_worker() wrote: per run its index, status and the
// sizes of its output and error, then the output and error themselves.
inline void read_results(const std::string& file, std::vector<PlannedRun>& runs) {
  std::ifstream in(file, std::ios::binary);
  size_t i, out_size, err_size;
  int status;
  while (in >> i >> status >> out_size >> err_size && in.get() == '\n' && i < runs.size()) {
    std::string out(out_size, '\0'), err(err_size, '\0');
    in.read(out.data(), static_cast<std::streamsize>(out_size));
    in.read(err.data(), static_cast<std::streamsize>(err_size));
    runs[i].result = test::RunResult{status, out, err};
  }
}

}  // namespace formstore::reliability

#endif
