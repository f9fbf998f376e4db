/*
 * Gathers findings about the reference tables in three stages. check_tables() reports on the
 * tables and notes where each reference field lies in its record; check_header() and check_line()
 * then queue the values found there; report_missing() ends the last batch and turns the counts
 * into warnings. check_tables() must run first and once: without it the field lists are empty and
 * nothing is looked up, and a second run would list each field twice.
 */
#include "store/reference_check.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace formstore {

ReferenceCheck::ReferenceCheck(const Form& form, const RefTables* tables, int failed_table)
    : form_(form),
      tables_(tables),
      failed_table_(failed_table),
      line_refs_(static_cast<size_t>(std::max(form.nlines, 0))) {
  // look_up() has the batch emptied as soon as it holds kBatch entries, so this allocation is
  // enough for the whole check.
  batch_.reserve(kBatch);
}

void ReferenceCheck::check_tables(std::vector<Finding>& findings) {
  if (failed_table_ > 0) {
    const std::string& name = form_.table_files[static_cast<size_t>(failed_table_)];
    findings.push_back(Finding{Severity::kError, name, -1, -1,
                               "reference table " + std::to_string(failed_table_) +
                                   " opens neither as its key file nor as its table file; "
                                   "the tools stop with status 1"});
  }
  if (!tables_) return;
  for (int t = 1; t <= kMaxTable; ++t) {
    if (tables_->key_width(t) <= 0 || !tables_->keys_from_key_file(t)) continue;
    check_key_file(t, findings);
  }
  // `off` counts stored fields only, as the record holds them: after a stored field of width 5 and
  // an unstored one of width 7, the next field lies at 5, not 12.
  long off = 0;
  for (int i = 0; i < form_.nhead; ++i) {
    const FieldDesc& f = form_.head_fields[static_cast<size_t>(i)];
    if (!is_stored(f.type)) continue;
    if (is_reference(f.type) && tables_->key_width(ref_table(f.type)) > 0)
      head_refs_.push_back(RefField{off, f.len, ref_table(f.type), i, &keys_of(ref_table(f.type), f.len)});
    // A reference field left out for want of a key width still takes its place in the record.
    off += f.len;
  }
  for (int q = 0; q < form_.nlines; ++q) {
    off = 0;
    for (int j = 0; j < form_.nfields; ++j) {
      const FieldDesc& f = form_.line_field(q, j);
      if (!is_stored(f.type)) continue;
      // Waiting lookups point at these entries, so the lists must not grow once the records are
      // being checked.
      if (is_reference(f.type) && tables_->key_width(ref_table(f.type)) > 0)
        line_refs_[static_cast<size_t>(q)].push_back(
            RefField{off, f.len, ref_table(f.type), j, &keys_of(ref_table(f.type), f.len)});
      off += f.len;
    }
  }
}

void ReferenceCheck::check_key_file(int t, std::vector<Finding>& findings) {
  const std::string& name = form_.table_files[static_cast<size_t>(t)];
  std::string key_file = name.substr(0, name.size() - 3);
  std::vector<char> records;
  if (!tables_->read_record_keys(t, records)) {
    findings.push_back(Finding{Severity::kWarning, key_file, -1, -1,
                               "key file of table " + quoted(name) +
                                   ", which cannot be opened: every lookup into it finds nothing"});
    return;
  }
  const size_t w = static_cast<size_t>(tables_->key_width(t));
  const size_t keys = static_cast<size_t>(tables_->nkeys(t)), recs = records.size() / w;
  size_t differ = 0, first = 0;
  // Only positions present on both sides are compared. One extra record at the end gives no
  // differing key, and is reported through the two counts instead.
  for (size_t i = 0; i < std::min(keys, recs); ++i) {
    // The whole key width is compared, including bytes after a zero byte that the message does not
    // show.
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
  findings.push_back(Finding{Severity::kWarning, key_file, -1, -1, what});
}

// The keys of table `t` as the lookups compare them with a reference field
// of width `len`: as terminated strings over at most `len` characters, so
// each key up to its first zero byte, cut to `len`.
const KeySet& ReferenceCheck::keys_of(int t, int len) {
  // One number stands for table and width, since each width cuts the keys differently: table 2 at
  // width 6 is 4102. The numbers stay distinct while `len` is from 0 to 2047.
  std::unique_ptr<KeySet>& keys = key_sets_[t * 2048 + len];
  if (!keys) {
    const size_t n = static_cast<size_t>(tables_->nkeys(t));
    keys = std::make_unique<KeySet>(n, static_cast<size_t>(std::max(len, 0)));
    // Keys that become equal by the cut share one entry; the value 0 carries nothing, as only
    // presence is asked for.
    for (size_t i = 0; i < n; ++i) keys->insert(until_nul(tables_->key(t, i)).substr(0, static_cast<size_t>(len)), 0);
  }
  // The reference fields keep this address, so a set must stay in key_sets_ as long as they are
  // used.
  return *keys;
}

// The batch in two more rounds: every lookup starts loading the key its
// slot names, then every lookup compares.
void ReferenceCheck::finish_lookups() {
  for (const Lookup& l : batch_) l.field->keys->advance(l.hash);
  for (const Lookup& l : batch_) {
    std::string_view v(l.value, l.len);
    if (!l.field->keys->finish(v, l.hash)) missing(*l.field, v, l.r, l.q, l.p);
  }
  // Cleared last, because each `v` above points into its batch entry.
  batch_.clear();
}

void ReferenceCheck::missing(const RefField& f, std::string_view value, long r, int q, long p) {
  Missing& m = missing_[f.table];
  // Only the first miss of a table builds a text; later ones just raise the count.
  if (m.count++ > 0) return;
  if (p < 0)
    m.first = "HEAD record " + std::to_string(r) + " field " + std::to_string(f.field);
  else
    m.first = "DOC record " + std::to_string(p) + " field " + std::to_string(f.field) + " (header record " +
              std::to_string(r) + " line " + std::to_string(q) + ")";
  m.first += ", " + quoted(value);
}

void ReferenceCheck::report_missing(std::vector<Finding>& findings) {
  // Values still waiting must be counted first: of 300 queued, 256 were looked up on the way and
  // 44 remain.
  finish_lookups();
  for (const auto& [t, m] : missing_)
    findings.push_back(Finding{Severity::kWarning, form_.table_files[static_cast<size_t>(t)], -1, -1,
                               std::to_string(m.count) + " reference values are not keys of table " +
                                   std::to_string(t) + ", so their lookups show blanks (the first: " + m.first + ")"});
}

}  // namespace formstore
