#ifndef FORMSTORE_FORM_PROFILE_H_
#define FORMSTORE_FORM_PROFILE_H_

namespace formstore {

// The limits of one program (its build profile). Input beyond them is
// rejected when it is read.
struct Profile {
  const char* tool;        // program name, used in failure messages
  bool update_tool;        // loads as the update tools load: trimmed, no slice append
  int max_head_fields;     // header fields of a form
  int max_lines;           // detail lines of a form
  int max_fields;          // fields per detail line
  int max_ref_key_width;   // width of a reference field (key of a table)
  int max_name_len;        // reference table file name
  int max_slice;           // data slice and lookup slice length
  const char* log_variable;  // environment variable naming the change log
  // The program also prints the store's own texts on standard output when a
  // reference table or INFO cannot be opened (the update and query tools,
  // whose front ends read them).
  bool stdout_messages = false;
};

// The profiles of the programs.
//                                      tool          update  head lines fields refkey name slice log variable    stdout
inline constexpr Profile kFormputProfile{"formput", true, 300, 300, 300, 30, 1023, 1023, "REMOTE_USER", true};
inline constexpr Profile kFormputsProfile{"formputs", true, 155, 199, 20, 30, 149, 149, "REMOTE_ADDR", true};
inline constexpr Profile kFormlistProfile{"formlist", false, 512, 1024, 20, 25, 149, 149, nullptr, true};
// The store checker and the exporter read any form that one of the tools
// above reads.
inline constexpr Profile kFormcheckProfile{"formcheck", false, 512, 1024, 300, 30, 1023, 1023, nullptr};
inline constexpr Profile kFormexportProfile{"formexport", true, 512, 1024, 300, 30, 1023, 1023, nullptr};
// The importer and the terminal editor save what formput saves.
inline constexpr Profile kFormimportProfile{"formimport", true, 300, 300, 300, 30, 1023, 1023, "REMOTE_USER"};
inline constexpr Profile kFormeditProfile{"formedit", true, 300, 300, 300, 30, 1023, 1023, nullptr};
// The web front end both lists and saves: the smaller of the two.
inline constexpr Profile kFormwebProfile{"formweb", false, 300, 300, 20, 25, 149, 149, "REMOTE_USER"};

}  // namespace formstore

#endif
