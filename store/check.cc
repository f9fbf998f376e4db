#include "store/check.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/failure.h"
#include "base/file_io.h"
#include "store/key_set.h"
#include "store/keys_file.h"
#include "store/record_reader.h"
#include "store/records.h"
#include "store/reference_check.h"
#include "store/whole_records.h"

namespace formstore {

namespace {

// One check of one store: the files are read once, in record order, and the
// findings and the repair plan are gathered in the report.
class Checker {
 public:
  // `info_fd` -1: INFO is missing.
  Checker(const Form& form, int info_fd, int head_fd, int doc_fd, const RefTables* tables, int failed_table,
          const std::string& dir, const std::string& form_file)
      : form_(form),
        info_fd_(info_fd),
        head_fd_(head_fd),
        doc_fd_(doc_fd),
        dir_(dir),
        form_file_(form_file),
        hl_(form_.head_reclen),
        ll_(form_.line_reclen),
        kw_(form_.key_width()),
        references_(form_, tables, failed_table) {}

  CheckReport run() {
    head_size_ = static_cast<long>(file_size(head_fd_, "HEAD"));
    doc_size_ = static_cast<long>(file_size(doc_fd_, "DOC"));
    whole_head_ = head_size_ / hl_;
    whole_doc_ = doc_size_ / ll_;
    if (!read_info()) return std::move(report_);
    head_reader_.emplace(head_fd_, "HEAD", hl_, head_size_, 1 << 16);
    doc_reader_.emplace(doc_fd_, "DOC", ll_, doc_size_, 1 << 14);
    Fd h(open_keys_file(dir_));
    has_h_ = h.valid();
    h_error_ = has_h_ ? 0 : errno;
    if (has_h_) h_ = read_whole(h.get(), "H");
    if (!form_fits()) return std::move(report_);
    report_.plan.allowed = true;
    report_.plan.documents = documents_;
    report_.plan.line_records = line_records_;
    references_.check_tables(report_.findings);
    check_head_size();
    check_records();
    if (pointers_out_of_place_ && head_tail_note_ >= 0) {
      // The last record's pointers may be read from the tail.
      report_.plan.keep_head_tail = true;
      report_.findings[static_cast<size_t>(head_tail_note_)].repairable = false;
    }
    check_owners();
    check_doc_size();
    check_keys();
    references_.report_missing(report_.findings);
    if (info_finding_ >= 0) settle_counters_from_files();
    RepairPlan& plan = report_.plan;
    plan.counters_change =
        plan.counters_from_files || plan.documents != documents_ || plan.line_records != line_records_;
    return std::move(report_);
  }

 private:
  Finding& add(Severity s, std::string file, long record, int line, std::string what, bool repairable = false) {
    report_.findings.push_back(Finding{s, std::move(file), record, line, std::move(what), repairable});
    return report_.findings.back();
  }

