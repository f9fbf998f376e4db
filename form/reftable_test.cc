#include "form/reftable.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "tests/testsupport.h"

namespace formstore {
namespace {

using test::TempDir;

// Customer table: 20-byte records, key of 4, name at 4 (10 bytes), amount at
// 14 (5 bytes). Record 2 repeats the key of record 0; record 1 has a NUL in
// its name; the last record is cut short after 7 bytes.
const std::string kCust = std::string("C001Alice     00120\n") +
                          std::string("C002Bo\0b      00340\n", 20) +
                          "C001Dup       99999\n"
                          "C3  Carol     12   \n"
                          "C004Dan";
// Product table: 16-byte records, key of 4, name at 4 (6 bytes), price at 11.
const std::string kProd = "P001Widget 0950\nP002Gadget 1200\n";

FieldDesc field(int len, int type, int src = 0, int off = 0, int size = 0) {
  FieldDesc f;
  f.len = static_cast<int16_t>(len);
  f.type = static_cast<int16_t>(type);
  f.src = static_cast<int16_t>(src);
  f.off = static_cast<int16_t>(off);
  f.size = static_cast<int16_t>(size);
  return f;
}

// A form with the given header and detail descriptors (`lines` holds
// nfields descriptors per line), table 1 = cust.dat and table 2 = prod.dat.
Form make_form(std::vector<FieldDesc> head, std::vector<FieldDesc> lines, int nfields) {
  Form form;
  form.nhead = static_cast<int>(head.size());
  form.nfields = nfields;
  form.nlines = nfields == 0 ? 0 : static_cast<int>(lines.size()) / nfields;
  form.head_fields = std::move(head);
  form.line_fields = std::move(lines);
  form.tables[1] = RefTable{20, 4, 15, 0};
  form.table_files[1] = "cust.dat";
  form.tables[2] = RefTable{16, 4, 11, 0};
  form.table_files[2] = "prod.dat";
  return form;
}

// Runs each test inside a fresh directory holding the two tables, since
// table and key files are named relative to the current directory. The key
// file of "cust.dat" is "cust." (the name without its last three characters).
class RefTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    dir_.write("cust.dat", kCust);
    dir_.write("prod.dat", kProd);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(old_), 0);
    free(old_);
  }

  TempDir dir_;
  char* old_ = nullptr;
};

// Header: 1 reference into table 1 (width 4).
Form cust_form(int width = 4) { return make_form({field(6, 0), field(width, 50)}, {}, 0); }

// Fetches a record of cust.dat once.
int fetch_once() {
  Form form = cust_form();
  RefTables refs(form);
  if (refs.load_key_lists().has_value()) return -1;
  return refs.fetch_data(1, "C001", 4);
}

