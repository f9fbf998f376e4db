#include "store/save.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "form/form.h"
#include "form/profile.h"
#include "store/records.h"
#include "tests/fault_file_system.h"
#include "tests/small_store.h"
#include "tests/testsupport.h"

namespace formstore {
namespace {

using test::Crash;
using test::FaultFileSystem;


NewValues values_of(const Form& form, const std::vector<std::pair<std::string, std::string>>& entries) {
  NewValues v;
  v.reset(form);
  for (const auto& [field, value] : entries) {
    if (field[0] == 'H')
      v.head[static_cast<size_t>(std::stoi(field.substr(1)))] = value;
    else
      v.line(std::stoi(field.substr(1, 1)), std::stoi(field.substr(2))) = value;
  }
  return v;
}

struct Snapshot {
  std::string info, head, doc, h, log;
  bool operator==(const Snapshot&) const = default;
};

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    form_ = test::make_small_store(dir_);  // form "f"; key (4), data (6); three lines of two fields (4, 5)
    // A001 with lines 0 and 2 (line records 0 and 1), B002 with line 0 (2).
    save_now({{"H00", "A001"}, {"H01", "ana"}, {"D000", "a0"}, {"D001", "1"}, {"D200", "a2"}, {"D201", "3"}});
    save_now({{"H00", "B002"}, {"H01", "bob"}, {"D000", "b0"}, {"D001", "5"}});
    dir_.write(log_name(), "");
  }

  std::string log_name() const { return "user/ana Dec  4"; }

  // One save through a transaction of its own; what it returns.
  SaveResult save_now(const std::vector<std::pair<std::string, std::string>>& entries, SaveOptions options = {}) {
    std::optional<Store> store = Store::open(form_, true, dir_.path());
    ChangeLog log;
    EXPECT_TRUE(log.open("ana", 1733303107, dir_.path())) << log.error();  // 4 December 2024, 09:05:07 UTC
    return save(*store, &log, values_of(form_, entries), options);
  }

  Snapshot snapshot() const {
    return {dir_.read("INFO"), dir_.read("HEAD"), dir_.read("DOC"), dir_.read("H"), dir_.read(log_name())};
  }

  // Puts the files back as `s` holds them.
  void restore(const Snapshot& s) const {
    dir_.write("INFO", s.info);
    dir_.write("HEAD", s.head);
    dir_.write("DOC", s.doc);
    dir_.write("H", s.h);
    dir_.write(log_name(), s.log);
  }

  // Every counted document as "key|f1| q:a|b|..." lines, read with the
  // store's own loader.
  std::string listing() const {
    std::optional<Store> store = Store::open(form_, false, dir_.path());
    long documents = 0, lines = 0;
    store->read_counters(&documents, &lines);
    Document d;
    std::string out;
    for (long r = 0; r < documents; ++r) {
      d.reset(form_);
      store->load(r, d, true, nullptr);
      out += d.head[0] + "|" + d.head[1] + "|";
      for (int q = 0; q < form_.nlines; ++q)
        if (d.ptr[q] >= 0) out += " " + std::to_string(q) + ":" + d.line(q, 0) + "|" + d.line(q, 1) + "|";
      out += "\n";
    }
    return out;
  }

  // What every store must satisfy: the counted records exist, every
  // pointer names a counted line record owned by its document, no record
  // is named twice, and H is a prefix of the keys.
  ::testing::AssertionResult sound() const {
    std::optional<Store> store = Store::open(form_, false, dir_.path());
    long documents = 0, lines = 0;
    store->read_counters(&documents, &lines);
    if (auto missing = store->missing_records(documents, lines)) return ::testing::AssertionFailure() << *missing;
    std::set<long> named;
    Document d;
    for (long r = 0; r < documents; ++r) {
      d.reset(form_);
      store->load(r, d, false, nullptr);
      for (int q = 0; q < form_.nlines; ++q) {
        long p = d.stored_ptr[q];
        if (p < 0) continue;
        if (p >= lines || !named.insert(p).second)
          return ::testing::AssertionFailure() << "record " << r << " line " << q << " names " << p;
        if (parse_owner(store->line_record_bytes(p)) != r)
          return ::testing::AssertionFailure() << "line record " << p << " not owned by " << r;
      }
    }
    const std::string h = dir_.read("H"), head = dir_.read("HEAD");
    const size_t w = 4, keys = std::min<size_t>(h.size() / w, static_cast<size_t>(documents));
    for (size_t k = 0; k < keys; ++k)
      if (h.compare(k * w, w, head, k * static_cast<size_t>(form_.head_reclen), w) != 0)
        return ::testing::AssertionFailure() << "H key " << k << " differs from HEAD";
    return ::testing::AssertionSuccess();
  }

