#include "store/check.h"

#include <algorithm>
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

namespace formstore {

namespace {

// One check of one store: the files are read once, in record order, and the
// findings and the repair plan are gathered in the report.
class Checker {
 public:
  Checker(Store& store, const RefTables* tables, int failed_table, const std::string& dir,
          const std::string& form_file)
      : store_(store),
        form_(store.form()),
        dir_(dir),
        form_file_(form_file),
        hl_(form_.head_reclen),
        ll_(form_.line_reclen),
        kw_(form_.key_width()),
        references_(form_, tables, failed_table) {}

  CheckReport run() {
    if (!read_info()) return std::move(report_);
    head_size_ = static_cast<long>(file_size(store_.head_fd(), "HEAD"));
    doc_size_ = static_cast<long>(file_size(store_.doc_fd(), "DOC"));
    head_reader_.emplace(store_.head_fd(), "HEAD", hl_, head_size_, 1 << 16);
    doc_reader_.emplace(store_.doc_fd(), "DOC", ll_, doc_size_, 1 << 14);
    Fd h(open_keys_file(dir_));
    has_h_ = h.valid();
    if (has_h_) h_ = read_whole(h.get(), "H");
    whole_head_ = head_size_ / hl_;
    whole_doc_ = doc_size_ / ll_;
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
    check_doc_size();
    check_keys();
    references_.report_missing(report_.findings);
    RepairPlan& plan = report_.plan;
    plan.counters_change = plan.documents != documents_ || plan.line_records != line_records_;
    return std::move(report_);
  }

 private:
  Finding& add(Severity s, std::string file, long record, int line, std::string what, bool repairable = false) {
    report_.findings.push_back(Finding{s, std::move(file), record, line, std::move(what), repairable});
    return report_.findings.back();
  }

