#include "store/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/failure.h"
#include "base/file_io.h"
#include "base/file_system.h"
#include "store/keys_file.h"
#include "store/records.h"

namespace formstore {

long CheckReport::errors() const {
  return std::count_if(findings.begin(), findings.end(), [](const Finding& f) { return f.severity == Severity::kError; });
}
long CheckReport::warnings() const {
  return std::count_if(findings.begin(), findings.end(),
                       [](const Finding& f) { return f.severity == Severity::kWarning; });
}
long CheckReport::notes() const {
  return std::count_if(findings.begin(), findings.end(), [](const Finding& f) { return f.severity == Severity::kNote; });
}

namespace {

// A value of a file in single quotes, bytes outside printable ASCII as \xNN.
std::string quoted(std::string_view v) {
  std::string out = "'";
  for (unsigned char c : v) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "'";
}

std::string read_whole(int fd, const char* name) {
  off_t size = file_size(fd, name);
  std::string out(static_cast<size_t>(std::max<off_t>(size, 0)), '\0');
  out.resize(read_at(fd, out.data(), out.size(), 0, name));
  return out;
}

// A set of keys of at most `width` bytes, each with a number, for many
// lookups: the keys back to back, `width` + 2 bytes each (their length
// first), and open addressing over slots holding the entry number + 1 in
// their low 32 bits and the high 32 bits of the key's hash in their high 32
// bits. A lookup touches one slot and one key.
class KeySet {
 public:
  KeySet(size_t expected, size_t width) : stride_(width + 2) {
    size_t cap = 16;
    while (cap < 2 * expected) cap <<= 1;
    slots_.assign(cap, 0);
    bytes_.reserve(expected * stride_);
    values_.reserve(expected);
  }

  // Adds `v` (cut to the width) with `value` unless an equal key is there;
  // returns the value of the key that is there, or -1 when `v` was added.
  long insert(std::string_view v, long value) {
    v = v.substr(0, stride_ - 2);
    uint64_t h = hash(v);
    size_t i = find_slot(v, h);
    if (slots_[i] != 0) return values_[(slots_[i] & 0xffffffffu) - 1];
    size_t at = bytes_.size();
    bytes_.resize(at + stride_);
    bytes_[at] = static_cast<char>(v.size() & 0xff);
    bytes_[at + 1] = static_cast<char>(v.size() >> 8);
    std::memcpy(bytes_.data() + at + 2, v.data(), v.size());
    values_.push_back(value);
    slots_[i] = (h & ~uint64_t{0xffffffffu}) | values_.size();
    if (2 * values_.size() > slots_.size()) grow();
    return -1;
  }

  bool contains(std::string_view v) const {
    v = v.substr(0, stride_ - 2);
    return slots_[find_slot(v, hash(v))] != 0;
  }

  // contains() in three steps, so that many lookups can wait for memory at
  // once: start() hashes `v` and starts loading its first slot, advance()
  // starts loading the key that slot names, finish() gives the answer.
  uint64_t start(std::string_view v) const {
    uint64_t h = hash(v.substr(0, stride_ - 2));
    __builtin_prefetch(&slots_[static_cast<size_t>(h) & (slots_.size() - 1)]);
    return h;
  }
  void advance(uint64_t h) const {
    uint64_t s = slots_[static_cast<size_t>(h) & (slots_.size() - 1)];
    if (s != 0) __builtin_prefetch(bytes_.data() + ((s & 0xffffffffu) - 1) * stride_);
  }
  bool finish(std::string_view v, uint64_t h) const { return slots_[find_slot(v.substr(0, stride_ - 2), h)] != 0; }

 private:
  static uint64_t hash(std::string_view v) {
    uint64_t h = 0x243f6a8885a308d3ull ^ v.size();
    size_t i = 0;
    for (; i + 8 <= v.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, v.data() + i, 8);
      h = (h ^ w) * 0x9e3779b97f4a7c15ull;
      h ^= h >> 29;
    }
    uint64_t w = 0;
    std::memcpy(&w, v.data() + i, v.size() - i);
    h = (h ^ w) * 0x9e3779b97f4a7c15ull;
    return h ^ (h >> 32);
  }

  std::string_view key(uint64_t slot) const {
    const char* k = bytes_.data() + ((slot & 0xffffffffu) - 1) * stride_;
    size_t n = static_cast<unsigned char>(k[0]) | static_cast<size_t>(static_cast<unsigned char>(k[1])) << 8;
    return std::string_view(k + 2, n);
  }