  // INFO: 12 bytes, two counters within the formats' limits. A missing or
  // empty INFO is checked with the counts of the whole records of HEAD and
  // DOC, which the repair writes when both files are whole.
  bool read_info() {
    if (info_fd_ >= 0) info_ = read_whole(info_fd_, "INFO");
    if (info_fd_ < 0 || info_.empty()) {
      documents_ = whole_head_;
      line_records_ = whole_doc_;
      if (documents_ <= kMaxDocuments && line_records_ <= kMaxLineRecords) {
        add(Severity::kError, "INFO", -1, -1, info_fd_ < 0 ? "missing" : "holds 0 bytes");
        info_finding_ = static_cast<long>(report_.findings.size()) - 1;
        return true;
      }
    }
    // The counters cannot be read: the next step is the same whatever the
    // bytes are.
    const std::string next_step =
        "; restore INFO from a copy, or empty it (: > INFO) and let formcheck --repair write the counters "
        "from HEAD and DOC";
    if (info_fd_ < 0 || info_.empty()) {
      add(Severity::kError, "INFO", -1, -1,
          std::string(info_fd_ < 0 ? "missing" : "holds 0 bytes") + ", and HEAD and DOC hold more records than "
          "its counters can count (" + std::to_string(whole_head_) + " header records, " +
              std::to_string(whole_doc_) + " line records): the form does not fit the store, or they are not its "
              "files; restore INFO, HEAD and DOC from a copy");
      return false;
    }
    if (info_.size() < kCountersSize) {
      add(Severity::kError, "INFO", -1, -1,
          "holds " + std::to_string(info_.size()) + " bytes " + quoted(info_) + "; the two counters take 12" +
              next_step);
      return false;
    }
    if (!parse_counters(info_, &documents_, &line_records_)) {
      add(Severity::kError, "INFO", -1, -1,
          "does not hold two counters: " + quoted(std::string_view(info_).substr(0, kCountersSize)) + next_step);
      return false;
    }
    bool in_range = true;
    if (documents_ < 0 || documents_ > kMaxDocuments) {
      add(Severity::kError, "INFO", -1, -1,
          "document count " + std::to_string(documents_) + " outside 0 to " + std::to_string(kMaxDocuments) +
              next_step);
      in_range = false;
    }
    if (line_records_ < 0 || line_records_ > kMaxLineRecords) {
      add(Severity::kError, "INFO", -1, -1,
          "line-record count " + std::to_string(line_records_) + " outside 0 to " +
              std::to_string(kMaxLineRecords) + next_step);
      in_range = false;
    }
    if (!in_range) return false;
    if (info_.compare(0, kCountersSize, format_counters(documents_, line_records_)) != 0)
      add(Severity::kWarning, "INFO", -1, -1,
          "counters " + quoted(std::string_view(info_).substr(0, kCountersSize)) +
              " are not written as the update tools write them (\"%5ld %6ld\")");
    if (info_.size() > kCountersSize)
      add(Severity::kWarning, "INFO", -1, -1,
          std::to_string(info_.size() - kCountersSize) + " bytes after the counters, which no tool reads");
    return true;
  }

  // A form whose record lengths do not fit the files would make every other
  // finding noise, and every repair harmful: the first counted records must
  // end with their line end where the form says.
  bool form_fits() {
    bool head = fits("header", head_fd_, hl_, std::min({documents_, whole_head_, 8L}), "HEAD",
                     "check the form's header fields and detail line count");
    bool doc = fits("line", doc_fd_, ll_, std::min({line_records_, whole_doc_, 8L}), "DOC",
                    "check the form's detail fields");
    return head && doc;
  }

  // Whether one of the first `n` records of `reclen` bytes of `file` ends
  // with a line end; reports the form when none does.
  bool fits(const char* kind, int fd, long reclen, long n, const char* name, const char* advice) {
    if (n <= 0) return true;
    std::string file(static_cast<size_t>(std::max(n * reclen, 4096L)), '\0');
    file.resize(read_at(fd, file.data(), file.size(), 0, name));
    if (any_ends_with_line_end(file, reclen, n)) return true;
    size_t nl = file.find('\n');
    add(Severity::kError, form_file_, -1, -1,
        std::string("gives ") + kind + " records of " + std::to_string(reclen) + " bytes, which do not fit " + name +
            " (" +
            (nl == std::string::npos ? std::string("it holds no line end")
                                     : "its first line end ends " + std::to_string(nl + 1) + " bytes") +
            "); " + advice);
    return false;
  }

  // Whether `text` (six bytes) is a sign and five digits, or six digits:
  // what the loader reads as one pointer, to the end of its slot.
  static bool number_of_six(std::string_view text) {
    size_t digits_from = text[0] == '-' || text[0] == '+' ? 1 : 0;
    return std::all_of(text.begin() + static_cast<long>(digits_from), text.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
  }

  static bool any_ends_with_line_end(std::string_view file, long reclen, long n) {
    for (long r = 0; r < n; ++r)
      if (file[static_cast<size_t>((r + 1) * reclen - 1)] == '\n') return true;
    return false;
  }

  // The document of header record r as findings name it: its key, when the
  // record was checked.
  std::string document(long r) const {
    const long heads = kw_ > 0 ? static_cast<long>(keys_.size()) / kw_ : 0;
    if (r < 0 || r >= heads) return "header record " + std::to_string(r);
    return "document " + quoted(std::string_view(keys_).substr(static_cast<size_t>(r * kw_), static_cast<size_t>(kw_))) +
           " (header record " + std::to_string(r) + ")";
  }

  // Detail line q of header record r, as findings name it.
  std::string line_of(long r, int q) const { return "line " + std::to_string(q) + " of " + document(r); }

  // The lines `lines` (header record, line), named one after another.
  std::string lines_of(const std::vector<std::pair<long, int>>& lines) const {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) text += i + 1 == lines.size() ? " and " : ", ";
      text += line_of(lines[i].first, lines[i].second);
    }
    return text;
  }

