// Field ids and the labels that the masks give the fields.
#include "document/labels.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "document/fields.h"
#include "form/form.h"
#include "form/profile.h"
#include "tests/testsupport.h"

namespace formstore {
namespace {

TEST(FieldIds, WrittenAndRead) {
  EXPECT_EQ(field_id(true, 0), "h00");
  EXPECT_EQ(field_id(false, 7), "d07");
  EXPECT_EQ(field_id(true, 123), "h123");
  for (const char* id : {"h00", "d07", "h123", "H5"}) {
    std::optional<FieldId> f = parse_field_id(id);
    ASSERT_TRUE(f) << id;
    EXPECT_EQ(field_id(f->header, f->field).substr(1), std::string(id[1] == '5' ? "05" : id + 1));
  }
  for (const char* bad : {"", "h", "x01", "h-1", "h 1", "h1a", "d1234567"}) EXPECT_FALSE(parse_field_id(bad)) << bad;
}

TEST(Labels, FromTheExampleMasks) {
  Form form;
  const std::string stem = test::source_dir() + "/examples/invoices/invoice";
  ASSERT_TRUE(read_form(stem, kFormputProfile, form));
  // A header field without text on its left (the customer name, right of
  // the customer's blanks) is named by its id.
  EXPECT_EQ(header_labels(form), (std::vector<std::string>{"Number", "Date", "Customer", "h03", "VAT %", "Factor"}));
  // Detail fields stand under the heading row.
  EXPECT_EQ(detail_labels(form), (std::vector<std::string>{"Product", "Description", "Qty", "Price", "Amount"}));
}

TEST(Labels, TextLeftOfTheFieldOnItsRow) {
  Form form;
  form.nhead = 3;
  form.head_fields.resize(3);
  form.head_fields[0] = {1, 9, 4, 0};    // "Code"
  form.head_fields[1] = {1, 26, 3, 0};   // after "  Ship to"
  form.head_fields[2] = {5, 3, 3, 0};    // a row the mask does not have
  form.header_mask = "Key      ____  x  Ship to ___\n";
  form.nlines = 2;
  form.nfields = 2;
  form.line_fields = {{3, 7, 4, 0}, {3, 13, 2, 0}, {4, 7, 4, 0}, {4, 13, 2, 0}};
  form.detail_mask = "       Item  No\n Item: ____  __\n       ____  __\n";
  EXPECT_EQ(header_labels(form), (std::vector<std::string>{"Key", "Ship to", "h02"}));
  // Line 0 sits on the detail mask's first line with blanks.
  EXPECT_EQ(detail_labels(form), (std::vector<std::string>{"Item:", "No"}));
}

}  // namespace
}  // namespace formstore
