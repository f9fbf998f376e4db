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
  std::vector<std::string> args_with_form;  // FORM stands for the form; empty: takes no form
  int missing_form_status;
  std::string first_argument = "FORM";  // the argument the help explains first
};

const std::vector<Program>& programs() {
  static const std::vector<Program> p = {
      {"formput", {"FORM", "values"}, 66},    {"formputs", {"FORM", "values"}, 66},
      {"formlist", {"FORM", "h00"}, 66},      {"formexport", {"FORM"}, 66},
      {"formimport", {"FORM", "values"}, 66}, {"formcheck", {"FORM"}, 8},
      {"formedit", {"FORM"}, 66},             {"formweb", {}, 0, "[OPTION ...] [DIR]"},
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
      EXPECT_EQ(r.out.rfind("usage: " + p.name + " " + p.first_argument, 0), 0u) << r.out;
      const std::string argument = p.first_argument == "FORM" ? "FORM" : "DIR";
      EXPECT_NE(r.out.find("\n  " + argument + " "), std::string::npos) << "the argument is explained:\n" << r.out;
      EXPECT_NE(r.out.find("Exit statuses"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\n  0 "), std::string::npos) << r.out;
      const std::string page = p.name == "formputs" ? "formput" : p.name;
      EXPECT_NE(r.out.find("Manual page: " + page + "(1)."), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("docs/"), std::string::npos) << "an installed copy has no docs/:\n" << r.out;
    }
  }
}

// The programs that take options by name (formput's and formlist's
// arguments are positional, as their callers pass them).
TEST(CommandLine, AnUnknownOptionReadsTheSameEverywhere) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"formexport", {"invoice", "--bogus"}, 64}, {"formimport", {"--bogus", "invoice", "values"}, 64},
      {"formcheck", {"--bogus", "invoice"}, 16},  {"formedit", {"--bogus"}, 64},
      {"formweb", {"--bogus"}, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = test::run(c.name, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.name + ": unknown option --bogus (see " + c.name + " --help)\n");
  }
}

TEST(CommandLine, AMistypedFormReadsTheSameEverywhere) {
  TempDir dir;
  test::copy_example(dir);
  dir.write("values", "H00000101\n");
  for (const Program& p : programs()) {
    if (p.args_with_form.empty()) continue;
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