  // What a record that HEAD or DOC holds cut short holds: so many of its
  // bytes, and for a header record the key.
  std::string cut_record(int fd, const char* file, long record, long reclen, long file_size) {
    const long held = file_size - record * reclen;
    std::string text = std::to_string(held) + " of its " + std::to_string(reclen) + " bytes";
    if (fd != head_fd_ || kw_ <= 0) return text;
    std::string key(static_cast<size_t>(std::min<long>(held, kw_)), '\0');
    key.resize(read_at(fd, key.data(), key.size(), static_cast<off_t>(record * reclen), file));
    return text + ", key " + quoted(key) + (static_cast<long>(key.size()) < kw_ ? " cut short" : "");
  }

  // HEAD must hold every counted header record; a tail past them is what a
  // stopped run leaves. A last record cut short is dropped by the repair
  // (no listing shows it), and named, so that it can be taken from the
  // backup of HEAD.
  void check_head_size() {
    const long head_size = head_size_;
    RepairPlan& plan = report_.plan;
    if (whole_head_ < documents_ && head_size == (whole_head_ + 1) * hl_ - 1) {
      // Everything a listing reads of the record is there: only its line
      // end is missing (a copy cut by one byte, an editor that drops the
      // last line end).
      const long begun = whole_head_ + 1;
      add(Severity::kError, "HEAD", whole_head_, -1,
          "cut short: header record " + std::to_string(whole_head_) +
              " lacks only its line end, the last byte of HEAD; --repair adds it" +
              (begun < documents_ ? " and lowers the document count to " + std::to_string(begun) +
                                        missing_keys(begun)
                                  : ""),
          true);
      plan.head_line_end = whole_head_;
      plan.documents = begun;
    } else if (whole_head_ < documents_) {
      const bool cut = head_size > whole_head_ * hl_;
      std::string what = std::string(cut ? "cut short" : "missing") +
                         ": HEAD is shorter than the counters say (INFO counts " + std::to_string(documents_) +
                         " documents, HEAD holds " + std::to_string(whole_head_) + " whole header records)";
      if (cut) {
        const std::string held = cut_record(head_fd_, "HEAD", whole_head_, hl_, head_size);
        what += "; header record " + std::to_string(whole_head_) + " holds " + held +
                ", so no listing shows it: --repair lowers the document count to " + std::to_string(whole_head_) +
                " and drops it, its bytes staying in the backup of HEAD";
        plan.dropped.push_back(DroppedRecord{"HEAD", whole_head_, "header record cut short (" + held + ")"});
      } else {
        what += "; --repair lowers the document count to " + std::to_string(whole_head_);
      }
      what += missing_keys(whole_head_ + (cut ? 1 : 0)) + "; restore HEAD from a copy if the dropped documents matter";
      add(Severity::kError, "HEAD", whole_head_, -1, what, true);
      plan.documents = whole_head_;
    } else if (head_size > documents_ * hl_) {
      add(Severity::kNote, "HEAD", -1, -1,
          std::to_string(head_size - documents_ * hl_) + " bytes past the " + std::to_string(documents_) +
              " counted header records, left by a run that was stopped",
          true);
      head_tail_note_ = static_cast<long>(report_.findings.size()) - 1;
    }
  }

  // The keys that H holds of the counted documents from header record
  // `from` on, which HEAD does not hold at all: what is lost with them.
  std::string missing_keys(long from) const {
    if (kw_ <= 0 || from >= documents_) return "";
    const long count = documents_ - from;
    std::string text = "; " + std::to_string(count) + (count == 1 ? " counted document has" : " counted documents have") +
                       " no bytes in HEAD";
    const size_t w = static_cast<size_t>(kw_);
    const long in_h = std::min(documents_, static_cast<long>(h_.size() / w)) - from;
    if (in_h <= 0) return text;
    text += " (H holds the key";
    text += in_h == 1 ? " " : "s ";
    constexpr long kShown = 5;
    for (long k = 0; k < std::min(in_h, kShown); ++k) {
      if (k > 0) text += ", ";
      text += quoted(std::string_view(h_).substr(static_cast<size_t>(from + k) * w, w));
    }
    if (in_h > kShown) text += " ...";
    return text + ")";
  }

