#ifndef FORMSTORE_DOCUMENT_STORE_DAMAGE_H_
#define FORMSTORE_DOCUMENT_STORE_DAMAGE_H_

// What one reading of a whole store (a listing, an export) met of records
// that are not whole (store/whole_records.h). A reader shows every whole
// record, leaves out what is not whole, and ends with one line naming the
// first damage and the checker, and status 65.

#include <string>

#include "store/store.h"

namespace formstore {

class DamageTally {
 public:
  // Notes what a load that judged document r found (nothing when whole).
  void add(long r, const DocumentDamage& damage);
  // Notes `records` records that are not whole, named by `what`, found at
  // document r (the first in document order is the one named).
  void add(long r, const std::string& what, long records = 1);
  // Notes what another tally of the same reading found (a part of the
  // documents read apart).
  void add(const DamageTally& other) {
    if (other.any()) add(other.first_at_, other.first_, other.records_);
  }
  bool any() const { return records_ > 0; }
  // "damaged store: FIRST, and N more records not whole (formcheck shows
  // and mends what can be mended)".
  std::string message() const;

 private:
  std::string first_;
  long first_at_ = 0;
  long records_ = 0;
};

// The documents a reading goes through: the `counted` ones whose header
// records HEAD holds at least in part. Those past the end of HEAD are noted
// in `tally` as missing.
long documents_to_read(Store& store, long counted, DamageTally& tally);

// Ends a reading: when nothing else was found, notes the line records that
// INFO counts and DOC does not hold; then, when anything was found, throws
// Failure 65 with tally.message().
void end_reading(Store& store, DamageTally& tally);

}  // namespace formstore

#endif