  test::TempDir dir_;
  Form form_;
};

struct Scenario {
  const char* name;
  std::vector<std::vector<std::pair<std::string, std::string>>> saves;  // one transaction
  SaveOptions options;
  bool keep_repeated = false;  // put_again for a key that a later save names
  // HEAD, DOC and H hold bytes past what the counters count before the
  // saves (the leftovers of a stopped save).
  bool leftovers = false;
  const char* listed = "";  // a line of the listing after the saves
};

// Bytes past the counters of the store that SaveTest sets up, longer in
// DOC and shorter in HEAD than what the scenarios append there.
void add_leftovers(const test::TempDir& dir) {
  dir.write("HEAD", dir.read("HEAD") + "Z999xxxxxx-00001-00001-0");
  dir.write("DOC", dir.read("DOC") + std::string(150, 'z') + "    9\n");
  dir.write("H", dir.read("H") + "Z999Y");
}

// The spill sizes the transaction tests run with: the usual one, each
// record written out at once, and a few records staged at a time.
const std::vector<size_t>& spill_sizes() {
  static const std::vector<size_t> sizes{Transaction::kSpillSize, 1, 40};
  return sizes;
}

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> s = [] {
    SaveOptions numbered;
    numbered.auto_number_base = 7000;
    SaveOptions overlay;
    overlay.overlay = true;
    SaveOptions overlay_unchanged = overlay;
    overlay_unchanged.skip_unchanged = true;
    return std::vector<Scenario>{
        {"insertion", {{{"H00", "C003"}, {"H01", "cy"}, {"D000", "c0"}, {"D100", "c1"}}}, {}},
        {"auto-numbered insertion", {{{"H01", "num"}, {"D000", "n0"}}}, numbered},
        {"update adding and rewriting lines", {{{"H00", "A001"}, {"H01", "eve"}, {"D000", "x0"}, {"D100", "x1"}}}, {}},
        {"overlay of one record", {{{"H00", "B002"}, {"H01", "bea"}}}, overlay},
        {"batch of three, one key twice",
         {{{"H00", "C003"}, {"D000", "c0"}}, {{"H00", "A001"}, {"H01", "z"}}, {{"H00", "C003"}, {"D100", "c1"}}},
         overlay},
        // As formimport runs it: each document whose key comes again is
        // kept in memory, so nothing is written before the commit, and new
        // documents land whole or not at all.
        {"new documents named again, kept in memory",
         {{{"H00", "C003"}, {"D000", "c0"}},
          {{"H00", "D004"}, {"H01", "z"}, {"D000", "d0"}},
          {{"H00", "C003"}, {"D100", "c1"}},
          {{"H00", "D004"}, {"D100", "d1"}},
          {{"H00", "C003"}, {"H01", "three"}}},
         overlay,
         true},
        // The first save reads B002 and leaves it alone, the third loads
        // C003 afresh once it is written over the leftovers.
        {"new document put again over leftovers",
         {{{"H00", "B002"}, {"H01", "bob"}},
          {{"H00", "C003"}, {"H01", "cy"}},
          {{"H00", "C003"}, {"D000", "c0"}},
          {{"H00", "D004"}, {"D000", "d0"}, {"D100", "d1"}}},
         overlay_unchanged,
         false,
         true,
         "C003|cy| 0:c0||\n"},
    };
  }();
  return s;
}