  void check_doc_size() {
    const long doc_size = doc_size_;
    RepairPlan& plan = report_.plan;
    if (whole_doc_ < line_records_) {
      const bool cut = doc_size > whole_doc_ * ll_;
      Finding& f = add(Severity::kError, "DOC", whole_doc_, -1,
                       std::string(cut ? "cut short" : "missing") +
                           ": DOC is shorter than the counters say (INFO counts " + std::to_string(line_records_) +
                           " line records, DOC holds " + std::to_string(whole_doc_) + " whole line records)");
      if (pointers_out_of_place_) {
        f.what += "; some line pointers cannot be read in their places (reported with HEAD), so which line "
                  "records they named is not known, and DOC is left as it is: restore HEAD and DOC from a copy";
      } else if (cut && !cut_namers_.empty() && whole_doc_ + 1 == line_records_ &&
                 doc_size == line_records_ * ll_ - 1) {
        // The last counted record lacks only its line end: everything a
        // listing reads of it is there.
        f.what += "; line record " + std::to_string(whole_doc_) +
                  " lacks only its line end, the last byte of DOC: --repair adds it";
        f.repairable = true;
        plan.doc_line_end = whole_doc_;
      } else {
        // No listing shows a line whose record is not whole: the lines that
        // name such records are emptied, and the piece of a record cut
        // short is dropped, staying in the backup of DOC.
        f.what += "; --repair lowers the line-record count to " + std::to_string(whole_doc_);
        if (!cut_namers_.empty()) {
          const std::string held = cut_record(doc_fd_, "DOC", whole_doc_, ll_, doc_size);
          f.what += ", drops line record " + std::to_string(whole_doc_) + ", cut short (" + held +
                    "; its bytes stay in the backup of DOC), and empties " + lines_of(cut_namers_) +
                    ", which names it; restore DOC from a copy if that line matters";
          plan.dropped.push_back(
              DroppedRecord{"DOC", whole_doc_, "line record cut short (" + held + "), " + lines_of(cut_namers_)});
        }
        if (!beyond_doc_.empty())
          f.what += (cut_namers_.empty() ? ", and empties " : "; it also empties ") + lines_of(beyond_doc_) +
                    ", which name records DOC does not hold (they show nothing now either)";
        f.repairable = true;
        plan.line_records = whole_doc_;
        for (const auto& rq : beyond_doc_) plan.absent.push_back(rq);
        for (const auto& rq : cut_namers_) plan.absent.push_back(rq);
      }
    } else if (raise_to_ > line_records_) {
      plan.line_records = raise_to_;
    }
    if (pointers_out_of_place_) plan.keep_doc = true;
    // (A record cut short within the counters is reported above.)
    if (whole_doc_ >= line_records_ && doc_size > plan.line_records * ll_) {
      add(Severity::kNote, "DOC", -1, -1,
          std::to_string(doc_size - plan.line_records * ll_) + " bytes past the " +
              std::to_string(plan.line_records) + " counted line records, left by a run that was stopped",
          !plan.keep_doc);
    }
    long unnamed = 0, first = -1;
    for (long p = 0; p < std::min(line_records_, whole_doc_); ++p) {
      if (named_[static_cast<size_t>(p)] >= 0) continue;
      if (first < 0) first = p;
      ++unnamed;
    }
    if (unnamed > 0)
      add(Severity::kNote, "DOC", -1, -1,
          std::to_string(unnamed) + " counted line records are named by no document (the first is record " +
              std::to_string(first) + "); a change in replace mode that blanks lines leaves them");
  }

  // Every counted header record: its line end, its pointers, and the line
  // records they name.
  void check_records() {
    const long heads = std::min(documents_, whole_head_);
    named_.assign(static_cast<size_t>(std::max(line_records_, whole_doc_)) + 1, -1);
    keys_.reserve(static_cast<size_t>((heads + 1) * std::max(kw_, 0)));
    for (long r = 0; r < heads; ++r) check_record(r, head_reader_->record(r));
    if (report_.plan.head_line_end >= 0) {
      // The record that lacks only its line end, as the repair leaves it.
      std::string rec(static_cast<size_t>(hl_), '\n');
      read_at(head_fd_, rec.data(), rec.size() - 1, static_cast<off_t>(report_.plan.head_line_end * hl_), "HEAD");
      check_record(report_.plan.head_line_end, rec);
    }
  }