TEST_F(RefTablesTest, LoadsKeysFromTableFileOrKeyFile) {
  struct Case {
    const char* what;
    std::string key_file;  // "-" for none
    int nkeys;
  };
  const std::vector<Case> cases = {
      {"no key file: every record, the short last one included", "-", 5},
      {"key file wins over the table file", "C002C001", 2},
      {"empty key file gives no keys", "", 0},
      {"key file size not a multiple of the width", "C002C001C0", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink("cust.");
    if (c.key_file != "-") dir_.write("cust.", c.key_file);
    Form form = cust_form();
    RefTables refs(form);
    EXPECT_FALSE(refs.load_key_lists().has_value());
    EXPECT_EQ(refs.nkeys(1), c.nkeys);
  }
}

TEST_F(RefTablesTest, KeyFileEntriesSelectRecordsByPosition) {
  // Entry i of the key file is the key of record i: "C0" (short) is entry 2.
  dir_.write("cust.", "C002C001C0");
  Form form = cust_form();
  RefTables refs(form);
  ASSERT_FALSE(refs.load_key_lists().has_value());
  EXPECT_EQ(refs.fetch_slice(1, "C001", 4, 4, 10), 1);
  EXPECT_EQ(refs.fetch_buffer(1), std::string("Bo\0b      ", 10));
  EXPECT_EQ(refs.fetch_slice(1, "C0", 4, 4, 10), 1);
  EXPECT_EQ(refs.fetch_buffer(1), "Dup       ");
  EXPECT_EQ(refs.fetch_data(1, "C004", 4), 0);  // not in the key file
}

TEST_F(RefTablesTest, RecoverSearchesAsBoundedStringComparison) {
  Form form = cust_form();
  struct Case {
    std::string key;
    int keylen;
    const char* data;  // nullptr: not found
  };
  const std::vector<Case> cases = {
      {"C001", 4, "Alice     00120"},  // duplicate key: the first record wins
      {"C001xyz", 4, "Alice     00120"},
      {std::string("C001\0zz", 7), 6, "Alice     00120"},  // the key ends at its NUL
      {"C00", 4, nullptr},  // a shorter value must end where the entry ends
      {"C3", 4, nullptr},
      {"C3  ", 4, "Carol     12   "},
      {"C0", 2, "Alice     00120"},
      {"C3xx", 2, "Carol     12   "},
      {"", 0, "Alice     00120"},
      {"C001", 8, "Alice     00120"},
      {"C001 ", 8, nullptr},
      {"C004", 4, "Dan"},  // record cut short by the end of the file
      {"ZZZZ", 4, nullptr},
  };
  // The first searches of a table scan its key list, later ones use an
  // index: both must give the same answers.
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "scanned");
    RefTables refs(form);
    ASSERT_FALSE(refs.load_key_lists().has_value());
    for (int i = 0; indexed && i < 20; ++i) EXPECT_EQ(refs.fetch_data(1, "Q" + std::to_string(i), 4), 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key + "/" + std::to_string(c.keylen));
      EXPECT_EQ(refs.fetch_data(1, c.key, c.keylen), c.data ? 1 : 0);
      EXPECT_EQ(refs.fetch_slice(1, c.key, c.keylen, 14, 5), c.data ? 1 : 0);
      if (c.data) {
        ASSERT_EQ(refs.fetch_data(1, c.key, c.keylen), 1);
        EXPECT_EQ(refs.fetch_buffer(1), c.data);
      }
    }
  }
  RefTables refs(form);
  ASSERT_FALSE(refs.load_key_lists().has_value());
  // Not found leaves the buffer as the last fetch left it.
  ASSERT_EQ(refs.fetch_slice(1, "C002", 4, 14, 5), 1);
  EXPECT_EQ(refs.fetch_data(1, "NONE", 4), 0);
  EXPECT_EQ(refs.fetch_buffer(1), "00340");
  // Unloaded tables and numbers out of range find nothing.
  EXPECT_EQ(refs.fetch_data(3, "C001", 4), 0);
  EXPECT_EQ(refs.fetch_data(0, "C001", 4), 0);
  EXPECT_EQ(refs.fetch_data(99, "C001", 4), 0);
}

TEST_F(RefTablesTest, FetchReadsTheRecordAsItIsNow) {
  dir_.write("cust.", "C001C002");
  Form form = cust_form();
  RefTables refs(form);
  ASSERT_FALSE(refs.load_key_lists().has_value());
  ASSERT_EQ(refs.fetch_slice(1, "C002", 4, 4, 5), 1);
  std::string changed = kCust;
  changed.replace(24, 5, "Brian");
  dir_.write("cust.dat", changed);  // rewritten in place, same file
  ASSERT_EQ(refs.fetch_slice(1, "C002", 4, 4, 5), 1);
  EXPECT_EQ(refs.fetch_buffer(1), "Brian");
}

TEST_F(RefTablesTest, TableFileMissingAtFetchTimeCountsAsNotFound) {
  dir_.write("cust.", "C001C002");
  unlink("cust.dat");
  Form form = cust_form();
  RefTables refs(form);
  ASSERT_FALSE(refs.load_key_lists().has_value());  // the key file suffices
  EXPECT_EQ(refs.nkeys(1), 2);
  EXPECT_EQ(refs.fetch_data(1, "C001", 4), 0);
}

TEST_F(RefTablesTest, FirstNamingFieldGivesTheWidthAndLoadsOnce) {
  dir_.write("cust.", "C001C002");
  // Header field 1 (width 4) and line 0 field 0 (width 2) both name table 1:
  // loaded once, with width 4, so two keys rather than four.
  Form form = make_form({field(6, 0), field(4, 50)}, {field(2, 50)}, 1);
  RefTables refs(form);
  ASSERT_FALSE(refs.load_key_lists().has_value());
  EXPECT_EQ(refs.nkeys(1), 2);
  // The same with two header fields.
  Form two = make_form({field(4, 50), field(2, 50)}, {}, 0);
  RefTables refs2(two);
  ASSERT_FALSE(refs2.load_key_lists().has_value());
  EXPECT_EQ(refs2.nkeys(1), 2);
}

