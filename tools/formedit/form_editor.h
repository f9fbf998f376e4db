#ifndef FORMSTORE_TOOLS_FORM_EDITOR_H_
#define FORMSTORE_TOOLS_FORM_EDITOR_H_

// The editing session of formedit: one document of a store at a time, shown
// on the form's masks (see edit_layout.h) and edited field by field with the
// terminal library's field editor. Reads keys from stdin and draws on stdout
// through the capability table, which must be loaded.
//
// Keys (codes of the terminal description, see terminal_description.h):
//   Enter, Tab           the next field (after the last: the first)
//   Shift-Tab            the previous field
//   Up, Down             the field above / below: in the detail lines the
//                        same field of the line before / after, in the
//                        header the previous / next field
//   PgUp, PgDn           the previous / next page of detail lines
//   F1 save  F2 new document  F3 find by key  F4 previous  F5 next document
//   F10 or Ctrl-C quit   F2 to F5 and F10 ask before unsaved changes are lost
//   Ctrl-L               draws the screen again
//   Ctrl-Z               restores the terminal and stops (job control); when
//                        continued, raw mode again and the screen drawn again
//
// The window's size is read at the start and after every resize, and the
// screen drawn again for it (see edit_layout.h); a window too small for the
// form shows only a line saying the size it needs.
//
// Stored fields are edited (a document's key only while it is new); lookup
// and computed fields are read-only and derived again after every change.
// A value typed is checked when its field is left, with the document
// layer's rules (numbers, dates; dates typed as typed_date.h reads them): a
// refused one keeps the cursor in its field with the reason on the message
// line, and the next key acts on the field. A reference value that is not
// in its table is taken, with a warning.
// Saving goes through the store's save transaction: a new document is
// inserted only if no document has its key, an edited one replaces the
// stored one only if it still exists and nobody changed it since it was
// shown. Every save is logged in the change log of `login`.
// Only whole records are shown (store/whole_records.h): a document whose
// header record is not whole is not shown (the message line names the
// damage; at the start the run ends with status 65); one with line records
// that are not whole is shown without those lines, says so on the message
// line, and is not saved.

#include <optional>
#include <string>

#include "form/form.h"
#include "store/document.h"
#include "store/store.h"
#include "document/derivation.h"
#include "document/validate.h"
#include "tools/formedit/edit_layout.h"
#include "tools/formedit/terminal_events.h"
#include "tools/formedit/terminal_session.h"

namespace formstore {

class FormEditor {
 public:
  // All arguments must outlive the editor. The key lists of `derivation`'s
  // tables are loaded. `message_row` is the message row that the terminal
  // description asks for (see EditLayout), -1 for the window's last row.
  FormEditor(const Form& form, Store& store, Derivation& derivation, TerminalSession& session,
             TerminalEvents& events, int message_row, std::string login);

  // Shows the document with `key` (when it is empty or names no document, a
  // new document, with that key), and `notice` on the message line, and
  // edits until the user quits. Returns 0, or 1 when the input ended while
  // changes were unsaved.
  int run(const std::string& key, const std::string& notice = "");

 private:
  // Where the cursor is: a header field, or field `field` of detail line q.
  struct Cursor {
    bool head = true;
    int q = 0;
    int field = 0;
  };

  // Documents.
  long document_count();
  void load_document(long r);  // the cursor on its first field
  void show_document(long r);  // loads and draws it
  void show_new(const std::string& key);
  bool find(const std::string& key);  // shows it; false when none has it
  void save();
  bool may_discard();  // true when nothing is unsaved or the user agrees

  // Derived fields and values.
  void derive();
  std::string& value(const Cursor& c);
  const FieldDesc& desc(const Cursor& c) const;  // its own descriptor
  FieldSpot spot(const Cursor& c) const;
  std::string where(const Cursor& c) const;  // "Customer", "Qty of line 2"

