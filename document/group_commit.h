#ifndef FORMSTORE_DOCUMENT_GROUP_COMMIT_H_
#define FORMSTORE_DOCUMENT_GROUP_COMMIT_H_

// Saves from many threads of one process, made durable together. A save
// that arrives while another batch is being written waits, and joins the
// next batch: one save transaction (store/save.h), one lock on INFO, one
// round of syncs for every document in it. A save that finds nobody
// writing starts its batch at once: nothing waits for a timer.
//
// One thread at a time commits (the leader: the first waiting save that
// finds nobody committing); it takes up to `max_batch` waiting saves,
// oldest first, puts each in the transaction and commits it, then wakes
// the others. Every save returns only once the batch that holds it has
// ended: its result is then on the disk, counters synced.
//
// Each save gets its own answer:
//  - a refusal (kExists, kNotFound, kConflict, kDuplicate) or a failure of
//    its own document (a value no record can hold, damage to its records,
//    a store with no room: Failure 65 or 73) stages nothing, and the other
//    saves of the batch go on;
//  - a failure of the batch (the lock cannot be taken, the counters are
//    unreadable, a write or a sync fails) is thrown to every save of the
//    batch that would have been written, and the transaction puts back
//    everything it wrote: the store is as it was before the batch.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

#include "store/change_log.h"
#include "store/document.h"
#include "store/save.h"
#include "store/store.h"

namespace formstore {

class GroupCommit {
 public:
  // `store()` gives the store to save to; it is called by the committing
  // thread with `store_mutex` held, once for each batch (and may open the
  // store on its first call). The mutex is held for the whole batch: what
  // else opens or locks the store in this process takes it too.
  GroupCommit(std::mutex& store_mutex, std::function<Store&()> store, size_t max_batch = 64);
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Saves `values` with `options`, logged in `log` (null: not logged),
  // in the next batch. Returns once the batch has ended, with this save's
  // result; throws its own Failure or the batch's.
  SaveResult save(const NewValues& values, const SaveOptions& options, ChangeLog* log);

  // The saves waiting for a batch now (for tests).
  size_t waiting() const;

 private:
  struct Pending {
    const NewValues* values;
    const SaveOptions* options;
    ChangeLog* log;
    SaveResult result;
    std::exception_ptr failure;
    bool own_answer = false;  // refused, unchanged or failed on its own: the batch's failure is not its
    bool done = false;
  };
  // Puts `batch` in one transaction and commits it; sets each result or
  // failure. Called with store_mutex_ held, mutex_ not.
  void commit(std::deque<Pending*>& batch);

  std::mutex& store_mutex_;
  std::function<Store&()> store_;
  const size_t max_batch_;
  mutable std::mutex mutex_;  // guards queue_ and committing_
  std::condition_variable batch_ended_;
  std::deque<Pending*> queue_;
  bool committing_ = false;
};

}  // namespace formstore

#endif