TEST_F(RefTablesTest, TableNamedOnlyByLaterLinesIsNeverLoaded) {
  unlink("cust.dat");  // would fail if it were loaded
  Form form = make_form({field(6, 0)}, {field(4, 0), field(4, 40), field(4, 50), field(4, 40)}, 2);
  form.line_field(0, 1).src = 0;
  RefTables refs(form);
  EXPECT_FALSE(refs.load_key_lists().has_value());
  EXPECT_EQ(refs.nkeys(1), 0);
  std::vector<std::string> line = {"C001", "old"};
  refs.line_pass(1, line);
  EXPECT_EQ(line[1], "    ");
}

TEST_F(RefTablesTest, ThreeCharacterNameHasNoKeyFile) {
  dir_.write("abc", kProd);
  Form form = make_form({field(4, 52)}, {}, 0);
  form.tables[3] = RefTable{16, 4, 6, 0};
  form.table_files[3] = "abc";
  RefTables refs(form);
  ASSERT_FALSE(refs.load_key_lists().has_value());
  EXPECT_EQ(refs.nkeys(3), 2);
  ASSERT_EQ(refs.fetch_data(3, "P002", 4), 1);
  EXPECT_EQ(refs.fetch_buffer(3), "Gadget");
}

TEST_F(RefTablesTest, ReportsTheTableThatDoesNotOpen) {
  Form head = make_form({field(6, 0), field(4, 50), field(4, 53)}, {}, 0);
  head.table_files[4] = "missing.dat";
  head.tables[4] = RefTable{10, 0, 1, 0};
  RefTables refs(head);
  auto failure = refs.load_key_lists();
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->header);
  EXPECT_EQ(failure->name, "missing.dat");
  EXPECT_EQ(failure->table, 4);

  Form line = make_form({field(6, 0)}, {field(4, 51), field(4, 52)}, 2);
  ASSERT_EQ(mkdir("dir.dat", 0755), 0);  // a directory is no table
  line.table_files[3] = "dir.dat";
  line.tables[3] = RefTable{10, 0, 1, 0};
  RefTables refs2(line);
  failure = refs2.load_key_lists();
  ASSERT_TRUE(failure.has_value());
  EXPECT_FALSE(failure->header);
  EXPECT_EQ(failure->name, "dir.dat");
  EXPECT_EQ(failure->table, 3);
}

TEST_F(RefTablesTest, ReadErrorWhileLoadingIsFailure74) {
  // /proc/self/mem opens as a regular file but cannot be read at offset 0.
  Form form = make_form({field(4, 50)}, {}, 0);
  form.table_files[1] = "/proc/self/mem";
  RefTables refs(form);
  try {
    refs.load_key_lists();
    GTEST_SKIP() << "/proc/self/mem is readable here";
  } catch (const Failure& f) {
    EXPECT_EQ(f.status, 74);
  }
}

TEST_F(RefTablesTest, LoadsEveryKeyOfALargeTable) {
  std::string keys;
  for (int i = 0; i < 60001; ++i) {
    char k[8];
    std::snprintf(k, sizeof k, "%05d", i);
    keys += k;
  }
  dir_.write("cust.", keys);
  Form form = cust_form(5);
  RefTables refs(form);
  ASSERT_FALSE(refs.load_key_lists().has_value());
  EXPECT_EQ(refs.nkeys(1), 60001);
  EXPECT_EQ(refs.fetch_data(1, "60000", 5), 1);
  EXPECT_EQ(refs.fetch_buffer(1), "");  // beyond the end of the table file
}

TEST_F(RefTablesTest, SearchFindsTheFirstRecordOfEveryKey) {
  // 5000 records of 12 bytes: key "%05d" of i % 4000 (records 4000 and up
  // repeat keys), then the record number.
  std::string table;
  for (int i = 0; i < 5000; ++i) {
    char rec[16];
    std::snprintf(rec, sizeof rec, "%05d%06d\n", i % 4000, i);
    table += rec;
  }
  dir_.write("cust.dat", table);
  Form form = make_form({field(5, 50)}, {}, 0);
  form.tables[1] = RefTable{12, 5, 6, 0};
  RefTables refs(form);
  ASSERT_FALSE(refs.load_key_lists().has_value());
  ASSERT_EQ(refs.nkeys(1), 5000);
  for (int i = 0; i < 4000; i += 7) {
    char key[8], rec[8];
    std::snprintf(key, sizeof key, "%05d", i);
    std::snprintf(rec, sizeof rec, "%06d", i);
    ASSERT_EQ(refs.fetch_data(1, key, 5), 1) << key;
    ASSERT_EQ(refs.fetch_buffer(1), rec) << key;
  }
  EXPECT_EQ(refs.fetch_data(1, "04000", 5), 0);
  // Compared over 3 characters: the first record whose key begins so.
  ASSERT_EQ(refs.fetch_data(1, "012zz", 3), 1);
  EXPECT_EQ(refs.fetch_buffer(1), "001200");
  EXPECT_EQ(refs.fetch_data(1, "04", 3), 0);
}