// Runs the saves of `s` in one transaction that writes out its new
// records at `spill` bytes.
void run_scenario(const Form& form, const std::string& dir, const Scenario& s, size_t spill) {
  std::optional<Store> store = Store::open(form, true, dir);
  ChangeLog log;
  ASSERT_TRUE(log.open("ana", 1733303107, dir));
  Transaction transaction(*store, &log);
  transaction.set_spill_size(spill);
  for (size_t k = 0; k < s.saves.size(); ++k) {
    SaveOptions options = s.options;
    for (size_t later = k + 1; later < s.saves.size() && s.keep_repeated; ++later)
      options.put_again = options.put_again || s.saves[later][0] == s.saves[k][0];
    SaveResult r = transaction.put(values_of(form, s.saves[k]), options);
    ASSERT_TRUE(r.status == SaveStatus::kInserted || r.status == SaveStatus::kUpdated ||
                r.status == SaveStatus::kUnchanged);
  }
  transaction.commit();
}

class SaveFaultTest : public SaveTest, public ::testing::WithParamInterface<std::tuple<Scenario, size_t>> {};

// Each write, sync, truncation and lock in turn fails, or stops the run
// there, and a stop is also followed by a power cut (each file keeps only
// what its last sync made durable). A failed save leaves every byte of the
// store and the change log as it was; a stopped one leaves a sound store
// that lists as before or as after, and that the same save then brings to
// the state after. Since every file is synced before anything that counts
// or names what it holds is written, the same holds on the disk after the
// power cut, wherever the run stopped, even between the syncs of one
// round, which run at once and may reach the file system in any order.
// With a small spill size the new records are written out as the saves
// stage them, and written over in the file when a later save stages them
// again.
TEST_P(SaveFaultTest, EveryCallFailsOrStopsWithoutHarm) {
  const auto& [s, spill] = GetParam();
  if (s.leftovers) add_leftovers(dir_);
  const Snapshot before = snapshot();
  const std::string before_listing = listing();
  FaultFileSystem counting;
  {
    ScopedFileSystem use(counting);
    run_scenario(form_, dir_.path(), s, spill);
  }
  const Snapshot after = snapshot();
  const std::string after_listing = listing();
  ASSERT_NE(after_listing, before_listing);
  EXPECT_NE(after_listing.find(s.listed), std::string::npos) << after_listing;
  const long calls = counting.calls();
  ASSERT_GE(calls, 4);

  for (long n = 1; n <= calls; ++n) {
    const std::string call = counting.trace()[static_cast<size_t>(n - 1)];
    SCOPED_TRACE("call " + std::to_string(n) + " " + call);
    restore(before);
    FaultFileSystem failing;
    failing.fault_at(n, FaultFileSystem::Action::kFail, call == "lock" ? ENOLCK : ENOSPC);
    int status = 0;
    {
      ScopedFileSystem use(failing);
      try {
        run_scenario(form_, dir_.path(), s, spill);
      } catch (const Failure& f) {
        status = f.status;
      }
    }
    EXPECT_EQ(status, call == "lock" ? kExitTempFail : kExitIoError);
    EXPECT_TRUE(snapshot() == before) << "INFO[" << dir_.read("INFO") << "] HEAD[" << dir_.read("HEAD") << "]";

    for (const bool power_cut : {false, true}) {
      SCOPED_TRACE(power_cut ? "stopped, then the power cut" : "stopped");
      restore(before);
      FaultFileSystem crashing;
      crashing.fault_at(n, FaultFileSystem::Action::kCrash);
      {
        ScopedFileSystem use(crashing);
        EXPECT_THROW(run_scenario(form_, dir_.path(), s, spill), Crash);
      }
      if (power_cut) crashing.lose_unsynced();
      EXPECT_TRUE(sound());
      const std::string now = listing();
      if ((s.saves.size() == 1 || s.keep_repeated) && std::string(s.name) != "update adding and rewriting lines") {
        EXPECT_TRUE(now == before_listing || now == after_listing) << now;
      }
      SCOPED_TRACE("the same saves again");
      run_scenario(form_, dir_.path(), s, spill);
      if (now == before_listing) {
        EXPECT_EQ(listing(), after_listing);
      }
      EXPECT_TRUE(sound());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SaveFaultTest, ::testing::Combine(::testing::ValuesIn(scenarios()),
                                                                      ::testing::ValuesIn(spill_sizes())),
                         [](const ::testing::TestParamInfo<std::tuple<Scenario, size_t>>& info) {
                           std::string n;
                           for (char c : std::string(std::get<0>(info.param).name))
                             n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           const size_t spill = std::get<1>(info.param);
                           return n + (spill == Transaction::kSpillSize ? "" : "_spill_" + std::to_string(spill));
                         });

// The files as the saves leave them do not depend on the spill size.
TEST_F(SaveTest, FilesAreTheSameWhateverTheSpillSize) {
  const Snapshot set_up = snapshot();
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    restore(set_up);
    if (s.leftovers) add_leftovers(dir_);
    const Snapshot before = snapshot();
    run_scenario(form_, dir_.path(), s, Transaction::kSpillSize);
    const Snapshot unspilled = snapshot();
    for (const size_t spill : spill_sizes()) {
      SCOPED_TRACE("spill size " + std::to_string(spill));
      restore(before);
      run_scenario(form_, dir_.path(), s, spill);
      EXPECT_TRUE(snapshot() == unspilled) << "HEAD[" << dir_.read("HEAD") << "] DOC[" << dir_.read("DOC") << "]";
    }
  }
}

// DOC, HEAD and H are synced at once, and the counters are written only
// once all three syncs have ended: each sync waits here until the other two
// have begun (a round run one sync after the other would not get past the
// first), and INFO must not change before the last of them has returned.
TEST_F(SaveTest, TheRoundOfSyncsRunsAtOnceAndEndsBeforeTheCounters) {
  class Recording : public FileSystem {
   public:
    int fdatasync(int fd) override {
      const std::string name = name_of(fd);
      if (name == "INFO") {
        std::lock_guard<std::mutex> hold(mutex_);
        info_synced_after_round_ = ended_ == 3;
        return FileSystem::fdatasync(fd);
      }
      std::unique_lock<std::mutex> hold(mutex_);
      ++begun_;
      changed_.notify_all();
      all_at_once_ = changed_.wait_for(hold, std::chrono::seconds(20), [&] { return begun_ >= 3; }) && all_at_once_;
      hold.unlock();
      int r = FileSystem::fdatasync(fd);
      hold.lock();
      ++ended_;
      return r;
    }
    ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) override {
      if (name_of(fd) == "INFO") {
        std::lock_guard<std::mutex> hold(mutex_);
        info_written_after_round_ = ended_ == 3;
      }
      return FileSystem::pwrite(fd, buf, n, offset);
    }
    bool all_at_once_ = true, info_written_after_round_ = false, info_synced_after_round_ = false;

   private:
    static std::string name_of(int fd) {
      char target[4096];
      ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
      std::string path(target, n > 0 ? static_cast<size_t>(n) : 0);
      return path.substr(path.rfind('/') + 1);
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    int begun_ = 0, ended_ = 0;
  } recording;
  {
    ScopedFileSystem use(recording);
    save_now({{"H00", "C003"}, {"D000", "c0"}});
  }
  EXPECT_TRUE(recording.all_at_once_);
  EXPECT_TRUE(recording.info_written_after_round_);
  EXPECT_TRUE(recording.info_synced_after_round_);
  EXPECT_NE(listing().find("C003||"), std::string::npos);
}

// A power cut while the round's syncs run: whichever of DOC, HEAD and H was
// not yet durable, the counters were not written, and the disk holds the
// store as before.
TEST_F(SaveTest, PowerCutWithinTheRoundOfSyncsLeavesTheStoreAsBefore) {
  const Snapshot before = snapshot();
  const std::string before_listing = listing();
  for (const char* file : {"DOC", "HEAD", "H"}) {
    SCOPED_TRACE(std::string("power cut at the sync of ") + file);
    restore(before);
    FaultFileSystem crashing;
    crashing.crash_at_sync_of(file);
    {
      ScopedFileSystem use(crashing);
      EXPECT_THROW(save_now({{"H00", "C003"}, {"D000", "c0"}, {"D100", "c1"}}), Crash);
    }
    crashing.lose_unsynced();
    EXPECT_EQ(dir_.read("INFO"), before.info);
    EXPECT_TRUE(sound());
    EXPECT_EQ(listing(), before_listing);
    EXPECT_EQ(save_now({{"H00", "C003"}, {"D000", "c0"}, {"D100", "c1"}}).status, SaveStatus::kInserted);
    EXPECT_TRUE(sound());
    EXPECT_NE(listing().find("C003|| 0:c0|| 1:c1||\n"), std::string::npos) << listing();
  }
}

TEST_F(SaveTest, RefusalsWriteNothing) {
  const Snapshot before = snapshot();
  SaveOptions insert_only;
  insert_only.mode = SaveMode::kInsertOnly;
  EXPECT_EQ(save_now({{"H00", "A001"}}, insert_only).status, SaveStatus::kExists);
  SaveOptions update_only;
  update_only.mode = SaveMode::kUpdateOnly;
  EXPECT_EQ(save_now({{"H00", "Z999"}}, update_only).status, SaveStatus::kNotFound);
  SaveOptions stale;
  stale.expected_version = "0000000000000000";
  SaveResult conflict = save_now({{"H00", "B002"}, {"H01", "new"}}, stale);
  EXPECT_EQ(conflict.status, SaveStatus::kConflict);
  EXPECT_EQ(conflict.record, 1);
  SaveOptions late;  // the caller looked when only A001 was there
  late.seen_documents = 1;
  EXPECT_EQ(save_now({{"H00", "B002"}}, late).status, SaveStatus::kDuplicate);
  EXPECT_TRUE(snapshot() == before);
}

TEST_F(SaveTest, ValuesNoRecordCanHoldAreRefusedBeforeAnythingIsWritten) {
  const Snapshot before = snapshot();
  const std::vector<std::pair<std::string, std::string>> faults[] = {
      {{"H00", "A001"}, {"H01", "2\n0"}},               // a line end would shift the record
      {{"H00", "A001"}, {"D000", "a0"}, {"D001", "x\n"}},  // in a line record
      {{"H00", std::string("C0\0" "3", 4)}},              // a zero byte would cut the key
  };
  for (const auto& entries : faults) {
    try {
      save_now(entries);
      ADD_FAILURE() << "saved " << entries.back().second;
    } catch (const Failure& f) {
      EXPECT_EQ(f.status, kExitDataError);
      EXPECT_NE(f.message.find(entries.back().second.find('\n') != std::string::npos ? "holds a line end"
                                                                                    : "holds a zero byte"),
                std::string::npos)
          << f.message;
    }
    EXPECT_TRUE(snapshot() == before);
  }
  // In a batch, the refusal of a later document leaves the earlier ones
  // unwritten: the transaction ends without its commit.
  {
    std::optional<Store> store = Store::open(form_, true, dir_.path());
    Transaction transaction(*store, nullptr);
    ASSERT_EQ(transaction.put(values_of(form_, {{"H00", "C003"}}), {}).status, SaveStatus::kInserted);
    EXPECT_THROW(transaction.put(values_of(form_, {{"H00", "C004"}, {"H01", "a\nb"}}), {}), Failure);
  }
  EXPECT_TRUE(snapshot() == before);
  // A carriage return is data (a value file with CRLF line ends gives one).
  EXPECT_EQ(save_now({{"H00", "A001"}, {"H01", "cr\r"}}).status, SaveStatus::kUpdated);
}

TEST_F(SaveTest, VersionFollowsEveryChangeOfTheDocument) {
  std::optional<Store> store = Store::open(form_, false, dir_.path());
  const std::string a = store->version(0), b = store->version(1);
  EXPECT_NE(a, b);
  SaveOptions current;
  current.expected_version = b;
  current.overlay = true;
  EXPECT_EQ(save_now({{"H00", "B002"}, {"D000", "b9"}}, current).status, SaveStatus::kUpdated);  // a line record only
  std::optional<Store> again = Store::open(form_, false, dir_.path());
  EXPECT_EQ(again->version(0), a);
  EXPECT_NE(again->version(1), b);
}

// Whatever the spill size: records written out as they pile up are synced
// in the one round too.
TEST_F(SaveTest, BatchLandsTogetherWithOneRoundOfSyncs) {
  const Snapshot before = snapshot();
  for (const size_t spill : spill_sizes()) {
    SCOPED_TRACE("spill size " + std::to_string(spill));
    restore(before);
    FaultFileSystem counting;
    {
      ScopedFileSystem use(counting);
      std::optional<Store> store = Store::open(form_, true, dir_.path());
      Transaction transaction(*store, nullptr);
      transaction.set_spill_size(spill);
      SaveOptions again;
      again.put_again = true;
      for (int i = 0; i < 100; ++i) {
        std::string key = "N" + std::to_string(100 + i);
        ASSERT_EQ(transaction.put(values_of(form_, {{"H00", key}, {"D000", "l"}}), again).status, SaveStatus::kInserted);
        // A key of the batch is found by a later save in it: among the keys
        // added, before the keys are loaded, and in the keys loaded after.
        if (i == 10 || i == 99) {
          EXPECT_EQ(transaction.put(values_of(form_, {{"H00", "N100"}, {"H01", std::to_string(i)}}), again).status,
                    SaveStatus::kUpdated);
        }
      }
      EXPECT_EQ(transaction.put(values_of(form_, {{"H00", "A001"}, {"H01", "found"}}), again).status,
                SaveStatus::kUpdated);
      transaction.commit();
    }
    int syncs = 0;
    for (const std::string& c : counting.trace()) syncs += c == "fdatasync";
    EXPECT_LE(syncs, 8);
    EXPECT_TRUE(sound());
    EXPECT_EQ(dir_.read("INFO"), "  102    103");
    EXPECT_NE(listing().find("N100|99| 0:||\n"), std::string::npos);  // replaced by the last save
    EXPECT_NE(listing().find("A001|found|"), std::string::npos);
  }
}

// A failing write of records written out early puts everything back, and
// the transaction takes nothing more: what it had written out is gone.
TEST_F(SaveTest, AFailedEarlyWriteEndsTheTransaction) {
  const Snapshot before = snapshot();
  long first_put_calls = 0;  // the counted calls up to the end of the first put
  for (const bool fail : {false, true}) {
    FaultFileSystem fs;
    if (fail) fs.fault_at(first_put_calls + 1, FaultFileSystem::Action::kFail, ENOSPC);
    ScopedFileSystem use(fs);
    std::optional<Store> store = Store::open(form_, true, dir_.path());
    Transaction transaction(*store, nullptr);
    transaction.set_spill_size(1);
    ASSERT_EQ(transaction.put(values_of(form_, {{"H00", "C003"}}), {}).status, SaveStatus::kInserted);
    first_put_calls = fs.calls();
    if (!fail) continue;
    auto status_of = [](const std::function<void()>& step) {
      try {
        step();
      } catch (const Failure& f) {
        return f.status;
      }
      return 0;
    };
    EXPECT_EQ(status_of([&] { transaction.put(values_of(form_, {{"H00", "D004"}, {"D000", "d0"}}), {}); }),
              kExitIoError);
    EXPECT_EQ(dir_.read("HEAD"), before.head);
    EXPECT_EQ(status_of([&] { transaction.put(values_of(form_, {{"H00", "E005"}}), {}); }), kExitIoError);
    EXPECT_EQ(status_of([&] { transaction.commit(); }), kExitIoError);
  }
  EXPECT_TRUE(snapshot() == before);
}

}  // namespace
}  // namespace formstore