  // The first header record that is not whole, or that names a line
  // record DOC does not hold: INFO cannot be written from HEAD and DOC while
  // one is there.
  void flaw(const std::string& what) {
    if (first_flaw_.empty()) first_flaw_ = what;
  }

  // Header record r: its line end, its pointers, and the line records they
  // name.
  void check_record(long r, std::string_view rec) {
    const long doc_size = doc_size_;
    keys_.append(rec.substr(0, static_cast<size_t>(std::max(kw_, 0))));
    const RecordFault fault = head_record_fault(form_, rec);
    if (fault != RecordFault::kWhole) flaw(head_damage(r, fault));
    const size_t zero = rec.find('\0');
    if (zero != std::string_view::npos)
      add(Severity::kError, "HEAD", r, -1,
          "holds a zero byte (byte " + std::to_string(zero) + "), so no listing shows " + document(r) +
              ": a save never writes one; restore the record from a copy");
    if (rec.back() != '\n') {
      add(Severity::kError, "HEAD", r, -1,
          "does not end with a line end (ends with " + quoted(rec.substr(rec.size() - 1)) +
              "); its fields or pointers may have been overwritten: compare the document with a copy and "
              "restore the record from it");
    }
    references_.check_header(r, rec);
    // The loader reads a field up to a line end: one inside the record
    // moves every field and pointer after it, so that its pointers are not
    // where the form puts them, and nothing of it is mended in place.
    const size_t line_end = rec.find('\n');
    if (line_end < rec.size() - 1) {
      add(Severity::kError, "HEAD", r, -1,
          "holds a line end inside its fields (byte " + std::to_string(line_end) +
              "), so a listing reads its later fields and pointers out of place: restore it from a copy");
      pointers_out_of_place_ = true;
      return;
    }
    for (int q = 0; q < form_.nlines; ++q) {
      std::string_view text = rec.substr(static_cast<size_t>(pointer_offset(form_, q)), 6);
      std::optional<long> pointer = parse_pointer(text);
      if (!pointer) {
        // A sign and five digits below zero names no record for the
        // loader either ("-00000" is record 0, and is shown).
        bool negative = text[0] == '-' &&
                        std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                        text.find_first_not_of("-0") != std::string_view::npos;
        if (negative) {
          add(Severity::kError, "HEAD", r, q,
              "line pointer " + quoted(text) + " is neither -00001 nor six digits; it names no line record: "
              "--repair marks it absent (-00001), which leaves " + line_of(r, q) + " empty, as it shows now",
              true);
          report_.plan.absent.emplace_back(r, q);
        } else {
          add(Severity::kError, "HEAD", r, q,
              "line pointer " + quoted(text) +
                  " is neither -00001 nor six digits; restore the record from a copy, or look up in a copy "
                  "which line record the line had and write its number there in six digits");
        }
        // The loader reads a pointer as a number of at most six
        // characters, skipping blanks first: past a slot that is not six
        // characters of a number, it reads the later pointers out of
        // place, so they are neither judged nor mended here.
        if (!number_of_six(text)) {
          pointers_out_of_place_ = true;
          break;
        }
        continue;
      }
      const long p = *pointer;
      if (p < 0) continue;
      if (p >= line_records_)
        flaw("header record " + std::to_string(r) + " names line record " + std::to_string(p) + ", which DOC does not hold");
      if (p * ll_ >= doc_size) {
        // DOC holds nothing of the record: the line shows nothing, however
        // many documents name it, and is marked absent by the repair.
        if (p >= line_records_) {
          add(Severity::kError, "HEAD", r, q,
              "line pointer " + std::to_string(p) + " at or past the line-record count " +
                  std::to_string(line_records_) + "; DOC holds no such record, so the line shows nothing: "
                  "--repair marks it absent (-00001), which leaves " + line_of(r, q) +
                  " empty; restore DOC from a copy first if the copy holds the record",
              true);
          report_.plan.absent.emplace_back(r, q);
        } else {
          beyond_doc_.emplace_back(r, q);  // DOC is shorter than the counters say (reported with DOC)
        }
        continue;
      }
      if (p >= line_records_ && (p + 1) * ll_ > doc_size) {
        // A record past the counters that DOC holds cut short: no listing
        // shows it, however many lines name it; the pointer is marked absent
        // and the piece cut with DOC's tail, staying in the backup.
        const std::string held = cut_record(doc_fd_, "DOC", p, ll_, doc_size);
        add(Severity::kError, "HEAD", r, q,
            "line pointer " + std::to_string(p) + " at or past the line-record count " +
                std::to_string(line_records_) + ", naming a record that DOC holds cut short (" + held +
                "): --repair marks it absent (-00001), which leaves " + line_of(r, q) +
                " empty, and the record's bytes stay in the backup of DOC; restore DOC from a copy if "
                "that line matters",
            true);
        report_.plan.absent.emplace_back(r, q);
        if (report_.plan.dropped.empty() || report_.plan.dropped.back().record != p)
          report_.plan.dropped.push_back(DroppedRecord{"DOC", p, "line record cut short (" + held + ")"});
        continue;
      }
      if ((p + 1) * ll_ > doc_size) {
        // The counted record DOC holds cut short: DOC is shorter than the
        // counters say (reported with DOC, naming every line that names it).
        cut_namers_.emplace_back(r, q);
        continue;
      }
      int32_t& namer = static_cast<size_t>(p) < named_.size() ? named_[static_cast<size_t>(p)]
                                                               : far_named_.try_emplace(p, -1).first->second;
      if (namer >= 0) {
        named_twice(p, namer / 1024, namer % 1024, r, q);
        continue;
      }
      namer = static_cast<int32_t>(r * 1024 + q);
      if (p >= line_records_) {
        add(Severity::kError, "HEAD", r, q,
            "line pointer " + std::to_string(p) + " at or past the line-record count " +
                std::to_string(line_records_) + "; the record is there past the counters: "
                "--repair raises the line-record count over it",
            true);
        raise_to_ = std::max(raise_to_, p + 1);
      }
      std::string_view line = doc_reader_->record(p);
      const RecordFault line_fault = line_record_fault(form_, p, line, r, -1);
      if (line_fault == RecordFault::kWrongOwner) {
        owners_.push_back(OwnerMismatch{p, r, q, parse_owner(line), std::string(line.substr(line.size() - 6))});
      } else if (line_fault != RecordFault::kWhole) {
        add(Severity::kError, "DOC", p, -1,
            std::string(fault_words(line_fault)) + ", so no listing shows " + line_of(r, q) +
                ", which names it: a save never writes such a record; restore it from a copy");
      }
      references_.check_line(p, line, r, q);
    }
  }