  size_t find_slot(std::string_view v, uint64_t h) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
      uint64_t s = slots_[i];
      if (s == 0 || ((s >> 32) == (h >> 32) && key(s) == v)) return i;
    }
  }

  void grow() {
    std::vector<uint64_t> old(slots_.size() * 2, 0);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (uint64_t s : old) {
      if (s == 0) continue;
      size_t i = static_cast<size_t>(hash(key(s))) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  size_t stride_;
  std::vector<char> bytes_;
  std::vector<long> values_;
  std::vector<uint64_t> slots_;
};

// Whole records of one file read in blocks: the block that holds a record
// starts at it, so records read in order cost one read a block.
class RecordReader {
 public:
  RecordReader(int fd, const char* name, long reclen, long file_size, size_t block)
      : fd_(fd),
        name_(name),
        reclen_(reclen),
        whole_(reclen > 0 ? file_size / reclen : 0),
        per_block_(std::max<long>(1, static_cast<long>(block) / std::max<long>(reclen, 1))),
        buf_(static_cast<size_t>(per_block_ * reclen)) {}

  // Record r, which must be whole in the file.
  std::string_view record(long r) {
    if (r < first_ || r >= first_ + count_) {
      long n = std::min(per_block_, whole_ - r);
      size_t got = read_at(fd_, buf_.data(), static_cast<size_t>(n * reclen_), static_cast<off_t>(r * reclen_), name_);
      first_ = r;
      count_ = static_cast<long>(got) / reclen_;
      if (count_ == 0) fail(kExitIoError, std::string(name_) + " changed while it was read");
    }
    return std::string_view(buf_.data() + (r - first_) * reclen_, static_cast<size_t>(reclen_));
  }

 private:
  int fd_;
  const char* name_;
  long reclen_, whole_, per_block_;
  std::vector<char> buf_;
  long first_ = 0, count_ = 0;
};

bool all_blank(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == ' '; });
}

// A field as the record reader sees it: cut after a line end, up to its
// first zero byte.
std::string_view field_value(std::string_view v) {
  size_t nl = v.find('\n');
  if (nl != std::string_view::npos) v = v.substr(0, nl + 1);
  return until_nul(v);
}

// A stored reference field: where it lies in its record and which table it
// names.
struct RefField {
  long offset;
  int len;
  int table;
  int field;
  const KeySet* keys;  // the keys of the table, cut to `len`
};

// Reference values missing from one table.
struct Missing {
  long count = 0;
  std::string first;  // where the first one was met, and its value
};

class Checker {
 public:
  Checker(Store& store, const RefTables* tables, int failed_table, const std::string& dir,
          const std::string& form_file)
      : store_(store),
        form_(store.form()),
        tables_(tables),
        failed_table_(failed_table),
        dir_(dir),
        form_file_(form_file),
        hl_(form_.head_reclen),
        ll_(form_.line_reclen),
        kw_(form_.key_width()) {}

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
    check_tables();
    batch_.reserve(kBatch);
    check_head_size();
    check_records();
    if (pointers_out_of_place_ && head_tail_note_ >= 0) {
      // The last record's pointers may be read from the tail.
      report_.plan.keep_head_tail = true;
      report_.findings[static_cast<size_t>(head_tail_note_)].repairable = false;
    }
    check_doc_size();
    check_keys();
    report_missing_references();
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
    if (tables_) check_head_references(r, rec);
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
      if (tables_) check_line_references(p, line, r, q);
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

  // The reference tables: one that could not be opened, key files that
  // disagree with their tables, and the stored reference fields' layout.
  void check_tables() {
    if (failed_table_ > 0) {
      const std::string& name = form_.table_files[static_cast<size_t>(failed_table_)];
      add(Severity::kError, name, -1, -1,
          "reference table " + std::to_string(failed_table_) + " opens neither as its key file nor as " +
              "its table file; the tools stop with status 1");
    }
    if (!tables_) return;
    for (int t = 1; t <= kMaxTable; ++t) {
      if (tables_->key_width(t) <= 0 || !tables_->keys_from_key_file(t)) continue;
      check_key_file(t);
    }
    long off = 0;
    for (int i = 0; i < form_.nhead; ++i) {
      const FieldDesc& f = form_.head_fields[static_cast<size_t>(i)];
      if (!is_stored(f.type)) continue;
      if (is_reference(f.type) && tables_->key_width(ref_table(f.type)) > 0)
        head_refs_.push_back(RefField{off, f.len, ref_table(f.type), i, &keys_of(ref_table(f.type), f.len)});
      off += f.len;
    }
    line_refs_.resize(static_cast<size_t>(form_.nlines));
    for (int q = 0; q < form_.nlines; ++q) {
      off = 0;
      for (int j = 0; j < form_.nfields; ++j) {
        const FieldDesc& f = form_.line_field(q, j);
        if (!is_stored(f.type)) continue;
        if (is_reference(f.type) && tables_->key_width(ref_table(f.type)) > 0)
          line_refs_[static_cast<size_t>(q)].push_back(
              RefField{off, f.len, ref_table(f.type), j, &keys_of(ref_table(f.type), f.len)});
        off += f.len;
      }
    }
  }

