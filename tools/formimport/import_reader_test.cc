// Reading import files: the documents and values that JSON Lines and CSV
// give, and the line named by each malformed or refused input.
#include "tools/formimport/import_reader.h"
#include "document/fields.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/failure.h"
#include "form/form.h"
#include "tests/testsupport.h"

namespace formstore {
namespace {

// Form: header key (data, 4), name (data, 6), a computed field; three lines
// of code (data, 3) and quantity (data, 2). Labels "Key", "Name"; "Code",
// "Qty".
Form small_form() {
  // The first row gives three header fields, three detail lines and two fields a line, the limits
  // that the "the form has ..." messages quote. In the rows after it the second number is the
  // column and the third the width, so "1 17 6 0" is the six-character name at column 17, and rows
  // 3 to 5 hold the two fields of each detail line.
  Form form = parse_form("3 3 2 0\n1 4 4 0\n1 17 6 0\n1 30 5 30\n3 1 3 0\n3 5 2 0\n4 1 3 0\n4 5 2 0\n5 1 3 0\n5 5 2 0\n",
                         kFormputProfile);
  // The blanks must stand where the rows above place the fields: "Key " puts the first at column
  // 4, and the second starts at column 17. The third header field has no blank here, so the cases
  // name it only by its id, h02.
  form.header_mask = "Key ____    Name ______\n";
  // A CSV heading finds its columns by these texts, so the case that uses labels has to spell them
  // Cod and Qt.
  form.detail_mask = " Cod Qt\n ___ __\n ___ __\n ___ __\n";
  return form;
}

// The documents of `text` as "@line h00=v ... | 0:d00=v d01=v | ...", one
// document a line, or "error: <message>".
std::string read_all(const std::string& text, ExchangeFormat format, Encoding encoding = Encoding::kLatin1) {
  test::TempDir dir;
  dir.write("in", text);
  int fd = ::open(dir.file("in").c_str(), O_RDONLY);
  Form form = small_form();
  std::string out;
  try {
    // The input and the reader are made inside the try because the CSV reader reads its heading
    // while being made, so an unknown or doubled column throws before the first next().
    InputBytes input(fd, "in");
    std::unique_ptr<DocumentReader> reader = make_reader(format, input, form);
    ImportDocument document;
    NewValues values;
    // Documents already converted stay in the result when a later one throws, which is why the
    // "too wide" JSON case expects "@1 h00=A1" before its error.
    while (reader->next(document)) {
      // The same two objects serve every document, so a value left over from the one before would
      // show in the next one's text.
      to_new_values(form, document, encoding, values);
      out += "@" + std::to_string(document.source_line);
      // Empty values are left out, so a header field that was ignored, such as the computed h02,
      // leaves no trace, and neither does one that the file gives as empty.
      for (size_t i = 0; i < values.head.size(); ++i)
        if (!values.head[i].empty()) out += " " + field_id(true, static_cast<int>(i)) + "=" + values.head[i];
      for (int q = 0; q < form.nlines; ++q) {
        std::string line;
        for (int j = 0; j < form.nfields; ++j)
          if (!values.line(q, j).empty()) line += " " + field_id(false, j) + "=" + values.line(q, j);
        if (!line.empty()) out += " | " + std::to_string(q) + ":" + line.substr(1);
      }
      out += "\n";
    }
  } catch (const Failure& f) {
    out += "error: " + f.message;
    // An EXPECT lets the function go on and return the message for comparison; an ASSERT cannot be
    // used in a function that returns a value.
    EXPECT_EQ(f.status, 65);
  }
  ::close(fd);
  return out;
}

struct Case {
  const char* name;
  // A std::string rather than a C string, so that a case can hold a zero byte: the raw zero byte
  // case passes its length, 22 + 1 + 22 = 45, and would otherwise end after the first object.
  std::string text;
  std::string expected;
};

// The whole reading, or, for an error, its start (a JSON parse error goes on
// with the parser's own words).
void expect_read(const std::string& got, const std::string& expected) {
  // The expected text picks the comparison, so an error where documents were expected still fails
  // the full match. Documents listed before an expected error are part of the compared start.
  if (expected.find("error: ") == std::string::npos)
    EXPECT_EQ(got, expected);
  else
    EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
}

TEST(ImportInput, JsonLines) {
  const Case cases[] = {
      {"documents, blank lines, CRLF, key member, lines by position",
       "{\"record\":4,\"header\":{\"h00\":\"A1\",\"h01\":\"Ana\"},\"lines\":[{\"line\":2,\"fields\":{\"d00\":\"P1\"}}]}\r\n"
       "\n  \n"
       "{\"key\":\"B2\",\"lines\":[{\"fields\":{\"d01\":\"3\"}},{\"fields\":{\"d00\":\"P2\"}}]}\n"
       "{\"key\":\"x\",\"header\":{\"h00\":\"C3\"}}",
       "@1 h00=A1 h01=Ana | 2:d00=P1\n@4 h00=B2 | 0:d01=3 | 1:d00=P2\n@5 h00=C3\n"},
      {"unicode escapes to ISO-8859-1, derived field ignored, trailing blanks beyond the width",
       R"({"header":{"h00":"\u00e9t\u00e9","h01":"ab    ","h02":"99.00 overlong value"}})", "@1 h00=\xe9t\xe9 h01=ab    \n"},
      {"not JSON", "{\"header\":\n", "error: line 1: not JSON: "},
      {"not an object", "[1,2]\n", "error: line 1: not a JSON object"},
      {"unknown member", "{\"head\":{}}\n", "error: line 1: unknown member \"head\""},
      {"detail id in the header", "{\"header\":{\"d00\":\"x\"}}", "error: line 1: \"d00\" is not a header field id (h00, ...)"},
      {"bad id in a line", "{\"lines\":[{\"fields\":{\"qty\":\"1\"}}]}", "error: line 1: \"qty\" is not a detail field id (d00, ...)"},
      {"number value", "{\"header\":{\"h01\":5}}", "error: line 1: field h01: the value is not a string"},
      {"line twice", "{\"lines\":[{\"line\":1},{\"line\":1}]}", "error: line 1: line 1 is given twice"},
      {"negative line", "{\"lines\":[{\"line\":-1}]}", "error: line 1: \"line\" is not a line number"},
      {"record not a number", "{\"record\":\"1\"}", "error: line 1: \"record\" is not a whole number"},
      {"header field beyond the form", "\n{\"header\":{\"h03\":\"x\"}}", "error: line 2, field h03: the form has 3 header fields"},
      {"line beyond the form", "{\"lines\":[{\"line\":3,\"fields\":{\"d00\":\"x\"}}]}",
       "error: line 1, field d00 of detail line 3: the form has 3 detail lines"},
      {"field beyond the line", "{\"lines\":[{\"fields\":{\"d02\":\"x\"}}]}",
       "error: line 1, field d02 of detail line 0: the form has 2 fields in a detail line"},
      {"too wide", "{\"header\":{\"h00\":\"A1\"}}\n{\"header\":{\"h01\":\"abcdefg\"}}",
       "@1 h00=A1\nerror: line 2, field h01: the value is wider than the field: at most 6 characters (this one has 7)"},
      {"not ISO-8859-1", R"({"header":{"h01":"\u20ac"}})",
       "error: line 1, field h01: the value holds a character that ISO-8859-1 cannot encode"},
      {"line end", R"({"header":{"h01":"a\nb"}})", "error: line 1, field h01: the value holds a line end"},
      {"zero byte", R"({"header":{"h01":"a\u0000b"}})", "error: line 1, field h01: the value holds a zero byte"},
      {"a raw zero byte", std::string("{\"header\":{\"h01\":\"a\"}}\0{\"header\":{\"h01\":\"b\"}}", 45),
       "error: line 1: a raw zero byte (JSON writes it \\u0000)"},
      {"a member named twice", R"({"header":{"h01":"a","h01":"b"}})", "error: line 1: \"h01\" is given twice in one object"},
      {"a field named twice, in two cases", R"({"header":{"h01":"a","H01":"b"}})",
       "error: line 1: \"H01\" is given twice in one object"},
      {"a document member named twice", R"({"header":{},"header":{}})",
       "error: line 1: \"header\" is given twice in one object"},
  };
  for (const Case& c : cases) {
    // All cases share the assertions in expect_read, so the name in the trace is what tells which
    // one failed.
    SCOPED_TRACE(c.name);
    expect_read(read_all(c.text, ExchangeFormat::kJsonl), c.expected);
  }
  // A euro sign fits a UTF-8 store in three bytes; a key of four bytes.
  EXPECT_EQ(read_all(R"({"header":{"h00":"\u20ac1"}})", ExchangeFormat::kJsonl, Encoding::kUtf8),
            "@1 h00=\xe2\x82\xac" "1\n");
  // The width counts encoded bytes in a UTF-8 store: three for the euro sign and two for "12" make
  // 5, one over the key's width of 4, though the text has only three characters.
  EXPECT_EQ(read_all(R"({"header":{"h00":"\u20ac12"}})", ExchangeFormat::kJsonl, Encoding::kUtf8),
            "error: line 1, field h00: the value is wider than the field: at most 4 bytes (this one has 5)");
}

TEST(ImportInput, Csv) {
  const Case cases[] = {
      {"rows grouped by record, line numbers, a quoted field across lines (of a computed field)",
       "record,line,h00,h02,d00,d01\r\n"
       "0,0,A1,\"a,\"\"b\",P1,2\r\n"
       "0,2,A1,\"a,\"\"b\",P3,\r\n"
       "1,,B2,\"two\r\nrows\",,\r\n"
       "2,0,A1,x,P9,1\n",
       "@2 h00=A1 | 0:d00=P1 d01=2 | 2:d00=P3\n@4 h00=B2\n@6 h00=A1 | 0:d00=P9 d01=1\n"},
      {"quoted comma, quote and carriage return", "h00,h01\nA1,\"a,\"\"b\r\"\n", "@2 h00=A1 h01=a,\"b\r\n"},
      {"a line end in a stored value", "h00,h01\nA1,\"x\ny\"\n", "error: line 2, field h01: the value holds a line end"},
      {"no record or line column: header values group, lines in turn, labels for names, a byte order mark",
       "\xef\xbb\xbfKey,Name,Cod,Qt\nA1,Ana,P1,1\nA1,Ana,P2,2\nB2,Bob,,\n\nC3,,P3,\n",
       "@2 h00=A1 h01=Ana | 0:d00=P1 d01=1 | 1:d00=P2 d01=2\n@4 h00=B2 h01=Bob\n@6 h00=C3 | 0:d00=P3\n"},
      {"unknown column", "h00,price\nA1,3\n", "error: line 1: column \"price\" is neither a field id nor a label of the form"},
      {"a field named twice", "h00,Key\nA1,A1\n", "error: line 1: columns 1 and 2 name the same field"},
      {"no heading", "\n\n", "error: line 1: no heading row"},
      {"short row", "h00,h01\nA1,x\nB2\n", "error: line 3: 1 fields, the heading has 2"},
      {"quote inside a field", "h00,h01\nA1,a\"b\n", "error: line 2: a quote inside an unquoted field"},
      {"text after a closing quote", "h00,h01\nA1,\"ab\"c\n", "error: line 2: a character after the closing quote"},
      {"unterminated quote", "h00,h01\nA1,x\nB2,\"ab\n\n", "error: line 3: the file ends inside a quoted field"},
      {"bad line number", "h00,line,d00\nA1,x,P1\n", "error: line 2: \"x\" is not a line number"},
      {"details without a line number", "record,line,h00,d00\n0,,A1,P1\n",
       "error: line 2: detail values in a row without a line number"},
      {"line twice", "record,line,h00,d00\n0,1,A1,P1\n0,1,A1,P2\n", "error: line 3: line 1 of the document is given twice"},
      {"header differs within a record", "record,line,h00,h01,d00\n0,0,A1,x,P1\n0,1,A1,y,P2\n",
       "error: line 3: the header values differ from the document's first row (line 2)"},
      {"value too wide names its row's line", "h00,d00\nA1,P1\nA1,P234\n",
       "error: line 3, field d00 of detail line 1: the value is wider than the field: at most 3 characters (this one has 4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_read(read_all(c.text, ExchangeFormat::kCsv), c.expected);
  }
}

}  // namespace
}  // namespace formstore
