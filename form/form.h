#ifndef FORMSTORE_FORM_FORM_H_
#define FORMSTORE_FORM_FORM_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "form/profile.h"
#include "base/text.h"

namespace formstore {

// One field descriptor of a form, as read from the form parameter file.
struct FieldDesc {
  int16_t row = 0;
  int16_t col = 0;
  int16_t len = 0;   // width in the records / key length / lookup width
  int16_t type = 0;  // field class, see the predicates below
  int16_t src = 0;   // lookup field: its source reference field
  int16_t off = 0;   // lookup: slice offset; header reference: table dataoff
  int16_t size = 0;  // lookup: slice length; header reference: table datalen
};

// Field classes by type.
inline bool is_data(int type) { return type <= 29; }
inline bool is_computed(int type) { return type == 30; }
inline bool is_lookup(int type) { return type >= 40 && type <= 49; }
inline bool is_reference(int type) { return type >= 50; }
inline bool is_stored(int type) { return type <= 29 || type >= 50; }
// Reference table number of a reference field (type - 49) or of a lookup
// field (type - 39).
inline int ref_table(int type) { return type - 49; }
inline int lookup_table(int type) { return type - 39; }

// One entry of the reference table registry.
struct RefTable {
  int32_t reclen = 0;   // bytes per record of the table file
  int32_t dataoff = 0;  // offset of the data slice within a record
  int32_t datalen = 0;  // length of the data slice
  int32_t nkeys = 0;    // keys loaded; 0 means not loaded
};

constexpr int kTableSlots = 20;  // registry entries; tables 1..11 are used
constexpr int kMaxTable = 11;
constexpr int kSlotSize = 1024;  // a value slot: at most 1023 characters
constexpr int kMaxWidth = 1023;

// A form: counts, descriptors, record lengths, the table registry and the
// masks. Filled once by read_form() and only read afterwards.
struct Form {
  std::string name;
  int nhead = 0;    // header field count
  int nlines = 0;   // detail line count
  int nfields = 0;  // fields per detail line
  long head_reclen = 0;  // 6 * nlines + 1 + stored header widths
  long line_reclen = 0;  // 6 + stored widths of line 0
  std::vector<FieldDesc> head_fields;  // header descriptors, nhead entries
  std::vector<FieldDesc> line_fields;  // detail descriptors, nlines * nfields entries
  std::array<RefTable, kTableSlots> tables{};  // the reference table registry, by number
  std::array<std::string, kTableSlots> table_files;  // table file names, by number
  std::string header_mask;  // the text of <form>.0
  std::string detail_mask;  // the text of <form>.1

  const FieldDesc& line_field(int line, int field) const { return line_fields[static_cast<size_t>(line) * nfields + field]; }
  FieldDesc& line_field(int line, int field) { return line_fields[static_cast<size_t>(line) * nfields + field]; }
  int key_width() const { return head_fields[0].len; }
};

// Parses the text of a form parameter file. Throws Failure (status 65) on
// malformed input or input beyond `profile`.
Form parse_form(const std::string& text, const Profile& profile);

// Reads the form `name`: the parameter file and the masks "<name>.0" and
// "<name>.1". Returns false, reading nothing else, when the parameter file
// cannot be opened. Throws Failure: 65 malformed, 66 a mask is missing.
bool read_form(const std::string& name, const Profile& profile, Form& form);

}  // namespace formstore

#endif