  // Cursor movement; each returns false when there is nowhere to go.
  bool editable(const Cursor& c) const;
  bool next_field(Cursor& c) const;
  bool previous_field(Cursor& c) const;
  bool first_field(Cursor& c) const;
  void go(const Cursor& c);  // moves there, turning the page or scrolling if needed
  void follow_cursor();      // the page and the scroll that show the cursor
  void move_vertically(int step);
  bool first_line_field(Cursor& c, int q) const;  // its first editable field
  void turn_page(int step);

  // The window: its size, and what happens to the session.
  void relayout();       // the layout for the window's size now
  void handle_events();  // a resize, a stop or a continue that came
  void suspend();        // Ctrl-Z: the terminal restored, the process stopped, then all drawn again
  int next_key();        // the next key, or kInterrupted when an event came first
  int ask(const std::string& question);  // shows it and returns the key that answers it
  // Keys while the window is too small for the form; false when the session ends.
  bool handle_when_too_small(int k);

  // Drawing.
  void draw_all();
  void draw_too_small();
  void draw_status();
  void draw_detail_area();
  void draw_field(const Cursor& c);
  void draw_derived();
  void clear_row(int row);
  void message(const std::string& text);
  void draw_message();
  std::optional<std::string> prompt(const std::string& label, int width);

  // Edits the field under the cursor; returns the key that ended it, or
  // kRejected, or kInterrupted.
  int edit_field();
  // The value to store for `typed` in the field at `c` (a date as
  // DDMMYYYY) in `stored`, or what is wrong with it.
  std::optional<std::string> check_typed(const Cursor& c, const std::string& typed, std::string& stored) const;
  void keep_pending(const std::string& typed);
  // Acts on key `k`; false when the session ends.
  bool handle(int k);
  // Tells the user when the key of the new document is taken.
  void warn_if_key_taken();
  // Tells the user when the reference value at `c` is not in its table.
  void warn_if_unknown_reference(const Cursor& c);
  // Moves to the field of a refused value and says what is wrong with it.
  void refuse_at_field(const FieldError& error);

  const Form& form_;
  Store& store_;
  Derivation& derivation_;
  DerivationPasses* passes_;  // null when the form derives nothing
  TerminalSession& session_;
  TerminalEvents& events_;
  int message_row_wish_;
  std::optional<EditLayout> layout_;
  std::string login_;
  std::vector<std::string> head_labels_, line_labels_;  // the fields' names in messages
  int this_year_;  // two-digit years are read around it

  Document document_;
  long record_ = -1;  // header record of the document shown; -1: new
  std::optional<std::string> version_;  // its version when it was shown
  // When some of its line records are not whole (store/whole_records.h):
  // the message that says so. Those lines are not shown, and the document
  // is not saved.
  std::string damage_;
  bool changed_ = false;
  std::string message_;  // on the message line now
  bool message_shown_ = false;
  long messages_ = 0;  // messages shown so far
  int top_ = 0;  // first detail line of the page shown
  int scroll_ = 0;  // form rows scrolled above the view
  Cursor cursor_;
  std::string pending_;  // a value being typed (refused, or interrupted), edited again
  bool has_pending_ = false;
  bool input_ended_ = false;  // the session ended with the input
};

// The text a field shows when the cursor is elsewhere: exactly the columns
// that the field editor draws for it (width, and 2 more for a date), with
// the bytes a terminal could act on shown as '?' (see printable()). Stored fields show their empty part as
// '_', numbers formatted as the field editor shows them, dates of eight
// digits as DD/MM/YYYY; computed fields are right-aligned.
std::string shown_value(const FieldSpot& spot, const std::string& value);

// The message line's text: `text` cut to `width` columns and centred in
// exactly `width` columns, as the terminal library centres its messages in
// 78 (the first half of the blanks before it, one fewer for an odd length).
std::string centred(std::string_view text, int width);

// `value` (up to its first zero byte) with every byte that a terminal could
// take for a command replaced by '?': the C0 controls (0x00 to 0x1F), DEL
// (0x7F), the C1 controls of the 8-bit encodings (0x80 to 0x9F), and both
// bytes of their UTF-8 forms (U+0080 to U+009F: 0xC2 then 0x80 to 0x9F).
// Every byte stays one column, whatever the terminal's encoding.
std::string printable(std::string_view value);

}  // namespace formstore

#endif
