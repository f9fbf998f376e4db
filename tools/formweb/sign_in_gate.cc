/*
 * Limits how many password checks run at once and delays names and peers that keep failing. run
 * first looks up both failure tables, then takes a free slot or waits for one, runs the check
 * without the lock, and records the outcome. One mutex guards the tables and both counters.
 */
#include "tools/formweb/sign_in_gate.h"

#include <algorithm>

namespace formstore::web {

namespace {
// Entries kept per table: past it, the quietest are forgotten first (a
// flood of made-up names must not grow the table without end).
constexpr size_t kMaxEntries = 10000;
}  // namespace

SignInGate::SignInGate(int at_once, int waiting, std::chrono::milliseconds wait)
    : at_once_(std::max(1, at_once)), waiting_max_(std::max(0, waiting)), wait_(wait) {}

SignInGate::Clock::duration SignInGate::hold(const Failures& f, int free) {
  // With 5 free failures, the fifth gives 1 second, the eighth 1 << 3 = 8, and the eleventh 64,
  // cut to 60. Limiting the shift to 6 keeps it from overflowing.
  if (f.count < free) return Clock::duration::zero();
  const int doublings = std::min(f.count - free, 6);  // 1, 2, 4 ... 64 s, then the cap
  return std::min<Clock::duration>(std::chrono::seconds(1 << doublings), kMaxDelay);
}

void SignInGate::forget_old(std::map<std::string, Failures>& table, Clock::time_point now) {
  if (table.size() < kMaxEntries) return;
  for (auto it = table.begin(); it != table.end();)
    it = now - it->second.last > kForget ? table.erase(it) : std::next(it);
  // Stops one below the limit, leaving room for the entry record is about to add.
  while (table.size() >= kMaxEntries) {
    auto quietest = std::min_element(table.begin(), table.end(),
                                     [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    table.erase(quietest);
  }
}

void SignInGate::record(std::map<std::string, Failures>& table, const std::string& key, Clock::time_point now) {
  forget_old(table, now);
  Failures& f = table[key];
  if (now - f.last > kForget) f.count = 0;
  ++f.count;
  f.last = now;
}

GateResult SignInGate::run(const std::string& name, const std::string& peer, const std::function<bool()>& check) {
  std::unique_lock<std::mutex> lock(mutex_);
  const Clock::time_point now = Clock::now();
  Clock::duration held = Clock::duration::zero();
  for (auto [table, key, free] : {std::tuple{&names_, &name, kFreeNameFailures}, std::tuple{&peers_, &peer, kFreePeerFailures}}) {
    auto it = table->find(*key);
    if (it == table->end()) continue;
    if (now - it->second.last > kForget) {
      table->erase(it);
      continue;
    }
    held = std::max(held, it->second.last + hold(it->second, free) - now);
  }
  if (held > Clock::duration::zero()) {
    // Rounds up, as the cast cuts fractions off: 1.2 s becomes 2.199 and then 2, so the client
    // does not return too early.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(held + std::chrono::milliseconds(999));
    return {429, false, static_cast<int>(seconds.count())};
  }
  if (running_ >= at_once_) {
    if (waiting_ >= waiting_max_) return {503, false, 2};
    ++waiting_;
    const bool turn = turn_.wait_for(lock, wait_, [this] { return running_ < at_once_; });
    --waiting_;
    if (!turn) return {503, false, 2};
  }
  ++running_;
  lock.unlock();
  bool ok = false;
  try {
    ok = check();
  } catch (...) {
    lock.lock();
    --running_;
    // The slot is given back even when the check throws; otherwise it would be lost for good.
    turn_.notify_one();
    throw;
  }
  lock.lock();
  --running_;
  turn_.notify_one();
  const Clock::time_point done = Clock::now();
  if (ok) {
    // The peer's failures stay, so one valid account does not reset the count for guesses at other
    // names.
    names_.erase(name);
  } else {
    record(names_, name, done);
    record(peers_, peer, done);
  }
  return {200, ok, 0};
}

}  // namespace formstore::web