TEST_F(RefTablesTest, FetchSeesTheTableFileChangedWhileRunning) {
  // 1000 records of 20 bytes, five pages; the key file lists one key more.
  std::string table, keys;
  for (int i = 0; i < 1000; ++i) {
    char rec[24];
    std::snprintf(rec, sizeof rec, "K%03dName%03d        \n", i, i);
    table += rec;
    keys += std::string(rec, 4);
  }
  dir_.write("cust.dat", table);
  dir_.write("cust.", keys + "K+++");
  Form form = cust_form();
  RefTables refs(form);
  ASSERT_FALSE(refs.load_key_lists().has_value());
  ASSERT_EQ(refs.fetch_slice(1, "K000", 4, 4, 7), 1);
  EXPECT_EQ(refs.fetch_buffer(1), "Name000");

  // Changed in place.
  int fd = open("cust.dat", O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "Xavier!", 7, 900 * 20 + 4), 7);
  ASSERT_EQ(refs.fetch_slice(1, "K900", 4, 4, 7), 1);
  EXPECT_EQ(refs.fetch_buffer(1), "Xavier!");

  // Cut short to 30 bytes: record 1 keeps the bytes left of it, record 900
  // lies pages past the new end; both read as the file now is.
  ASSERT_EQ(ftruncate(fd, 30), 0);
  ASSERT_EQ(refs.fetch_slice(1, "K001", 4, 4, 7), 1);
  EXPECT_EQ(refs.fetch_buffer(1), "Name00");
  ASSERT_EQ(refs.fetch_slice(1, "K900", 4, 4, 7), 1);
  EXPECT_EQ(refs.fetch_buffer(1), "");

  // Grown back and beyond its first length.
  ASSERT_EQ(pwrite(fd, table.data(), table.size(), 0), static_cast<ssize_t>(table.size()));
  ASSERT_EQ(pwrite(fd, "K+++Newcomer", 12, 1000 * 20), 12);
  close(fd);
  ASSERT_EQ(refs.fetch_slice(1, "K900", 4, 4, 7), 1);
  EXPECT_EQ(refs.fetch_buffer(1), "Name900");
  ASSERT_EQ(refs.fetch_slice(1, "K+++", 4, 4, 8), 1);
  EXPECT_EQ(refs.fetch_buffer(1), "Newcomer");
}

TEST_F(RefTablesTest, BusErrorOutsideAFetchStillEndsTheProcess) {
  ASSERT_EQ(fetch_once(), 1);  // installs the handler for table copies
  dir_.write("page", std::string(4096, 'x'));
  EXPECT_EXIT(
      {
        alarm(10);  // a bus error swallowed would loop: SIGALRM fails the test
        int fd = open("page", O_RDWR);
        void* p = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
        if (fd < 0 || p == MAP_FAILED || ftruncate(fd, 0) != 0) std::_Exit(0);
        volatile char c = *static_cast<volatile char*>(p);
        (void)c;
        std::_Exit(0);
      },
      [](int status) {
        return WIFSIGNALED(status) ? WTERMSIG(status) != SIGALRM : WEXITSTATUS(status) != 0;
      },
      "");
}

// Header: 0 data, 1 reference into table 1, 2-3 its lookups (name wider than
// the slice, amount), 4 a lookup into table 2 keyed by field 1, 5 reference
// into table 2, 6 its lookup, 7 a lookup whose source is no reference.
Form pass_form() {
  return make_form(
      {field(6, 0), field(4, 50), field(12, 40, 1, 4, 10), field(10, 40, 1, 14, 5), field(6, 41, 1, 4, 6),
       field(4, 51), field(6, 41, 5, 4, 6), field(5, 40, 0, 4, 5)},
      {// line 0: reference, name cut to 6, amount
       field(4, 50), field(6, 40, 0, 4, 10), field(8, 40, 0, 14, 5),
       // line 1: only the four basic numbers; its own widths are 8
       field(4, 50), field(8, 40), field(8, 40),
       // line 2: field 0 is no reference in this line's own descriptor
       field(4, 0), field(8, 40), field(8, 40)},
      3);
}