  // Line record p, named by header record r0 line q0, is named again by
  // header record r line q. Its owner number tells which of them it most
  // likely belongs to.
  void named_twice(long p, long r0, int q0, long r, int q) {
    twice_.push_back(p);
    std::string what = "line record " + std::to_string(p) + " is also named by " + line_of(r0, q0) +
                       "; a change to either document changes both.";
    std::optional<long> owner;
    if (p * ll_ + ll_ <= doc_size_) owner = parse_owner(doc_reader_->record(p));
    long right_r = -1, wrong_r = -1;
    int wrong_q = -1;
    if (owner && *owner == r0) right_r = r0, wrong_r = r, wrong_q = q;
    if (owner && *owner == r) right_r = r, wrong_r = r0, wrong_q = q0;
    if (right_r >= 0) {
      what += " Its owner number names " + document(right_r) + ", so the pointer of " + line_of(wrong_r, wrong_q) +
              " is most likely the wrong one: compare that line with a copy, then restore the header record "
              "from it, or save that document again with the line blank (replace mode) and enter the line again";
    } else {
      what += " Its owner number names neither: compare both lines with a copy, then restore the header record "
              "whose line is wrong from it, or save that document again with the line blank (replace mode) and "
              "enter the line again";
    }
    add(Severity::kError, "HEAD", r, q, what);
  }

  // A line record whose owner number is not the header record that names it.
  struct OwnerMismatch {
    long p;
    long r;
    int q;
    std::optional<long> owner;
    std::string text;  // the last 6 bytes of the record
  };