  void check_key_file(int t) {
    const std::string& name = form_.table_files[static_cast<size_t>(t)];
    std::string key_file = name.substr(0, name.size() - 3);
    std::vector<char> records;
    if (!tables_->read_record_keys(t, records)) {
      add(Severity::kWarning, key_file, -1, -1,
          "key file of table " + quoted(name) + ", which cannot be opened: every lookup into it finds nothing");
      return;
    }
    const size_t w = static_cast<size_t>(tables_->key_width(t));
    const size_t keys = static_cast<size_t>(tables_->nkeys(t)), recs = records.size() / w;
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < std::min(keys, recs); ++i) {
      if (std::memcmp(tables_->key(t, i).data(), records.data() + i * w, w) == 0) continue;
      if (differ++ == 0) first = i;
    }
    if (keys == recs && differ == 0) return;
    std::string what = "disagrees with its table " + quoted(name) + ":";
    if (keys != recs) what += " " + std::to_string(keys) + " keys, " + std::to_string(recs) + " table records;";
    if (differ > 0)
      what += " " + std::to_string(differ) + " keys differ (the first, key " + std::to_string(first) + ", is " +
              quoted(until_nul(tables_->key(t, first))) + ", the record's key " +
              quoted(until_nul(std::string_view(records.data() + first * w, w))) + ");";
    what += " lookups find what the key file says: write the key file again from the table";
    add(Severity::kWarning, key_file, -1, -1, what);
  }

  // The keys of table `t` as the lookups compare them with a reference
  // field of width `len`: as terminated strings over at most `len`
  // characters, so each key up to its first zero byte, cut to `len`.
  const KeySet& keys_of(int t, int len) {
    std::unique_ptr<KeySet>& keys = key_sets_[t * 2048 + len];
    if (!keys) {
      const size_t n = static_cast<size_t>(tables_->nkeys(t));
      keys = std::make_unique<KeySet>(n, static_cast<size_t>(std::max(len, 0)));
      for (size_t i = 0; i < n; ++i) keys->insert(until_nul(tables_->key(t, i)).substr(0, static_cast<size_t>(len)), 0);
    }
    return *keys;
  }

  void check_head_references(long r, std::string_view rec) {
    for (const RefField& f : head_refs_) {
      std::string_view v = field_value(rec.substr(static_cast<size_t>(f.offset), static_cast<size_t>(f.len)));
      if (!all_blank(v)) look_up(f, v, r, -1, -1);
    }
  }

  void check_line_references(long p, std::string_view line, long r, int q) {
    if (line.empty() || line[0] == ' ') return;  // an absent line
    for (const RefField& f : line_refs_[static_cast<size_t>(q)]) {
      std::string_view v = field_value(line.substr(static_cast<size_t>(f.offset), static_cast<size_t>(f.len)));
      if (!all_blank(v)) look_up(f, v, r, q, p);
    }
  }

  // A reference value waiting for its lookup, with where it was met: the
  // lookups go in batches, so that their memory loads overlap.
  struct Lookup {
    const RefField* field;
    uint64_t hash;
    long r, p;  // header record; line record, or -1 for a header field
    int q;
    uint8_t len;
    char value[32];
  };
  static constexpr size_t kBatch = 256;

  void look_up(const RefField& f, std::string_view v, long r, int q, long p) {
    if (v.size() > sizeof(Lookup::value)) {
      if (!f.keys->contains(v)) missing(f, v, r, q, p);
      return;
    }
    Lookup& l = batch_.emplace_back();
    l.field = &f;
    l.hash = f.keys->start(v);
    l.r = r;
    l.p = p;
    l.q = q;
    l.len = static_cast<uint8_t>(v.size());
    std::memcpy(l.value, v.data(), v.size());
    if (batch_.size() == kBatch) finish_lookups();
  }

  void finish_lookups() {
    for (const Lookup& l : batch_) l.field->keys->advance(l.hash);
    for (const Lookup& l : batch_) {
      std::string_view v(l.value, l.len);
      if (!l.field->keys->finish(v, l.hash)) missing(*l.field, v, l.r, l.q, l.p);
    }
    batch_.clear();
  }

  void missing(const RefField& f, std::string_view value, long r, int q, long p) {
    Missing& m = missing_[f.table];
    if (m.count++ > 0) return;
    if (p < 0)
      m.first = "HEAD record " + std::to_string(r) + " field " + std::to_string(f.field);
    else
      m.first = "DOC record " + std::to_string(p) + " field " + std::to_string(f.field) + " (header record " +
                std::to_string(r) + " line " + std::to_string(q) + ")";
    m.first += ", " + quoted(value);
  }

  void report_missing_references() {
    finish_lookups();
    for (const auto& [t, m] : missing_)
      add(Severity::kWarning, form_.table_files[static_cast<size_t>(t)], -1, -1,
          std::to_string(m.count) + " reference values are not keys of table " + std::to_string(t) +
              ", so their lookups show blanks (the first: " + m.first + ")");
  }

  Store& store_;
  const Form& form_;
  const RefTables* tables_;
  int failed_table_;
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
  long raise_to_ = 0;           // line records to count so that every named record past the count is
  // Some header record has pointers that the loader reads elsewhere than
  // in their slots: the records of DOC that a listing shows are not known.
  bool pointers_out_of_place_ = false;
  bool tail_record_named_ = false;  // a pointer names a record past the counters that DOC holds cut short
  long head_tail_note_ = -1;  // the finding of the bytes past the counted header records
  std::vector<std::pair<long, int>> beyond_doc_;  // counted pointers to records DOC does not hold
  bool cut_record_named_ = false;                 // a document names the record DOC holds cut short
  std::vector<RefField> head_refs_;
  std::vector<std::vector<RefField>> line_refs_;
  std::unordered_map<int, std::unique_ptr<KeySet>> key_sets_;
  std::map<int, Missing> missing_;
  std::vector<Lookup> batch_;
};

