#ifndef FORMSTORE_DOCUMENT_STORE_DAMAGE_H_
#define FORMSTORE_DOCUMENT_STORE_DAMAGE_H_

// What one reading of a whole store (a listing, an export) met of records
// that are not whole (store/whole_records.h). A reader shows every whole
// record, leaves out what is not whole, and ends with one line naming the
// first damage and the checker, and status 65.

#include <memory>
#include <string>

#include "base/output.h"
#include "base/two_readers.h"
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

// Reads documents [0, count) of a store into `out` with `first` alone or,
// for a store of 16384 documents or more, together with the Reader that
// make_second() returns, in chunks of 256 documents (base/two_readers.h),
// and notes the second one's damage in first.damage(). A Reader has
// read(from, to, Output&), which writes the whole documents of [from, to)
// and notes the damage met in damage(); the two must share nothing that
// read() changes. For a smaller store a second Reader's tables and thread
// would cost more than they save. Chunks of 256 documents keep their output
// in the caches: on the full-size store the full listing took 0.22 s with
// them, 0.29 s with chunks of 2048 and 0.44 s with chunks of 8192, against
// 0.41 s on one thread.
template <typename Reader, typename MakeReader>
void read_documents(Reader& first, MakeReader make_second, long count, Output& out) {
  if (count < 16384) {
    first.read(0, count, out);
    return;
  }
  std::unique_ptr<Reader> second = make_second();
  Reader* readers[2] = {&first, second.get()};
  read_in_two(count, 256, [&](int reader, long from, long to, Output& buffer) { readers[reader]->read(from, to, buffer); },
              out);
  first.damage().add(second->damage());
}

// Ends a reading: when nothing else was found, notes the line records that
// INFO counts and DOC does not hold; then, when anything was found, throws
// Failure 65 with tally.message().
void end_reading(Store& store, DamageTally& tally);

}  // namespace formstore

#endif
