// Reading of the form parameter file and the two masks.
//
// The parameter file is a sequence of white-space separated tokens:
//   nhead nlines nfields unused
//   one entry per header field:   row col len type [extra]
//   one entry per detail field:   row col len type [extra, line 0 only]
// where extra is "src off size" for a lookup field (type 40..49) and
// "name reclen dataoff datalen" for a reference field (type 50 and more).
// Numbers are read as "%d" reads them, table names as "%s" reads them.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/failure.h"
#include "base/file_io.h"
#include "form/form.h"
#include "base/text.h"

namespace formstore {

namespace {

// Reads tokens from the text of a parameter file the way fscanf's "%d" and
// "%s" conversions do.
class TokenReader {
 public:
  explicit TokenReader(const std::string& text) : text_(text) {}

  // Reads one number; throws on end of input, a non-number or a value
  // outside the range of int.
  long number(const char* what) {
    skip_space();
    if (pos_ >= text_.size()) fail(kExitDataError, std::string("form ends before ") + what);
    size_t start = pos_;
    if (text_[pos_] == '+' || text_[pos_] == '-') ++pos_;
    size_t digits = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    if (pos_ == digits) fail(kExitDataError, std::string("form has no number for ") + what);
    std::string tok = text_.substr(start, pos_ - start);
    errno = 0;
    long long v = std::strtoll(tok.c_str(), nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
      fail(kExitDataError, std::string("form number out of range for ") + what);
    return static_cast<long>(v);
  }

  // Reads one token of non-blank characters.
  std::string word(const char* what) {
    skip_space();
    if (pos_ >= text_.size()) fail(kExitDataError, std::string("form ends before ") + what);
    size_t start = pos_;
    while (pos_ < text_.size() && !is_c_space(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() && is_c_space(text_[pos_])) ++pos_;
  }
  const std::string& text_;
  size_t pos_ = 0;
};

std::string where(const char* area, int line, int field) {
  char buf[64];
  if (line < 0)
    std::snprintf(buf, sizeof buf, "%s field %d", area, field);
  else
    std::snprintf(buf, sizeof buf, "%s line %d field %d", area, line, field);
  return buf;
}

void check_range(long v, long lo, long hi, const std::string& what) {
  if (v < lo || v > hi)
    fail(kExitDataError, "form " + what + " is " + std::to_string(v) + ", outside " + std::to_string(lo) +
                             " to " + std::to_string(hi));
}

// Reads the four basic numbers of a descriptor and checks them.
void read_basic(TokenReader& in, FieldDesc& f, const Profile& profile, const std::string& name) {
  f.row = static_cast<int16_t>(in.number("a field row"));
  f.col = static_cast<int16_t>(in.number("a field column"));
  long len = in.number("a field width");
  check_range(len, 0, kMaxWidth, name + " width");
  f.len = static_cast<int16_t>(len);
  long type = in.number("a field type");
  check_range(type, INT16_MIN, INT16_MAX, name + " type");
  f.type = static_cast<int16_t>(type);
  if (is_reference(f.type)) {
    check_range(ref_table(f.type), 1, kMaxTable, name + " reference table number");
    check_range(f.len, 0, profile.max_ref_key_width, name + " key width");
  }
}

// Reads "src off size" of a lookup field.
void read_lookup(TokenReader& in, FieldDesc& f, const Profile& profile, const std::string& name) {
  long src = in.number("a lookup source");
  check_range(src, INT16_MIN, INT16_MAX, name + " source");
  long off = in.number("a lookup offset");
  check_range(off, 0, INT16_MAX, name + " slice offset");
  long size = in.number("a lookup size");
  check_range(size, 0, profile.max_slice, name + " slice length");
  f.src = static_cast<int16_t>(src);
  f.off = static_cast<int16_t>(off);
  f.size = static_cast<int16_t>(size);
}

// Reads "name reclen dataoff datalen" of a reference field into the registry
// entry of its table.
void read_reference(TokenReader& in, Form& form, const FieldDesc& f, const Profile& profile,
                    const std::string& name) {
  int t = ref_table(f.type);
  std::string file = in.word("a table file name");
  check_range(static_cast<long>(file.size()), 3, profile.max_name_len, name + " table file name length");
  long reclen = in.number("a table record length");
  check_range(reclen, 1, INT_MAX, name + " table record length");
  long dataoff = in.number("a table data offset");
  check_range(dataoff, 0, INT_MAX, name + " table data offset");
  long datalen = in.number("a table data length");
  check_range(datalen, 0, profile.max_slice, name + " table data length");
  form.table_files[t] = file;
  form.tables[t].reclen = static_cast<int32_t>(reclen);
  form.tables[t].dataoff = static_cast<int32_t>(dataoff);
  form.tables[t].datalen = static_cast<int32_t>(datalen);
}

bool read_whole(const std::string& path, std::string& out) { return read_file(path, out, path); }

}  // namespace

Form parse_form(const std::string& text, const Profile& profile) {
  Form form;
  TokenReader in(text);
  long nhead = in.number("the header field count");
  long nlines = in.number("the detail line count");
  long nfields = in.number("the fields per line");
  in.number("the fourth number");
  check_range(nhead, 1, profile.max_head_fields, "header field count");
  check_range(nlines, 0, profile.max_lines, "detail line count");
  check_range(nfields, nlines > 0 ? 1 : 0, profile.max_fields, "fields per line");
  form.nhead = static_cast<int>(nhead);
  form.nlines = static_cast<int>(nlines);
  form.nfields = static_cast<int>(nfields);
  form.head_reclen = 6L * form.nlines + 1;
  form.line_reclen = 6;
  form.head_fields.assign(static_cast<size_t>(form.nhead), FieldDesc{});
  form.line_fields.assign(static_cast<size_t>(form.nlines) * form.nfields, FieldDesc{});

  for (int i = 0; i < form.nhead; ++i) {
    FieldDesc& f = form.head_fields[i];
    std::string name = where("header", -1, i);
    read_basic(in, f, profile, name);
    if (is_stored(f.type)) form.head_reclen += f.len;
    if (is_lookup(f.type)) read_lookup(in, f, profile, name);
    if (is_reference(f.type)) {
      read_reference(in, form, f, profile, name);
      int t = ref_table(f.type);
      f.off = static_cast<int16_t>(form.tables[t].dataoff > INT16_MAX ? INT16_MAX : form.tables[t].dataoff);
      f.size = static_cast<int16_t>(form.tables[t].datalen);
      if (!profile.update_tool && f.len + form.tables[t].datalen > kMaxWidth)
        fail(kExitDataError, "form " + name + ": key and data slice exceed 1023 characters");
    }
  }
  for (int l = 0; l < form.nlines; ++l) {
    for (int j = 0; j < form.nfields; ++j) {
      FieldDesc& f = form.line_field(l, j);
      std::string name = where("detail", l, j);
      read_basic(in, f, profile, name);
      if (l != 0) continue;
      if (is_stored(f.type)) form.line_reclen += f.len;
      if (is_reference(f.type)) read_reference(in, form, f, profile, name);
      if (is_lookup(f.type)) read_lookup(in, f, profile, name);
    }
  }

  // Header field 0 holds the key and field 0 of a line decides whether the
  // line is present: both must be stored. Every line is written with its own
  // descriptors, so its stored widths must add up to those of line 0.
  if (!is_stored(form.head_fields[0].type)) fail(kExitDataError, "form header field 0 is not stored");
  for (int l = 0; l < form.nlines; ++l) {
    if (!is_stored(form.line_field(l, 0).type)) fail(kExitDataError, "form " + where("detail", l, 0) + " is not stored");
    long width = 6;
    for (int j = 0; j < form.nfields; ++j)
      if (is_stored(form.line_field(l, j).type)) width += form.line_field(l, j).len;
    if (width != form.line_reclen)
      fail(kExitDataError, "form detail line " + std::to_string(l) + " has stored widths unlike line 0");
  }
  return form;
}

bool read_form(const std::string& name, const Profile& profile, Form& form) {
  std::string text;
  if (!read_whole(name, text)) return false;
  form = parse_form(text, profile);
  form.name = name;
  for (const auto& [ending, mask] : {std::pair{".0", &form.header_mask}, std::pair{".1", &form.detail_mask}}) {
    if (read_whole(name + ending, *mask)) continue;
    const int e = errno;
    // A mask that is not there is missing input; a file system that fails
    // is a read error.
    fail(absent_or_refused(e) ? kExitNoInput : kExitIoError,
         "cannot open mask " + name + ending + (absent_or_refused(e) ? "" : std::string(": ") + std::strerror(e)));
  }
  return true;
}

}  // namespace formstore