  // The owner numbers that disagree with the header record naming the
  // record. Setting one to the header record would make a wrong pointer
  // permanent, so the advice is to compare with a copy first; two records
  // whose documents name each other's record were swapped.
  void check_owners() {
    std::sort(twice_.begin(), twice_.end());
    for (const OwnerMismatch& m : owners_) {
      if (std::binary_search(twice_.begin(), twice_.end(), m.p)) continue;  // reported as named twice
      if (!m.owner) {
        add(Severity::kError, "DOC", m.p, -1,
            "owner number " + quoted(m.text) + " unreadable; " + line_of(m.r, m.q) +
                " names this record: compare that line with a copy; if it is right, write " +
                std::to_string(m.r) + " there (\"%5d\" and a line end), else restore the header record and DOC "
                "from the copy");
        continue;
      }
      const OwnerMismatch* other = nullptr;
      for (const OwnerMismatch& n : owners_)
        if (n.r == *m.owner && n.owner == m.r && n.p != m.p) other = &n;
      std::string what = "names another document as owner: its owner number is " + std::to_string(*m.owner) +
                         ", but " + line_of(m.r, m.q) + " names it";
      if (other) {
        what += ", and line record " + std::to_string(other->p) + ", named by " + line_of(other->r, other->q) +
                ", has owner number " + std::to_string(m.r) +
                ": the two records look swapped, so each document names the other's line (no listing shows either). Compare both lines "
                "with a copy and restore the two header records from it (or put the two pointers back by hand); "
                "do not change the owner numbers, which would make the swap permanent";
      } else {
        what += "; the line may be one of " + document(*m.owner) + ". Compare " + line_of(m.r, m.q) +
                " with a copy: if it is wrong, restore the header record and DOC from the copy; only if it is "
                "right, set the owner number (the last 6 bytes of the record) to " + std::to_string(m.r) +
                " (\"%5d\" and a line end)";
      }
      add(Severity::kError, "DOC", m.p, -1, what);
    }
  }

  // INFO is missing or empty: its counters are written from HEAD and DOC
  // when both are whole (every header record whole, naming only counted
  // line records; no piece of a record at the end of either file), else
  // only INFO is reported and nothing is repaired.
  void settle_counters_from_files() {
    Finding& info = report_.findings[static_cast<size_t>(info_finding_)];
    std::string not_whole;
    if (head_size_ % hl_ != 0)
      not_whole = "HEAD ends with " + std::to_string(head_size_ % hl_) + " bytes of a header record cut short";
    else if (doc_size_ % ll_ != 0)
      not_whole = "DOC ends with " + std::to_string(doc_size_ % ll_) + " bytes of a line record cut short";
    else if (!first_flaw_.empty())
      not_whole = first_flaw_;
    if (not_whole.empty()) {
      info.what += "; HEAD and DOC hold whole records only (" + std::to_string(documents_) + " header records, " +
                   std::to_string(line_records_) + " line records): --repair writes INFO with these counters " +
                   quoted(format_counters(documents_, line_records_));
      info.repairable = true;
      report_.plan.counters_from_files = true;
      return;
    }
    info.what += "; the counters cannot be told from the files, because " + not_whole +
                 ": restore INFO from a copy (or HEAD and DOC, and formcheck --repair then writes INFO from them)";
    Finding only = std::move(info);
    report_.findings.assign(1, std::move(only));
    report_.plan = RepairPlan{};
  }

