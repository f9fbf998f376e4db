// Warnings for reference keys that their table does not hold.
#include "document/reference_check.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "form/profile.h"
#include "tests/testsupport.h"

namespace formstore {
namespace {

// Runs in the example store (its tables are read relative to the directory).
class ReferenceCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
    ASSERT_EQ(chdir((test::source_dir() + "/examples/invoices").c_str()), 0);
    ASSERT_TRUE(read_form("invoice", kFormputProfile, form_));
  }
  void TearDown() override { ASSERT_EQ(chdir(old_), 0); }
  char old_[PATH_MAX];
  Form form_;
};

TEST_F(ReferenceCheck, UnknownKeysOfHeaderAndLinesAreNamed) {
  RefTables tables(form_);
  ASSERT_FALSE(tables.load_key_lists().has_value());
  NewValues v;
  v.reset(form_);
  v.head[0] = "000900";
  v.head[2] = "C0009";     // no such customer
  v.line(0, 0) = "P00100";  // a product of the table
  v.line(0, 2) = "3";
  v.line(1, 0) = "P99999";  // no such product
  v.line(2, 2) = "4";       // a line without its product: no key, no warning
  std::vector<FieldError> w = unknown_references(tables, form_, v);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].field, "h02");
  EXPECT_EQ(w[0].line, -1);
  EXPECT_EQ(w[0].message, "is not a key of customers.dat");
  EXPECT_EQ(w[1].field, "d00");
  EXPECT_EQ(w[1].line, 1);
  EXPECT_EQ(w[1].message, "is not a key of products.dat");
  // Known keys, blanks after them (the records' padding), empty values and
  // fields that are no references give nothing.
  EXPECT_FALSE(unknown_reference(tables, form_, form_.head_fields[2], "C0002"));
  EXPECT_FALSE(unknown_reference(tables, form_, form_.head_fields[2], "C0002   "));
  EXPECT_FALSE(unknown_reference(tables, form_, form_.head_fields[2], ""));
  EXPECT_FALSE(unknown_reference(tables, form_, form_.head_fields[1], "C0009"));
}

// Keys compared as the lookups compare them: over at most the field's width.
TEST_F(ReferenceCheck, KeysComparedOverTheFieldsWidth) {
  RefTables tables(form_);
  ASSERT_FALSE(tables.load_key_lists().has_value());
  const FieldDesc& customer = form_.head_fields[2];
  const FieldDesc& product = form_.line_field(3, 0);
  struct Case {
    const FieldDesc& d;
    std::string value;
    bool found;
  } cases[] = {
      {customer, "C0002", true},   {customer, "C9999", false}, {customer, "C000", false},
      {customer, "", true},        {customer, "     ", true},   // blanks name no key
      {product, "P00400", true},   {product, "3", false},      {product, "P004000", true},  // over the width
      {form_.head_fields[0], "nothing", true},                 // not a reference
  };
  for (const Case& c : cases)
    EXPECT_EQ(!unknown_reference(tables, form_, c.d, c.value).has_value(), c.found) << c.value;
}

}  // namespace
}  // namespace formstore