// The backup of `name` in `dir`: "<name>.<stamp>.bak", a new file holding the
// same bytes with the same permissions, synced with its directory entry.
std::string back_up(int fd, const std::string& dir, const std::string& name, const std::string& stamp) {
  std::string bytes = read_whole(fd, name.c_str());
  struct stat st;
  mode_t mode = fstat(fd, &st) == 0 ? (st.st_mode & 0666) : 0600;
  for (int n = 1;; ++n) {
    std::string backup = name + "." + stamp;
    if (n > 1) {
      backup += '-';
      backup += std::to_string(n);
    }
    backup += ".bak";
    Fd out = open_file(path_in(dir, backup), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (!out.valid()) {
      if (errno == EEXIST && n < 1000) continue;
      fail(kExitIoError, "cannot create " + backup + ": " + std::strerror(errno));
    }
    write_at(out.get(), bytes, 0, backup);
    sync_file(out.get(), backup);
    // The copy's name must last too; a file system that cannot sync a
    // directory (EINVAL) keeps its entries by other means.
    Fd d = open_file(dir, O_RDONLY | O_DIRECTORY);
    if (!d.valid() || (file_system().fdatasync(d.get()) != 0 && errno != EINVAL))
      fail(kExitIoError, "cannot sync the directory of " + backup + ": " + std::strerror(errno));
    return backup;
  }
}

void cut(int fd, const char* name, long length) {
  if (file_system().ftruncate(fd, static_cast<off_t>(length)) != 0)
    fail(kExitIoError, std::string("cannot cut ") + name + ": " + std::strerror(errno));
  sync_file(fd, name);
}

}  // namespace

CheckReport check_store(Store& store, const RefTables* tables, int failed_table, const std::string& dir,
                        const std::string& form_file) {
  return Checker(store, tables, failed_table, dir, form_file).run();
}