std::vector<std::string> header(const char* cust, const char* prod) {
  return {"D1", cust, "", "", "", prod, "", "keep"};
}

TEST_F(RefTablesTest, ListHeaderPass) {
  Form form = pass_form();
  RefTables refs(form);
  ASSERT_FALSE(refs.load_key_lists().has_value());
  EXPECT_FALSE(refs.empty());

  auto head = header("C001", "P002");
  refs.header_pass_list(head);
  EXPECT_EQ(head[1], "C001Alice     00120");
  EXPECT_EQ(head[2], "Alice       ");
  EXPECT_EQ(head[3], "00120");  // digit rule
  EXPECT_EQ(head[4], "      ");  // C001 is not a key of table 2
  EXPECT_EQ(head[5], "P002Gadget 1200");
  EXPECT_EQ(head[6], "Gadget");
  EXPECT_EQ(head[7], "keep");  // its source is no reference field

  // Next document: a missing key blanks its slice and lookups; table 2's
  // buffer still holds "Gadget" but field 4 stays blank; the mark does not
  // carry over to field 5.
  head = header("ZZZZ", "P001");
  refs.header_pass_list(head);
  EXPECT_EQ(head[1], "ZZZZ" + std::string(15, ' '));
  EXPECT_EQ(head[2], std::string(12, ' '));
  EXPECT_EQ(head[3], std::string(10, ' '));
  EXPECT_EQ(head[4], std::string(6, ' '));
  EXPECT_EQ(head[5], "P001Widget 0950");
  EXPECT_EQ(head[6], "Widget");

  // A key shorter than its width is padded before the slice.
  head = header("C3", "P001");
  refs.header_pass_list(head);
  EXPECT_EQ(head[1], "C3  " + std::string(15, ' '));
}

TEST_F(RefTablesTest, UpdateHeaderPass) {
  Form form = pass_form();
  RefTables refs(form);
  ASSERT_FALSE(refs.load_key_lists().has_value());
  auto head = header("C001", "P002");
  refs.header_pass_update(head);
  EXPECT_EQ(head[1], "C001");  // nothing appended
  EXPECT_EQ(head[2], "Alice       ");
  EXPECT_EQ(head[3], "00120");
  EXPECT_EQ(head[6], "Gadget");
  head = header("ZZZZ", "P002");
  refs.header_pass_update(head);
  EXPECT_EQ(head[1], "ZZZZ");
  EXPECT_EQ(head[2], std::string(12, ' '));  // not what the last fetch left
  EXPECT_EQ(head[3], std::string(10, ' '));
}

TEST_F(RefTablesTest, LinePass) {
  Form form = pass_form();
  RefTables refs(form);
  ASSERT_FALSE(refs.load_key_lists().has_value());

  std::vector<std::string> line = {"C001", "", ""};
  refs.line_pass(0, line);
  EXPECT_EQ(line, (std::vector<std::string>{"C001", "Alice ", "00120"}));

  // Line 1 takes its definitions from line 0 and pads to its own width 8.
  // Cases run in order on one object: a found key after a missing one is
  // fetched normally.
  struct Case {
    std::string key, name, amount;
  };
  const std::vector<Case> cases = {
      {"ZZZZ", "        ", "        "},
      {"C3  ", "Carol   ", "12"},  // digit rule on "12   "
      {"C00", "        ", "        "},  // shorter value: no match
      {"C002", "Bo      ", "00340"},  // a NUL in the slice ends the value
      {"C004", "Dan     ", "        "},  // amount beyond the short record
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    line = {c.key, "old", "old"};
    refs.line_pass(1, line);
    EXPECT_EQ(line, (std::vector<std::string>{c.key, c.name, c.amount}));
  }

  line = {"C001", "x", "y"};
  refs.line_pass(2, line);  // no reference in line 2's own descriptor
  EXPECT_EQ(line, (std::vector<std::string>{"C001", "x", "y"}));
}

TEST_F(RefTablesTest, EmptyWithoutLookupsOrHeaderReferences) {
  Form plain = make_form({field(6, 0), field(4, 30)}, {field(4, 50), field(4, 0)}, 2);
  EXPECT_TRUE(RefTables(plain).empty());
  Form lookup = make_form({field(6, 0)}, {field(4, 50), field(4, 40)}, 2);
  EXPECT_FALSE(RefTables(lookup).empty());
  EXPECT_FALSE(RefTables(cust_form()).empty());
}

}  // namespace
}  // namespace formstore
