#include "tools/formedit/form_editor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>
#include <vector>

#include "base/failure.h"
#include "base/text.h"
#include "document/documents.h"
#include "document/reference_check.h"
#include "document/fields.h"
#include "document/labels.h"
#include "store/change_log.h"
#include "store/key_index.h"
#include "store/save.h"
#include "store/whole_records.h"
#include "tcp/output.h"
#include "tcp/tcp.h"
#include "tools/formedit/terminal_description.h"
#include "tools/formedit/typed_date.h"

namespace formstore {

namespace {

constexpr int kRedraw = 12;    // Ctrl-L
constexpr int kInterrupt = 3;  // Ctrl-C: quits, as F10 (some terminals keep F10)
constexpr int kSuspend = 26;   // Ctrl-Z
constexpr int kEndOfInput = -1;
// Not keys: what edit_field() gives for a refused value, and the key readers
// when an event (a resize, a stop, a continue) came before a key.
constexpr int kRejected = 1001;
constexpr int kInterrupted = 1002;
// The type handed to the field editor for a date: plain text, checked by
// the editor itself when the field is left.
constexpr int kPlainText = 0;

bool is_number_type(int type) { return type >= 1 && type <= 5; }
bool is_date_type(int type) { return type == 8 || type == 9; }

// The type handed to the field editor: a data field's own type, a date as
// text; a reference field is text.
int input_type(int type) { return is_data(type) && !is_date_type(type) ? type : kPlainText; }

bool is_blank(std::string_view v) {
  v = until_nul(v);
  return v.find_first_not_of(' ') == std::string_view::npos;
}

std::string fit_left(std::string v, int width, char fill) {
  if (width < 0) width = 0;
  if (v.size() > static_cast<size_t>(width)) v.resize(static_cast<size_t>(width));
  v.append(static_cast<size_t>(width) - v.size(), fill);
  return v;
}

std::string fit_right(std::string v, int width) {
  if (v.size() > static_cast<size_t>(width)) v.resize(static_cast<size_t>(width));
  v.insert(0, static_cast<size_t>(width) - v.size(), ' ');
  return v;
}

bool eight_digits(std::string_view v) {
  return v.size() == 8 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_yes(int k) { return k == 'y' || k == 'Y' || k == 's' || k == 'S'; }

// Keys that leave the document shown (after asking, when it has unsaved
// changes), and the end of the input.
bool leaves_document(int k) {
  return k == kKeyNew || k == kKeyFind || k == kKeyPrevious || k == kKeyNext || k == kKeyQuit || k == kInterrupt ||
         k == kEndOfInput;
}

// The help line: all of it when the window is wide enough, else shorter.
std::string help_line(int cols) {
  for (const char* help : {" F1 save  F2 new  F3 find  F4 previous  F5 next  F10 quit  PgUp/PgDn lines",
                           " F1 save F2 new F3 find F4 prev F5 next F10 quit PgUp/PgDn"})
    if (static_cast<int>(std::strlen(help)) < cols) return help;
  return " F1 save F2 new F3 find F10 quit";
}

}  // namespace

std::string printable(std::string_view value) {
  std::string out(until_nul(value));
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(out[i]);
    unsigned char next = i + 1 < out.size() ? static_cast<unsigned char>(out[i + 1]) : 0;
    if (b == 0xc2 && next >= 0x80 && next <= 0x9f) {  // U+0080 to U+009F in UTF-8
      out[i] = out[i + 1] = '?';
      ++i;
    } else if (b < 0x20 || b == 0x7f || (b >= 0x80 && b <= 0x9f)) {
      out[i] = '?';
    }
  }
  return out;
}

std::string centred(std::string_view text, int width) {
  width = std::max(width, 0);
  text = text.substr(0, static_cast<size_t>(width));
  int length = static_cast<int>(text.size());
  int before = std::max(0, width / 2 - (length + 1) / 2);
  return std::string(static_cast<size_t>(before), ' ') + std::string(text) +
         std::string(static_cast<size_t>(width - before - length), ' ');
}

std::string shown_value(const FieldSpot& spot, const std::string& value) {
  std::string v = printable(value);
  int w = spot.width;
  if (!spot.editable) return is_computed(spot.type) ? fit_right(v, w) : fit_left(v, w, ' ');
  if (is_number_type(spot.type))
    return v.empty() ? std::string(static_cast<size_t>(w), '_') : fit_right(punto(v.c_str(), spot.type - 1), w);
  if (is_date_type(spot.type)) {
    if (eight_digits(v)) v = v.substr(0, 2) + "/" + v.substr(2, 2) + "/" + v.substr(4);
    return fit_left(v.size() > static_cast<size_t>(w) ? v : fit_left(v, w, '_'), w + 2, ' ');
  }
  return fit_left(v, w, '_');
}

FormEditor::FormEditor(const Form& form, Store& store, Derivation& derivation, TerminalSession& session,
                       TerminalEvents& events, int message_row, std::string login)
    : form_(form),
      store_(store),
      derivation_(derivation),
      passes_(derivation.empty() ? nullptr : &derivation),
      session_(session),
      events_(events),
      message_row_wish_(message_row),
      login_(std::move(login)),
      head_labels_(header_labels(form)),
      line_labels_(detail_labels(form)),
      this_year_(current_year()) {
  document_.reset(form_);
}

// ---- documents ----

long FormEditor::document_count() { return count_documents(store_); }

void FormEditor::load_document(long r) {
  document_count();  // the counters as other programs left them: the records are judged by them
  // The version first: a change saved between the two reads makes a later
  // save refused, never lost. Loaded aside, so that a failing read leaves
  // the document shown as it was.
  std::string version = store_.version(r);
  Document loaded;
  loaded.reset(form_);
  DocumentDamage damage;
  formstore::load_document(store_, r, loaded, true, nullptr, damage);
  if (damage.head != RecordFault::kWhole) fail(kExitDataError, damaged_store(damage.first(r)));
  damage_ = damage.any() ? "Not shown: " + damage.first(r) + " (run formcheck)" : "";
  document_ = std::move(loaded);
  version_ = std::move(version);
  record_ = r;
  changed_ = false;
  has_pending_ = false;
  derive();
  top_ = 0;
  scroll_ = 0;
  Cursor c;
  first_field(c);
  cursor_ = c;
  follow_cursor();
}

void FormEditor::show_document(long r) {
  load_document(r);
  draw_all();
  if (!damage_.empty()) message(damage_);
}

void FormEditor::show_new(const std::string& key) {
  document_.reset(form_);
  document_.head[0] = key;
  record_ = -1;
  damage_.clear();
  version_.reset();
  changed_ = false;
  has_pending_ = false;
  derive();
  top_ = 0;
  scroll_ = 0;
  // The key given: the field after it.
  cursor_ = Cursor{};
  if (!key.empty() || !editable(cursor_)) next_field(cursor_);
  follow_cursor();
  draw_all();
}

bool FormEditor::find(const std::string& key) {
  if (key.empty()) return false;
  long documents = document_count();
  long r = find_document(store_, key, documents);
  if (r < 0) return false;
  show_document(r);
  return true;
}

bool FormEditor::may_discard() {
  if (!changed_) return true;
  return is_yes(ask("Unsaved changes will be lost. Go on? (y/n)"));
}

void FormEditor::save() {
  if (record_ >= 0 && !changed_) {
    message("No changes to save");
    return;
  }
  if (record_ >= 0 && !damage_.empty()) {
    // Saved, its missing lines would be written over as blank.
    message("Not saved: the document's records are not all whole (run formcheck)");
    return;
  }
  std::string key(until_nul(document_.head[0]));
  if (is_blank(key)) {
    message("Not saved: the document needs a key");
    return;
  }
  NewValues values;
  values.head = document_.head;
  values.doc = document_.doc;
  values.nfields = form_.nfields;
  SaveOptions options;
  options.overlay = false;
  options.mode = record_ < 0 ? SaveMode::kInsertOnly : SaveMode::kUpdateOnly;
  if (record_ >= 0) options.expected_version = version_;

  std::string shown_key = printable(key);
  try {
    // A log of its own for every save, so that the log's day and the time
    // of its lines are those of the save.
    ChangeLog log;
    if (!log.open(login_.c_str(), std::time(nullptr))) {
      message("Not saved: cannot open the change log user/" + printable(login_) + ": " + std::strerror(errno));
      return;
    }
    // The field editor keeps values to their fields' widths and types; what
    // no record can hold (a line end read from a damaged record) is refused
    // at its field.
    ValueRules rules;
    rules.type_rules = false;
    SaveReply reply = save_document(store_, &log, values, options, rules);
    if (!reply.errors.empty()) {
      refuse_at_field(reply.errors.front());
      return;
    }
    const SaveResult& result = reply.result;
    switch (result.status) {
      case SaveStatus::kUpdated:
      case SaveStatus::kUnchanged:
      case SaveStatus::kInserted: {
        // Read back as saved, the cursor where it was.
        Cursor keep = cursor_;
        int keep_scroll = scroll_;
        load_document(result.record);
        if (editable(keep)) {
          cursor_ = keep;
          scroll_ = keep_scroll;
          follow_cursor();
        }
        draw_all();
        message(result.status == SaveStatus::kInserted ? "Document " + shown_key + " added"
                                                        : "Document " + shown_key + " saved");
        break;
      }
      case SaveStatus::kDuplicate:
      case SaveStatus::kExists:
        message("Not saved: a document with key " + shown_key + " already exists");
        break;
      case SaveStatus::kNotFound:
        message("Not saved: document " + shown_key + " no longer exists");
        break;
      case SaveStatus::kConflict:
        message("Not saved: document " + shown_key + " was changed by someone else since it was shown");
        break;
    }
  } catch (const Failure& f) {
    message("Not saved: " + printable(f.message));
  }
}

void FormEditor::refuse_at_field(const FieldError& error) {
  std::optional<FieldId> id = parse_field_id(error.field);
  if (!id) return;
  Cursor c{id->header, id->header ? 0 : error.line, id->field};
  if (editable(c)) go(c);
  message("Not saved: " + where(c) + ": the value " + error.message);
}

void FormEditor::warn_if_key_taken() {
  const std::string& key = document_.head[0];
  if (is_blank(key)) return;
  long r = find_document(store_, key, document_count());
  if (r >= 0) message("A document with key " + printable(key) + " exists: F3 shows it");
}

void FormEditor::warn_if_unknown_reference(const Cursor& c) {
  const FieldDesc& d = desc(c);
  if (!unknown_reference(derivation_.tables(), form_, d, value(c))) return;
  message("Warning: " + printable(value(c)) + " is not in " + printable(form_.table_files[ref_table(d.type)]) + " (" +
          where(c) + ")");
}

// ---- derived fields ----

void FormEditor::derive() { formstore::derive(form_, document_, passes_); }

std::string& FormEditor::value(const Cursor& c) {
  return c.head ? document_.head[static_cast<size_t>(c.field)] : document_.line(c.q, c.field);
}

const FieldDesc& FormEditor::desc(const Cursor& c) const {
  return c.head ? form_.head_fields[static_cast<size_t>(c.field)] : form_.line_field(c.q, c.field);
}

FieldSpot FormEditor::spot(const Cursor& c) const {
  return c.head ? layout_->header_field(c.field, scroll_)
                : layout_->line_field(c.q, c.field, layout_->page_of(c.q), scroll_);
}

std::string FormEditor::where(const Cursor& c) const {
  const std::string& label =
      c.head ? head_labels_[static_cast<size_t>(c.field)] : line_labels_[static_cast<size_t>(c.field)];
  return printable(c.head ? label : label + " of line " + std::to_string(c.q + 1));
}

// ---- cursor movement ----

bool FormEditor::editable(const Cursor& c) const {
  if (c.head) {
    if (c.field < 0 || c.field >= form_.nhead) return false;
    if (c.field == 0 && record_ >= 0) return false;  // an existing key stays
  } else if (c.q < 0 || c.q >= form_.nlines || c.field < 0 || c.field >= form_.nfields) {
    return false;
  }
  FieldSpot s = spot(c);
  return s.editable && s.on_form && s.width > 0;
}

bool FormEditor::next_field(Cursor& c) const {
  Cursor n = c;
  long total = form_.nhead + static_cast<long>(form_.nlines) * form_.nfields;
  for (long step = 0; step < total; ++step) {
    if (n.head) {
      if (++n.field >= form_.nhead) n = Cursor{false, 0, 0};
    } else if (++n.field >= form_.nfields) {
      n.field = 0;
      if (++n.q >= form_.nlines) n = Cursor{true, 0, 0};
    }
    if (n.head && n.field >= form_.nhead) continue;
    if (!n.head && form_.nfields == 0) continue;
    if (editable(n)) {
      c = n;
      return true;
    }
  }
  return false;
}

bool FormEditor::previous_field(Cursor& c) const {
  Cursor n = c;
  long total = form_.nhead + static_cast<long>(form_.nlines) * form_.nfields;
  for (long step = 0; step < total; ++step) {
    if (n.head) {
      if (--n.field < 0) n = Cursor{false, form_.nlines - 1, form_.nfields - 1};
      if (!n.head && n.q < 0) n = Cursor{true, 0, form_.nhead - 1};
    } else if (--n.field < 0) {
      n.field = form_.nfields - 1;
      if (--n.q < 0) n = Cursor{true, 0, form_.nhead - 1};
    }
    if (editable(n)) {
      c = n;
      return true;
    }
  }
  return false;
}

bool FormEditor::first_field(Cursor& c) const {
  Cursor n{true, 0, 0};
  if (editable(n)) {
    c = n;
    return true;
  }
  if (!next_field(n)) return false;
  c = n;
  return true;
}

void FormEditor::follow_cursor() {
  if (!cursor_.head) top_ = layout_->page_of(cursor_.q);
  else top_ = layout_->page_of(std::clamp(top_, 0, std::max(0, form_.nlines - 1)));
  scroll_ = layout_->scroll_to(editable(cursor_) ? spot(cursor_).form_row : 1, scroll_);
}

void FormEditor::go(const Cursor& c) {
  int top = top_, scroll = scroll_;
  cursor_ = c;
  follow_cursor();
  if (scroll_ != scroll) {
    draw_all();
  } else if (top_ != top) {
    draw_detail_area();
    draw_status();
  }
}

void FormEditor::move_vertically(int step) {
  if (cursor_.head) {
    // In the header: the previous or next field, without wrapping round.
    Cursor n = cursor_;
    bool ok = step > 0 ? next_field(n) : previous_field(n);
    if (ok && step < 0 && (!n.head || n.field >= cursor_.field)) ok = false;
    if (ok && step > 0 && n.head && n.field <= cursor_.field) ok = false;
    if (ok) go(n);
    else std::putc('\a', stdout);
    return;
  }
  Cursor n = cursor_;
  n.q += step;
  if (n.q >= 0 && n.q < form_.nlines && editable(n)) {
    go(n);
    return;
  }
  if (n.q < 0) {
    // Above the first line: the last editable field of the header.
    Cursor h{false, 0, 0};
    if (first_line_field(h, 0) && previous_field(h) && h.head) {
      go(h);
      return;
    }
  }
  std::putc('\a', stdout);
}

bool FormEditor::first_line_field(Cursor& c, int q) const {
  for (int j = 0; j < form_.nfields; ++j) {
    Cursor n{false, q, j};
    if (editable(n)) {
      c = n;
      return true;
    }
  }
  return false;
}

void FormEditor::turn_page(int step) {
  int page = layout_->page_lines();
  int top = cursor_.head && step < 0 ? -1 : top_ + step * page;
  Cursor c;
  if (page == 0 || top < 0 || top >= form_.nlines || !first_line_field(c, top)) {
    std::putc('\a', stdout);
    return;
  }
  go(c);
}

// ---- the window and the session ----

void FormEditor::relayout() {
  layout_.emplace(form_, terminal_size(), message_row_wish_);
  if (!layout_->fits()) return;
  follow_cursor();
}

void FormEditor::handle_events() {
  TerminalEvents::Events e = events_.take();
  if (e.stop) {
    suspend();
    return;
  }
  // Stopped and continued from elsewhere: the shell may have set the
  // terminal's mode meanwhile.
  if (e.continued) session_.resume();
  if (e.resized || e.continued) {
    relayout();
    draw_all();
  }
}

void FormEditor::suspend() {
  session_.suspend();
  events_.stop_process();
  session_.resume();
  events_.take();  // a resize while stopped is seen below
  relayout();
  draw_all();
}

int FormEditor::next_key() {
  std::fflush(stdout);
  int k = getin1();
  return k == kEndOfInput && events_.pending() ? kInterrupted : k;
}

int FormEditor::ask(const std::string& question) {
  for (;;) {
    message(question);
    int k = next_key();
    if (k == kInterrupted) {
      handle_events();
    } else if (k == kSuspend) {
      suspend();
    } else {
      message("");
      return k;
    }
  }
}

bool FormEditor::handle_when_too_small(int k) {
  switch (k) {
    case kEndOfInput:
      if (!std::feof(stdin) && !std::ferror(stdin)) return true;  // the byte 0xFF
      input_ended_ = true;
      return false;
    case kSuspend:
      suspend();
      return true;
    case kRedraw:
      draw_all();
      return true;
    case kKeyQuit:
    case kInterrupt:
      return !may_discard();
    default:
      std::putc('\a', stdout);
      return true;
  }
}

// ---- drawing ----

void FormEditor::clear_row(int row) {
  ScreenSize size = layout_->size();
  if (row < 0 || row >= size.rows) return;
  pos(row, 0);
  // The last column of the last row is left alone: writing it makes some
  // terminals scroll.
  put(std::string(static_cast<size_t>(std::max(0, row == size.rows - 1 ? size.cols - 1 : size.cols)), ' '));
}

void FormEditor::draw_too_small() {
  ScreenSize size = layout_->size(), needed = layout_->needed();
  for (int row = 0; row < size.rows; ++row) clear_row(row);
  // The size needed first, where the narrowest window still shows it.
  auto line = [&](int row, const std::string& text) {
    pos(row, 0);
    put(fit_left(text, std::min<int>(text.size(), size.cols - 1), ' '));
  };
  line(0, " Window too small: needs " + std::to_string(needed.cols) + "x" + std::to_string(needed.rows));
  if (size.rows > 2)
    line(1, " (columns x rows); this one is " + std::to_string(size.cols) + "x" + std::to_string(size.rows));
  draw_message();
}

void FormEditor::draw_all() {
  if (!layout_->fits()) {
    draw_too_small();
    return;
  }
  for (int row = 0; row < layout_->size().rows; ++row) clear_row(row);
  for (size_t i = 0; i < layout_->header_mask().size(); ++i) {
    int row = static_cast<int>(i) + 1;
    if (!layout_->shows(row, scroll_)) continue;
    pos(row - scroll_, 0);
    put(printable(layout_->header_mask()[i]));
  }
  for (int i = 0; i < form_.nhead; ++i) draw_field(Cursor{true, 0, i});
  draw_detail_area();
  pos(layout_->help_row(), 0);
  put(help_line(layout_->size().cols));
  draw_status();
  draw_message();
}

void FormEditor::draw_status() {
  if (!layout_->fits()) return;
  std::string status = " " + printable(form_.name) + ": ";
  if (record_ < 0) {
    status += "new document";
  } else {
    status += "document " + printable(until_nul(document_.head[0])) + " (" + std::to_string(record_ + 1) + ")";
  }
  if (layout_->page_lines() > 0) {
    int last = std::min(top_ + layout_->page_lines(), form_.nlines);
    status += "   lines " + std::to_string(top_ + 1) + "-" + std::to_string(last) + " of " +
              std::to_string(form_.nlines);
  }
  if (changed_) status += "   (changed)";
  // In a narrow window, one blank between the parts.
  int cols = layout_->size().cols;
  for (size_t gap; static_cast<int>(status.size()) >= cols && (gap = status.find("   ")) != std::string::npos;)
    status.erase(gap, 2);
  pos(layout_->status_row(), 0);
  put(fit_left(status, cols - 1, ' '));
}

void FormEditor::draw_detail_area() {
  const EditLayout& l = *layout_;
  if (!l.fits() || l.page_lines() == 0) return;
  const std::vector<std::string>& mask = l.detail_mask();
  const int first = l.first_blank(), run = l.blank_lines(), page = l.page_lines();
  const int rows = std::max(static_cast<int>(mask.size()), first + page);
  for (int i = 0; i < rows; ++i) {
    int row = l.detail_top() + i;
    if (!l.shows(row, scroll_)) continue;
    clear_row(row - scroll_);
    int slot = i - first;
    const std::string* text = nullptr;
    if (slot >= 0 && slot < page) {
      if (top_ + slot >= form_.nlines) continue;  // past the last line
      // A page longer than the mask's lines of blanks repeats the last one.
      if (run > 0) text = &mask[static_cast<size_t>(first + std::min(slot, run - 1))];
    } else if (slot < 0 || slot >= run) {
      if (i < static_cast<int>(mask.size())) text = &mask[static_cast<size_t>(i)];
    }
    if (text == nullptr) continue;
    pos(row - scroll_, 0);
    put(printable(*text));
  }
  int last = std::min(top_ + page, form_.nlines);
  for (int q = top_; q < last; ++q)
    for (int j = 0; j < form_.nfields; ++j) draw_field(Cursor{false, q, j});
  // Header fields on the rows just cleared.
  for (int i = 0; i < form_.nhead; ++i) {
    int row = form_.head_fields[static_cast<size_t>(i)].row;
    if (row >= l.detail_top() && row < l.detail_top() + rows) draw_field(Cursor{true, 0, i});
  }
}

void FormEditor::draw_field(const Cursor& c) {
  FieldSpot s = spot(c);
  if (!s.visible || s.width <= 0) return;
  if (!c.head && layout_->page_of(c.q) != top_) return;
  pos(s.row, s.col);
  std::string text = shown_value(s, value(c));
  int room = layout_->size().cols - s.col;
  if (static_cast<int>(text.size()) > room) text.resize(static_cast<size_t>(room));
  put(text);
}

void FormEditor::draw_derived() {
  for (int i = 0; i < form_.nhead; ++i)
    if (!is_stored(form_.head_fields[i].type)) draw_field(Cursor{true, 0, i});
  int last = std::min(top_ + layout_->page_lines(), form_.nlines);
  for (int q = top_; q < last; ++q)
    for (int j = 0; j < form_.nfields; ++j)
      if (!is_stored(form_.line_field(0, j).type)) draw_field(Cursor{false, q, j});
}

void FormEditor::message(const std::string& text) {
  message_ = text;
  draw_message();
  message_shown_ = !text.empty();
  if (message_shown_) ++messages_;
}

void FormEditor::draw_message() {
  // Centred in the columns from 1 to the last but one, between the
  // description's texts before and after a message (reverse video): never
  // the last column, which would make the last row scroll.
  pos(layout_->message_row(), 1);
  put(expand_format(entry(2), nullptr, 0));
  put(centred(message_, layout_->size().cols - 2));
  put(expand_format(entry(3), nullptr, 0));
  std::fflush(stdout);
}

std::optional<std::string> FormEditor::prompt(const std::string& label, int width) {
  std::string typed;
  for (;;) {
    int row = layout_->message_row();
    clear_row(row);
    pos(row, 1);
    put(label);
    int w = std::max(1, std::min(width, layout_->size().cols - 2 - static_cast<int>(label.size())));
    std::vector<char> buffer(std::max(static_cast<size_t>(w), typed.size()) + 10, '\0');
    std::memcpy(buffer.data(), typed.data(), typed.size());
    int k = input(row, 1 + static_cast<int>(label.size()), w, 0, buffer.data(), 0);
    typed = buffer.data();
    if (k == kEndOfInput && events_.pending()) {
      handle_events();
      continue;
    }
    if (k == kSuspend) {
      suspend();
      continue;
    }
    message("");
    if (k != 10 && k != 13 && k != 9) return std::nullopt;
    return typed;
  }
}

// ---- editing ----

void FormEditor::keep_pending(const std::string& typed) {
  pending_ = typed;
  has_pending_ = true;
}

std::optional<std::string> FormEditor::check_typed(const Cursor& c, const std::string& typed,
                                                   std::string& stored) const {
  stored = typed;
  if (typed.empty()) return std::nullopt;
  const FieldDesc& d = desc(c);
  if (is_date_type(d.type)) {
    std::optional<std::string> date = typed_date(typed, this_year_);
    if (!date) return where(c) + " must be typed as DDMMYY or DDMMYYYY (311226)";
    stored = *date;
    int month = (stored[2] - '0') * 10 + (stored[3] - '0');
    if (month < 1 || month > 12) return where(c) + " names no month (" + std::to_string(month) + ")";
  }
  if (std::optional<std::string> why = check_value(d, stored, ValueRules{})) return where(c) + " " + *why;
  return std::nullopt;
}

int FormEditor::edit_field() {
  FieldSpot s = spot(cursor_);
  std::string& v = value(cursor_);
  // The field editor prints the text it is given: bytes that a terminal
  // could take for commands are given to it as '?', and the stored value
  // keeps them unless the text is edited.
  bool from_pending = has_pending_;
  std::string start = has_pending_ ? pending_ : printable(v);
  has_pending_ = false;
  size_t room = std::max({start.size(), static_cast<size_t>(s.width), size_t{8}}) + 2;
  std::vector<char> buffer(room, '\0');
  std::memcpy(buffer.data(), start.data(), start.size());
  if (is_date_type(s.type) && s.col + s.width + 2 <= layout_->size().cols) {
    // The two columns of DD/MM/YYYY past the field, which the field
    // editor does not draw for text.
    pos(s.row, s.col + s.width);
    put("  ");
  }
  int k = input(s.row, s.col, s.width, input_type(s.type), buffer.data(), kInterrupt);
  std::string typed(buffer.data());
  bool edited = from_pending ? typed != v : typed != start;
  if ((k == kEndOfInput && events_.pending()) || k == kSuspend || k == kRedraw) {
    // The field is edited on once the screen is drawn again.
    if (edited || from_pending) keep_pending(typed);
    return k == kEndOfInput ? kInterrupted : k;
  }
  if (edited) {
    std::string stored;
    if (std::optional<std::string> problem = check_typed(cursor_, typed, stored)) {
      keep_pending(typed);
      if (leaves_document(k)) {
        // Not taken, not lost either: leaving asks first.
        changed_ = true;
        draw_status();
        return k;
      }
      message(*problem);
      return kRejected;
    }
    v = stored;
    changed_ = true;
    derive();
    draw_derived();
    draw_status();
    if (cursor_.head && cursor_.field == 0) warn_if_key_taken();
    warn_if_unknown_reference(cursor_);
  }
  draw_field(cursor_);
  return k;
}

int FormEditor::run(const std::string& key, const std::string& notice) {
  relayout();
  if (key.empty() || !find(key)) {
    show_new(key);
    if (!key.empty()) message("No document with key " + printable(key) + ": a new document");
  }
  if (!notice.empty()) message(printable(notice));
  for (;;) {
    try {
      if (events_.pending()) handle_events();
      if (!layout_->fits()) {
        int k = next_key();
        if (k != kInterrupted && !handle_when_too_small(k)) return input_ended_ && changed_ ? 1 : 0;
        continue;
      }
      if (!editable(cursor_)) {
        has_pending_ = false;
        // Nothing to edit: only the document keys work.
        Cursor c;
        if (!first_field(c)) c = Cursor{};
        go(c);
      }
      bool message_before = message_shown_;
      long messages_before = messages_;
      int k = editable(cursor_) ? edit_field() : next_key();
      if (k == kInterrupted || k == kRejected) continue;
      // A message stays until the next key.
      if (message_before && messages_ == messages_before) message("");
      if (k == kEndOfInput && !std::feof(stdin) && !std::ferror(stdin)) continue;  // the byte 0xFF
      if (!handle(k)) return input_ended_ && changed_ ? 1 : 0;
    } catch (const Failure& f) {
      // A store that cannot be read: the document shown stays.
      message(printable(f.message));
    }
  }
}

bool FormEditor::handle(int k) {
  Cursor c = cursor_;
  switch (k) {
    case kEndOfInput:
      input_ended_ = true;
      return false;
    case 9:
    case 10:
    case 13:
      if (next_field(c)) go(c);
      break;
    case kKeyBackTab:
      if (previous_field(c)) go(c);
      break;
    case kKeyUp:
      move_vertically(-1);
      break;
    case kKeyDown:
      move_vertically(1);
      break;
    case kKeyPageUp:
      turn_page(-1);
      break;
    case kKeyPageDown:
      turn_page(1);
      break;
    case kRedraw:
      draw_all();
      break;
    case kSuspend:
      suspend();
      break;
    case kKeySave:
      save();
      break;
    case kKeyNew:
      if (may_discard()) show_new("");
      break;
    case kKeyFind: {
      if (!may_discard()) break;
      std::optional<std::string> wanted = prompt("Find key: ", form_.key_width());
      if (wanted && !wanted->empty() && !find(*wanted)) message("No document with key " + printable(*wanted));
      break;
    }
    case kKeyPrevious:
    case kKeyNext: {
      if (!may_discard()) break;
      long documents = document_count();
      long r = record_ < 0 ? (k == kKeyPrevious ? documents - 1 : documents) : record_ + (k == kKeyNext ? 1 : -1);
      if (r < 0 || r >= documents)
        message(k == kKeyNext ? "No next document" : "No previous document");
      else
        show_document(r);
      break;
    }
    case kKeyQuit:
    case kInterrupt:
      if (may_discard()) return false;
      break;
    default:
      break;  // a key with no meaning here: the same field again
  }
  return true;
}

}  // namespace formstore