  // H: a prefix of the keys in record order. Duplicate keys: the update
  // tools find only the first.
  void check_keys() {
    const long heads = kw_ > 0 ? static_cast<long>(keys_.size()) / kw_ : 0;  // the header records checked
    RepairPlan& plan = report_.plan;
    if (kw_ <= 0) return;
    const size_t w = static_cast<size_t>(kw_);
    if (!has_h_ && h_error_ == ENOENT) {
      add(Severity::kWarning, "H", -1, -1,
          "missing; the update tools then read every key from HEAD and print \"NO PUEDO ABRIR H\" after each "
          "new document: --repair writes H from the keys of HEAD",
          true);
      plan.create_keys = true;
      plan.rebuild_keys = true;
    } else if (!has_h_) {
      add(Severity::kWarning, "H", -1, -1,
          std::string("cannot be opened for reading and writing: ") + std::strerror(h_error_) +
              "; the update tools then read every key from HEAD and print \"NO PUEDO ABRIR H\" after each new "
              "document: give the users of the store read and write permission on H");
    }
    if (has_h_) {
      long keys = static_cast<long>(h_.size() / w);
      long differ = 0, first = -1;
      for (long k = 0; k < std::min(keys, heads); ++k) {
        if (h_.compare(static_cast<size_t>(k) * w, w, keys_, static_cast<size_t>(k) * w, w) == 0) continue;
        if (first < 0) first = k;
        ++differ;
      }
      if (first >= 0) {
        add(Severity::kError, "H", first, -1,
            "H key " + quoted(std::string_view(h_).substr(static_cast<size_t>(first) * w, w)) +
                " differs from its header record's key " +
                quoted(std::string_view(keys_).substr(static_cast<size_t>(first) * w, w)) + " (" +
                std::to_string(differ) + " of the " + std::to_string(std::min(keys, heads)) +
                " keys differ); --repair rebuilds H from HEAD",
            true);
        plan.rebuild_keys = true;
      }
      long past = static_cast<long>(h_.size()) - documents_ * kw_;
      if (past > 0 && documents_ <= heads)
        add(Severity::kNote, "H", -1, -1,
            std::to_string(past) + " bytes past the keys of the " + std::to_string(documents_) +
                " counted documents, left by a run that was stopped",
            true);
    }
    KeySet first_of(static_cast<size_t>(heads), w);
    for (long r = 0; r < heads; ++r) {
      std::string_view key(keys_.data() + static_cast<size_t>(r) * w, w);
      long first = first_of.insert(key, r);
      if (first >= 0)
        add(Severity::kWarning, "HEAD", r, -1,
            "key " + quoted(key) + " is also the key of header record " + std::to_string(first) +
                "; the update tools find only record " + std::to_string(first));
    }
  }

  const Form& form_;
  const int info_fd_, head_fd_, doc_fd_;
  std::string dir_, form_file_;
  const long hl_, ll_;
  const int kw_;
  CheckReport report_;
  std::string info_, h_;
  long info_finding_ = -1;  // INFO is missing or empty: its finding
  long head_size_ = 0, doc_size_ = 0;
  std::optional<RecordReader> head_reader_, doc_reader_;
  std::string keys_;  // the keys of the counted whole header records, back to back
  bool has_h_ = false;
  int h_error_ = 0;  // why H did not open
  long documents_ = 0, line_records_ = 0;
  long whole_head_ = 0, whole_doc_ = 0;
  // By line record: header record * 1024 + line, or -1; records past the
  // counters and past DOC in far_named_.
  std::vector<int32_t> named_;
  std::unordered_map<long, int32_t> far_named_;
  long raise_to_ = 0;  // line records to count so that every named record past the count is counted
  // Some header record has pointers that the loader reads elsewhere than
  // in their slots: the records of DOC that a listing shows are not known.
  bool pointers_out_of_place_ = false;
  long head_tail_note_ = -1;  // the finding of the bytes past the counted header records
  std::vector<std::pair<long, int>> beyond_doc_;  // counted pointers to records DOC does not hold
  std::vector<std::pair<long, int>> cut_namers_;  // counted pointers to the record DOC holds cut short
  std::vector<OwnerMismatch> owners_;
  std::vector<long> twice_;  // line records named twice
  std::string first_flaw_;   // the first header record found not whole
  ReferenceCheck references_;
};

}  // namespace

CheckReport check_store(Store& store, const RefTables* tables, int failed_table, const std::string& dir,
                        const std::string& form_file) {
  return Checker(store.form(), store.info_fd(), store.head_fd(), store.doc_fd(), tables, failed_table, dir,
                 form_file)
      .run();
}

CheckReport check_store_without_info(const Form& form, const RefTables* tables, int failed_table,
                                     const std::string& dir, const std::string& form_file) {
  Fd head = open_file(path_in(dir, "HEAD"), O_RDONLY);
  if (!head.valid()) fail(kExitNoInput, std::string("cannot open HEAD: ") + std::strerror(errno));
  Fd doc = open_file(path_in(dir, "DOC"), O_RDONLY);
  if (!doc.valid()) fail(kExitNoInput, std::string("cannot open DOC: ") + std::strerror(errno));
  return Checker(form, -1, head.get(), doc.get(), tables, failed_table, dir, form_file).run();
}

}  // namespace formstore