std::vector<RepairAction> repair_store(Store& store, const CheckReport& report, const std::string& dir,
                                       std::time_t now) {
  std::vector<RepairAction> done;
  const RepairPlan& plan = report.plan;
  if (!plan.allowed) return done;
  const Form& form = store.form();
  const long hl = form.head_reclen, ll = form.line_reclen, kw = form.key_width();
  const long head_size = static_cast<long>(file_size(store.head_fd(), "HEAD"));
  const long doc_size = static_cast<long>(file_size(store.doc_fd(), "DOC"));
  Fd h(open_keys_file(dir));
  const long h_size = h.valid() ? static_cast<long>(file_size(h.get(), "H")) : 0;

  const bool info_changes = plan.counters_change;
  const bool head_cut = !plan.keep_head_tail && head_size > plan.documents * hl;
  const bool head_changes = !plan.absent.empty() || head_cut || plan.head_line_end >= 0;
  const bool doc_cut = !plan.keep_doc && doc_size > plan.line_records * ll;
  const bool doc_changes = doc_cut || plan.doc_line_end >= 0;
  const bool h_changes = h.valid() && kw > 0 && (plan.rebuild_keys || h_size > plan.documents * kw);
  if (!info_changes && !head_changes && !doc_changes && !h_changes) return done;

  char stamp[32];
  struct tm tm;
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  auto backup = [&](int fd, const char* name) {
    done.push_back(RepairAction{name, -1, -1, back_up(fd, dir, name, stamp), true});
  };
  if (info_changes) backup(store.info_fd(), "INFO");
  if (head_changes) backup(store.head_fd(), "HEAD");
  if (doc_changes) backup(store.doc_fd(), "DOC");
  if (h_changes) backup(h.get(), "H");

  long documents = 0, line_records = 0;
  if (info_changes) {
    store.read_counters(&documents, &line_records);
    store.write_counters(plan.documents, plan.line_records);
    store.sync_info();
    done.push_back(RepairAction{"INFO", -1, -1,
                                "counters set to " + std::to_string(plan.documents) + " documents and " +
                                    std::to_string(plan.line_records) + " line records (were " +
                                    std::to_string(documents) + " and " + std::to_string(line_records) + ")"});
  }
  auto add_line_end = [&](int fd, const char* name, long record, long reclen) {
    write_at(fd, "\n", static_cast<off_t>((record + 1) * reclen - 1), name);
    sync_file(fd, name);
    done.push_back(RepairAction{name, record, -1, "line end added"});
  };
  if (plan.head_line_end >= 0) add_line_end(store.head_fd(), "HEAD", plan.head_line_end, hl);
  if (plan.doc_line_end >= 0) add_line_end(store.doc_fd(), "DOC", plan.doc_line_end, ll);
  if (!plan.absent.empty()) {
    for (const auto& [r, q] : plan.absent) {
      off_t at = static_cast<off_t>(r * hl + pointer_offset(form, q));
      char old[6];
      size_t got = read_at(store.head_fd(), old, sizeof old, at, "HEAD");
      write_at(store.head_fd(), kNoLineRecord, at, "HEAD");
      done.push_back(RepairAction{"HEAD", r, q,
                                  "line pointer " + quoted(std::string_view(old, got)) + " marked absent (-00001)"});
    }
    store.sync_head();
  }
  if (head_cut) {
    cut(store.head_fd(), "HEAD", plan.documents * hl);
    done.push_back(RepairAction{"HEAD", -1, -1,
                                "cut to its " + std::to_string(plan.documents) + " counted header records (" +
                                    std::to_string(head_size - plan.documents * hl) + " bytes removed)"});
  }
  if (doc_cut) {
    cut(store.doc_fd(), "DOC", plan.line_records * ll);
    done.push_back(RepairAction{"DOC", -1, -1,
                                "cut to its " + std::to_string(plan.line_records) + " counted line records (" +
                                    std::to_string(doc_size - plan.line_records * ll) + " bytes removed)"});
  }
  if (h_changes && plan.rebuild_keys) {
    std::string keys;
    keys.reserve(static_cast<size_t>(plan.documents * kw));
    std::string rec(static_cast<size_t>(kw), '\0');
    for (long r = 0; r < plan.documents; ++r) {
      read_at(store.head_fd(), rec.data(), rec.size(), static_cast<off_t>(r * hl), "HEAD");
      keys += rec;
    }
    write_at(h.get(), keys, 0, "H");
    cut(h.get(), "H", static_cast<long>(keys.size()));
    done.push_back(RepairAction{"H", -1, -1,
                                "rebuilt from HEAD: the keys of the " + std::to_string(plan.documents) +
                                    " counted header records"});
  } else if (h_changes) {
    cut(h.get(), "H", plan.documents * kw);
    done.push_back(RepairAction{"H", -1, -1,
                                "cut to the keys of the " + std::to_string(plan.documents) + " counted documents (" +
                                    std::to_string(h_size - plan.documents * kw) + " bytes removed)"});
  }
  return done;
}

}  // namespace formstore
