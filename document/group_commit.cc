#include "document/group_commit.h"

#include <algorithm>
#include <optional>

#include "base/failure.h"

namespace formstore {

GroupCommit::GroupCommit(std::mutex& store_mutex, std::function<Store&()> store, size_t max_batch)
    : store_mutex_(store_mutex), store_(std::move(store)), max_batch_(std::max<size_t>(max_batch, 1)) {}

size_t GroupCommit::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

SaveResult GroupCommit::save(const NewValues& values, const SaveOptions& options, ChangeLog* log) {
  Pending mine{&values, &options, log, {}, nullptr};
  std::unique_lock<std::mutex> lock(mutex_);
  queue_.push_back(&mine);
  while (!mine.done) {
    if (committing_) {
      batch_ended_.wait(lock);
      continue;
    }
    // This thread commits the next batch. The batch is taken once the
    // store is ours: saves that arrive while it is busy elsewhere join.
    committing_ = true;
    lock.unlock();
    std::deque<Pending*> batch;
    {
      std::lock_guard<std::mutex> store_lock(store_mutex_);
      {
        std::lock_guard<std::mutex> take(mutex_);
        const size_t n = std::min(queue_.size(), max_batch_);
        batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      }
      commit(batch);
    }
    lock.lock();
    for (Pending* p : batch) p->done = true;
    committing_ = false;
    batch_ended_.notify_all();
  }
  if (mine.failure) std::rethrow_exception(mine.failure);
  return mine.result;
}

void GroupCommit::commit(std::deque<Pending*>& batch) {
  auto fail_batch = [&batch](const std::function<std::exception_ptr()>& failure) {
    for (Pending* p : batch)
      if (!p->own_answer) p->failure = failure();
  };
  try {
    Store& store = store_();
    store.invalidate();
    Transaction transaction(store, nullptr);
    for (Pending* p : batch) {
      transaction.set_log(p->log);
      try {
        p->result = transaction.put(*p->values, *p->options);
        p->own_answer = p->result.status != SaveStatus::kInserted && p->result.status != SaveStatus::kUpdated;
      } catch (const Failure& f) {
        // A failed write has undone the whole transaction; any other
        // failure is this document's own and stages nothing.
        if (f.status == kExitIoError) throw;
        p->failure = std::current_exception();
        p->own_answer = true;
      }
    }
    transaction.commit();
  } catch (const Failure& f) {
    fail_batch([&f] { return std::make_exception_ptr(f); });  // a copy for each thread
  } catch (...) {
    fail_batch([] { return std::current_exception(); });
  }
}

}  // namespace formstore