  // INFO: 12 bytes, two counters within the formats' limits.
  bool read_info() {
    info_ = read_whole(store_.info_fd(), "INFO");
    if (info_.size() < kCountersSize) {
      add(Severity::kError, "INFO", -1, -1,
          "holds " + std::to_string(info_.size()) + " bytes " + quoted(info_) + "; the two counters take 12");
      return false;
    }
    if (!parse_counters(info_, &documents_, &line_records_)) {
      add(Severity::kError, "INFO", -1, -1,
          "does not hold two counters: " + quoted(std::string_view(info_).substr(0, kCountersSize)));
      return false;
    }
    bool in_range = true;
    if (documents_ < 0 || documents_ > kMaxDocuments) {
      add(Severity::kError, "INFO", -1, -1,
          "document count " + std::to_string(documents_) + " outside 0 to " + std::to_string(kMaxDocuments));
      in_range = false;
    }
    if (line_records_ < 0 || line_records_ > kMaxLineRecords) {
      add(Severity::kError, "INFO", -1, -1,
          "line-record count " + std::to_string(line_records_) + " outside 0 to " + std::to_string(kMaxLineRecords));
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
    bool head = fits("header", store_.head_fd(), hl_, std::min({documents_, whole_head_, 8L}), "HEAD",
                     "check the form's header fields and detail line count");
    bool doc = fits("line", store_.doc_fd(), ll_, std::min({line_records_, whole_doc_, 8L}), "DOC",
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

  // HEAD must hold every counted header record; a tail past them is what a
  // stopped run leaves.
  void check_head_size() {
    const long head_size = head_size_;
    if (whole_head_ < documents_ && head_size == (whole_head_ + 1) * hl_ - 1) {
      // Everything a listing reads of the record is there: only its line
      // end is missing (a copy cut by one byte, an editor that drops the
      // last line end).
      const long begun = whole_head_ + 1;
      add(Severity::kError, "HEAD", whole_head_, -1,
          "cut short: header record " + std::to_string(whole_head_) +
              " lacks only its line end, the last byte of HEAD; --repair adds it" +
              (begun < documents_ ? " and lowers the document count to " + std::to_string(begun) : ""),
          true);
      report_.plan.head_line_end = whole_head_;
      report_.plan.documents = begun;
    } else if (whole_head_ < documents_) {
      add(Severity::kError, "HEAD", whole_head_, -1,
          std::string(head_size > whole_head_ * hl_ ? "cut short" : "missing") +
              ": HEAD is shorter than the counters say (INFO counts " + std::to_string(documents_) +
              " documents, HEAD holds " + std::to_string(whole_head_) +
              " whole header records); --repair lowers the document count to " + std::to_string(whole_head_),
          true);
      report_.plan.documents = whole_head_;
    } else if (head_size > documents_ * hl_) {
      add(Severity::kNote, "HEAD", -1, -1,
          std::to_string(head_size - documents_ * hl_) + " bytes past the " + std::to_string(documents_) +
              " counted header records, left by a run that was stopped",
          true);
      head_tail_note_ = static_cast<long>(report_.findings.size()) - 1;
    }
  }

  void check_doc_size() {
    const long doc_size = doc_size_;
    RepairPlan& plan = report_.plan;
    if (whole_doc_ < line_records_) {
      // Pointers to records that are not there show nothing; a record cut
      // short that a document names shows what is left of it.
      bool shown_cut = doc_size > whole_doc_ * ll_ && cut_record_named_;
      Finding& f = add(Severity::kError, "DOC", whole_doc_, -1,
                       std::string(doc_size > whole_doc_ * ll_ ? "cut short" : "missing") +
                           ": DOC is shorter than the counters say (INFO counts " + std::to_string(line_records_) +
                           " line records, DOC holds " + std::to_string(whole_doc_) + " whole line records)");
      if (pointers_out_of_place_) {
        f.what += "; some line pointers are read out of place (reported with HEAD), so which line records a "
                  "listing shows is not known and DOC is left as it is: restore HEAD and DOC from a copy";
      } else if (shown_cut && whole_doc_ + 1 == line_records_ && doc_size == line_records_ * ll_ - 1) {
        // The last counted record lacks only its line end: everything a
        // listing reads of it is there.
        f.what += "; line record " + std::to_string(whole_doc_) +
                  " lacks only its line end, the last byte of DOC: --repair adds it";
        f.repairable = true;
        plan.doc_line_end = whole_doc_;
      } else if (shown_cut) {
        // The update tools refuse the store until DOC is whole again.
        f.what += "; line record " + std::to_string(whole_doc_) +
                  " is cut short but named by a document, so the line-record count is left: "
                  "restore DOC from a copy";
      } else {
        f.what += "; --repair lowers the line-record count to " + std::to_string(whole_doc_);
        f.repairable = true;
        plan.line_records = whole_doc_;
        for (const auto& rq : beyond_doc_) plan.absent.push_back(rq);
      }
    } else if (raise_to_ > line_records_) {
      plan.line_records = raise_to_;
    }
    if (pointers_out_of_place_ || tail_record_named_) plan.keep_doc = true;
    if (doc_size > plan.line_records * ll_) {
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
      read_at(store_.head_fd(), rec.data(), rec.size() - 1, static_cast<off_t>(report_.plan.head_line_end * hl_),
              "HEAD");
      check_record(report_.plan.head_line_end, rec);
    }
  }

  // Header record r: its line end, its pointers, and the line records they
  // name.
  void check_record(long r, std::string_view rec) {
    const long doc_size = doc_size_;
    keys_.append(rec.substr(0, static_cast<size_t>(std::max(kw_, 0))));
    if (rec.back() != '\n')
      add(Severity::kError, "HEAD", r, -1,
          "does not end with a line end (ends with " + quoted(rec.substr(rec.size() - 1)) +
              "); its fields or pointers were overwritten: restore it from a copy or save the document again");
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
              "line pointer " + quoted(text) + " is neither -00001 nor six digits; it names no line record, "
              "--repair marks it absent (-00001)",
              true);
          report_.plan.absent.emplace_back(r, q);
        } else {
          add(Severity::kError, "HEAD", r, q,
              "line pointer " + quoted(text) +
                  " is neither -00001 nor six digits; restore the record from a copy, or set the six characters "
                  "to -00001 (the line is then empty) and enter the line again");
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
      if (p * ll_ >= doc_size) {
        // DOC holds nothing of the record: the line shows nothing, however
        // many documents name it, and is marked absent by the repair.
        if (p >= line_records_) {
          add(Severity::kError, "HEAD", r, q,
              "line pointer " + std::to_string(p) + " at or past the line-record count " +
                  std::to_string(line_records_) + "; DOC holds no such record, so the line shows nothing: "
                  "--repair marks it absent (-00001)",
              true);
          report_.plan.absent.emplace_back(r, q);
        } else {
          beyond_doc_.emplace_back(r, q);  // DOC is shorter than the counters say (reported with DOC)
        }
        continue;
      }
      int32_t& namer = static_cast<size_t>(p) < named_.size() ? named_[static_cast<size_t>(p)]
                                                               : far_named_.try_emplace(p, -1).first->second;
      if (namer >= 0) {
        add(Severity::kError, "HEAD", r, q,
            "line record " + std::to_string(p) + " is also named by header record " +
                std::to_string(namer / 1024) + " line " + std::to_string(namer % 1024) +
                "; a change to either document changes both: save one of them again with this line "
                "blank, then enter the line again");
        continue;
      }
      namer = static_cast<int32_t>(r * 1024 + q);
      long start = p * ll_;
      bool whole = start + ll_ <= doc_size;
      if (p >= line_records_) {
        if (whole && whole_doc_ >= line_records_) {
          add(Severity::kError, "HEAD", r, q,
              "line pointer " + std::to_string(p) + " at or past the line-record count " +
                  std::to_string(line_records_) + "; the record is there past the counters: "
                  "--repair raises the line-record count over it",
              true);
          raise_to_ = std::max(raise_to_, p + 1);
        } else {
          add(Severity::kError, "HEAD", r, q,
              "line pointer " + std::to_string(p) + " at or past the line-record count " +
                  std::to_string(line_records_) + ", naming a record that DOC holds cut short");
          tail_record_named_ = true;  // a listing shows what is left of it: DOC's tail stays
        }
      } else if (!whole) {
        // DOC is shorter than the counters say (reported with DOC).
        cut_record_named_ = true;
        beyond_doc_.emplace_back(r, q);
        continue;
      }
      if (!whole) continue;
      std::string_view line = doc_reader_->record(p);
      check_owner(p, line, r, q);
      references_.check_line(p, line, r, q);
    }
  }

  void check_owner(long p, std::string_view line, long r, int q) {
    std::optional<long> owner = parse_owner(line);
    if (!owner) {
      add(Severity::kError, "DOC", p, -1,
          "owner number " + quoted(line.substr(line.size() - 6)) + " unreadable; header record " +
              std::to_string(r) + " line " + std::to_string(q) +
              " names this record: restore it from a copy, or save the document again");
    } else if (*owner != r) {
      add(Severity::kError, "DOC", p, -1,
          "names another document as owner: its owner number is " + std::to_string(*owner) +
              ", but header record " + std::to_string(r) + " line " + std::to_string(q) +
              " names it; if no other document names it, set the owner number (the last 6 bytes of "
              "the record) to " + std::to_string(r) + ", else save one of the documents again with this line blank");
    }
  }

  // H: a prefix of the keys in record order. Duplicate keys: the update
  // tools find only the first.
  void check_keys() {
    const long heads = kw_ > 0 ? static_cast<long>(keys_.size()) / kw_ : 0;  // the header records checked
    RepairPlan& plan = report_.plan;
    if (kw_ <= 0) return;
    const size_t w = static_cast<size_t>(kw_);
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

  Store& store_;
  const Form& form_;
  std::string dir_, form_file_;
  const long hl_, ll_;
  const int kw_;
  CheckReport report_;
  std::string info_, h_;
  long head_size_ = 0, doc_size_ = 0;
  std::optional<RecordReader> head_reader_, doc_reader_;
  std::string keys_;  // the keys of the counted whole header records, back to back
  bool has_h_ = false;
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
  bool tail_record_named_ = false;  // a pointer names a record past the counters that DOC holds cut short
  long head_tail_note_ = -1;  // the finding of the bytes past the counted header records
  std::vector<std::pair<long, int>> beyond_doc_;  // counted pointers to records DOC does not hold
  bool cut_record_named_ = false;                 // a document names the record DOC holds cut short
  ReferenceCheck references_;
};

}  // namespace

CheckReport check_store(Store& store, const RefTables* tables, int failed_table, const std::string& dir,
                        const std::string& form_file) {
  return Checker(store, tables, failed_table, dir, form_file).run();
}

}  // namespace formstore
