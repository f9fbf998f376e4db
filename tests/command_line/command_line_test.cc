// The programs speak one language on the command line: each one's help
// names its arguments, its exit statuses and its manual page, and the same
// mistake reads the same in every program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testsupport.h"

namespace formstore {
namespace {

using test::RunResult;
using test::TempDir;

struct Program {
  std::string name;
  std::vector<std::string> args_with_form;  // FORM stands for the form
  int missing_form_status;
};

const std::vector<Program>& programs() {
  static const std::vector<Program> p = {
      {"formput", {"FORM", "values"}, 66},   {"formputs", {"FORM", "values"}, 66},
      {"formlist", {"FORM", "h00"}, 66},     {"formexport", {"FORM"}, 66},
      {"formimport", {"FORM", "values"}, 66}, {"formcheck", {"FORM"}, 8},
  };
  return p;
}

TEST(CommandLine, HelpNamesArgumentsStatusesAndManualPage) {
  for (const Program& p : programs()) {
    SCOPED_TRACE(p.name);
    for (const char* help : {"-h", "--help"}) {
      RunResult r = test::run(p.name, {help});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.rfind("usage: " + p.name + " FORM", 0), 0u) << r.out;
      EXPECT_NE(r.out.find("\n  FORM "), std::string::npos) << "the form argument is explained:\n" << r.out;
      EXPECT_NE(r.out.find("Exit statuses"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\n  0 "), std::string::npos) << r.out;
      const std::string page = p.name == "formputs" ? "formput" : p.name;
      EXPECT_NE(r.out.find("Manual page: " + page + "(1)."), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("docs/"), std::string::npos) << "an installed copy has no docs/:\n" << r.out;
    }
  }
}

TEST(CommandLine, AMistypedFormReadsTheSameEverywhere) {
  TempDir dir;
  test::copy_example(dir);
  dir.write("values", "H00000101\n");
  for (const Program& p : programs()) {
    SCOPED_TRACE(p.name);
    std::vector<std::string> args;
    for (const std::string& a : p.args_with_form) args.push_back(a == "FORM" ? "invoce" : a);
    RunResult r = test::run_in(dir, p.name, args);
    EXPECT_EQ(r.status, p.missing_form_status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, p.name + ": cannot open the form invoce: No such file or directory\n");
  }
}

}  // namespace
}  // namespace formstore
