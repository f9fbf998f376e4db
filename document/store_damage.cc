/*
 * Gathers the damage met while a store is read and turns it into one failure at the end.
 * documents_to_read() sets how far a reading can go and notes missing header records, the reader
 * adds what it finds, and end_reading() must come last because it throws on the total.
 */
#include "document/store_damage.h"

#include "base/failure.h"
#include "store/records.h"
#include "store/whole_records.h"

namespace formstore {

void DamageTally::add(long r, const DocumentDamage& damage) {
  if (damage.any()) add(r, damage.first(r), damage.count());
}

void DamageTally::add(long r, const std::string& what, long records) {
  // Damage may be noted out of document order, so the smallest r wins; at an equal r the text
  // noted first stays.
  if (records_ == 0 || r < first_at_) {
    first_ = what;
    first_at_ = r;
  }
  records_ += records;
}

std::string DamageTally::message() const {
  std::string what = first_;
  if (records_ == 2) what += ", and 1 more record not whole";
  // The first record is already named, so 5 damaged records read as "and 4 more".
  if (records_ > 2) what += ", and " + std::to_string(records_ - 1) + " more records not whole";
  return damaged_store(what);
}

long documents_to_read(Store& store, long counted, DamageTally& tally) {
  const long begun = store.head_records_begun();
  if (begun >= counted) return counted;
  const std::string first = head_damage(begun, RecordFault::kMissing);
  // With 10 documents counted and 7 header records begun, this names records 7 to 9 and adds 3 to
  // the tally.
  tally.add(begun, begun + 1 == counted ? first
                                 : "header records " + std::to_string(begun) + " to " + std::to_string(counted - 1) +
                                       " of HEAD are missing (INFO counts " + std::to_string(counted) + " documents)",
            counted - begun);
  return begun;
}

void end_reading(Store& store, DamageTally& tally) {
  const long counted = store.line_record_count();
  // A negative count skips the comparison, and earlier damage makes it needless, since the reading
  // fails anyway.
  if (!tally.any() && counted >= 0) {
    const long held = store.line_records_in_doc();
    if (held < counted)
      tally.add(kMaxDocuments, "DOC holds " + std::to_string(held) + " whole line records where INFO counts " +
                    std::to_string(counted),
                counted - held);
  }
  if (tally.any()) fail(kExitDataError, tally.message());
}

}  // namespace formstore
