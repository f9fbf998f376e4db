#include "document/group_commit.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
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

using test::FaultFileSystem;

constexpr std::time_t kNow = 1733303107;  // 4 December 2024, 09:05:07 UTC

// One save as a test writes it: header key and data, and line 0's first
// field; its options; whose change log.
struct Entry {
  Entry(std::string k, std::string d, std::string l, SaveOptions o = {}, std::string u = "ana")
      : key(std::move(k)), data(std::move(d)), line0(std::move(l)), options(std::move(o)), user(std::move(u)) {}
  std::string key, data, line0;
  SaveOptions options;
  std::string user;
};

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    form_ = test::make_small_store(dir_);  // form "f"; key (4), data (6); three lines of two fields (4, 5)
    store_ = Store::open(form_, true, dir_.path());
    ChangeLog log;
    ASSERT_TRUE(log.open("ana", kNow, dir_.path()));
    save(*store_, &log, values({"A001", "ana", "a0"}), {});
    save(*store_, &log, values({"B002", "bob", "b0"}), {});
    dir_.write(log_of("ana"), "");
  }

  NewValues values(const Entry& e) const {
    NewValues v;
    v.reset(form_);
    v.head[0] = e.key;
    v.head[1] = e.data;
    v.line(0, 0) = e.line0;
    return v;
  }
  static std::string log_of(const std::string& user) { return "user/" + user + " Dec  4"; }

  // What the saves of `entries` give, each from a thread of its own, all
  // in one batch, in their order: the store is held while they queue up,
  // one after the other. Each result is the status, or "failure N" with
  // the Failure's status.
  std::vector<std::string> save_in_one_batch(const std::vector<Entry>& entries) {
    GroupCommit commits(store_mutex_, [this]() -> Store& { return *store_; });
    std::vector<std::string> got(entries.size());
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> hold(store_mutex_);
      for (size_t i = 0; i < entries.size(); ++i) {
        threads.emplace_back([&, i] {
          ChangeLog log;
          EXPECT_TRUE(log.open(entries[i].user.c_str(), kNow, dir_.path()));
          try {
            got[i] = status_name(commits.save(values(entries[i]), entries[i].options, &log).status);
          } catch (const Failure& f) {
            got[i] = "failure " + std::to_string(f.status);
          }
        });
        while (commits.waiting() < i + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    for (std::thread& t : threads) t.join();
    return got;
  }

  static std::string status_name(SaveStatus s) {
    switch (s) {
      case SaveStatus::kUpdated: return "updated";
      case SaveStatus::kInserted: return "inserted";
      case SaveStatus::kDuplicate: return "duplicate";
      case SaveStatus::kExists: return "exists";
      case SaveStatus::kNotFound: return "not found";
      case SaveStatus::kConflict: return "conflict";
      case SaveStatus::kUnchanged: return "unchanged";
    }
    return "?";
  }

  // Every counted document as "key|data|line 0", in record order, after a
  // check that the counted records are there and each line record is
  // named once, by its owner.
  std::string listing() const {
    std::optional<Store> store = Store::open(form_, false, dir_.path());
    long documents = 0, lines = 0;
    store->read_counters(&documents, &lines);
    EXPECT_EQ(store->missing_records(documents, lines), std::nullopt);
    std::set<long> named;
    std::string out;
    Document d;
    for (long r = 0; r < documents; ++r) {
      d.reset(form_);
      store->load(r, d, true, nullptr);
      for (int q = 0; q < form_.nlines; ++q)
        if (long p = d.stored_ptr[static_cast<size_t>(q)]; p >= 0) {
          EXPECT_TRUE(p < lines && named.insert(p).second) << "line record " << p;
          EXPECT_EQ(parse_owner(store->line_record_bytes(p)), r) << "line record " << p;
        }
      out += d.head[0] + "|" + d.head[1] + "|" + d.line(0, 0) + "\n";
    }
    return out;
  }

  std::string files() const {
    return dir_.read("INFO") + "|" + dir_.read("HEAD") + "|" + dir_.read("DOC") + "|" + dir_.read("H") + "|" +
           dir_.read(log_of("ana")) + "|" + dir_.read(log_of("bob"));
  }

  test::TempDir dir_;
  Form form_;
  std::mutex store_mutex_;
  std::optional<Store> store_;
};

TEST_F(GroupCommitTest, SavesThatWaitTogetherShareOneLockAndOneRoundOfSyncs) {
  std::vector<Entry> entries;
  for (int i = 0; i < 12; ++i) entries.push_back({"N" + std::to_string(100 + i), "n", "l" + std::to_string(i)});
  FaultFileSystem counting;
  std::vector<std::string> got;
  {
    ScopedFileSystem use(counting);
    got = save_in_one_batch(entries);
  }
  EXPECT_EQ(got, std::vector<std::string>(entries.size(), "inserted"));
  int syncs = 0, locks = 0;
  for (const std::string& call : counting.trace()) syncs += call == "fdatasync", locks += call == "lock";
  EXPECT_EQ(locks, 1);
  EXPECT_EQ(syncs, 4);  // DOC, HEAD and H at once, then INFO: as for one insertion
  EXPECT_EQ(dir_.read("INFO"), "   14     14");
  const std::string list = listing();
  for (const Entry& e : entries) EXPECT_NE(list.find(e.key + "|n|" + e.line0 + "\n"), std::string::npos) << e.key;
  EXPECT_NE(dir_.read(log_of("ana")).find("N111:ING:090507\n"), std::string::npos);
}

TEST_F(GroupCommitTest, ALoneSaveIsWrittenAtOnceAndAQueueLongerThanABatchInTurn) {
  GroupCommit commits(store_mutex_, [this]() -> Store& { return *store_; }, 2);
  ChangeLog log;
  ASSERT_TRUE(log.open("ana", kNow, dir_.path()));
  EXPECT_EQ(commits.save(values({"C003", "cy", "c0"}), {}, &log).status, SaveStatus::kInserted);
  EXPECT_EQ(commits.waiting(), 0u);
  // Five saves at once, batches of at most two: every one is answered.
  std::vector<Entry> entries;
  for (int i = 0; i < 5; ++i) entries.push_back({"M" + std::to_string(100 + i), "m", "x"});
  std::vector<std::thread> threads;
  std::atomic<int> inserted{0};
  for (const Entry& e : entries)
    threads.emplace_back([&, e] {
      ChangeLog own;
      ASSERT_TRUE(own.open("ana", kNow, dir_.path()));
      inserted += commits.save(values(e), {}, &own).status == SaveStatus::kInserted;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(inserted.load(), 5);
  EXPECT_EQ(dir_.read("INFO"), "    8      8");
  listing();
}

// Each save of a batch gets its own answer: refusals and a document's own
// failure stage nothing, and the others are written, with the change log
// of each user holding only what was saved.
TEST_F(GroupCommitTest, ARefusedDocumentDoesNotRefuseItsNeighbours) {
  SaveOptions insert_only, update_only, stale;
  insert_only.mode = SaveMode::kInsertOnly;
  update_only.mode = SaveMode::kUpdateOnly;
  stale.mode = SaveMode::kUpdateOnly;
  stale.expected_version = "0000000000000000";
  std::optional<Store> reader = Store::open(form_, false, dir_.path());
  SaveOptions current = update_only;
  current.expected_version = reader->version(1);
  const std::vector<Entry> entries = {
      {"C003", "first", "c0", insert_only},
      {"A001", "again", "", insert_only},             // exists
      {"Z999", "nobody", "", update_only},            // not found
      {"A001", "stale", "", stale},                   // conflict
      {"D004", "two\nlines", "", insert_only},        // no record can hold it: 65
      {"B002", "bob2", "b9", current, "bob"},         // updated, another user's log
      {"E005", "last", "e0", insert_only, "bob"},
  };
  const std::vector<std::string> got = save_in_one_batch(entries);
  EXPECT_EQ(got, (std::vector<std::string>{"inserted", "exists", "not found", "conflict", "failure 65", "updated",
                                           "inserted"}));
  EXPECT_EQ(listing(), "A001|ana|a0\nB002|bob2|b9\nC003|first|c0\nE005|last|e0\n");
  EXPECT_EQ(dir_.read("INFO"), "    4      4");
  EXPECT_EQ(dir_.read(log_of("ana")), "C003:ING:090507\n");
  EXPECT_EQ(dir_.read(log_of("bob")),
            "B002:01:bob:bob2:090507\nB002:00:00:b0:b9:090507\nRET\nE005:ING:090507\n");
}

// Each write, sync, truncation and lock of a batch fails in turn: every
// save that was to be written gets the failure, a refusal made before it
// stands, and every byte of the store and of both change logs is as it was.
TEST_F(GroupCommitTest, AFailedCommitFailsTheWholeBatchAndLeavesTheStoreAsItWas) {
  SaveOptions insert_only;
  insert_only.mode = SaveMode::kInsertOnly;
  SaveOptions current;
  current.mode = SaveMode::kUpdateOnly;
  current.expected_version = Store::open(form_, false, dir_.path())->version(0);
  const std::vector<Entry> entries = {
      {"C003", "c", "c0", insert_only},
      {"A001", "ann", "a9", current, "bob"},  // rewritten in place, after the counters
      {"B002", "", "", insert_only},          // exists
      {"D004", "d", "d0", insert_only, "bob"},
  };
  dir_.write(log_of("bob"), "");
  const std::vector<std::string> names = {"INFO", "HEAD", "DOC", "H", log_of("ana"), log_of("bob")};
  std::vector<std::string> before;
  for (const std::string& name : names) before.push_back(dir_.read(name));
  const std::string files_before = files();
  long n = 1;
  for (;; ++n) {
    for (size_t f = 0; f < names.size(); ++f) dir_.write(names[f], before[f]);
    store_ = Store::open(form_, true, dir_.path());
    FaultFileSystem faulty;
    faulty.fault_at(n, FaultFileSystem::Action::kFail);
    std::vector<std::string> got;
    {
      ScopedFileSystem use(faulty);
      got = save_in_one_batch(entries);
    }
    if (faulty.calls() < n) {  // the clean run: nothing failed
      EXPECT_EQ(got, (std::vector<std::string>{"inserted", "updated", "exists", "inserted"}));
      break;
    }
    SCOPED_TRACE("call " + std::to_string(n) + ", " + faulty.trace()[static_cast<size_t>(n - 1)]);
    for (size_t i : {0, 1, 3}) EXPECT_EQ(got[i].rfind("failure ", 0), 0u) << got[i];
    EXPECT_TRUE(got[2] == "exists" || got[2].rfind("failure ", 0) == 0) << got[2];
    EXPECT_EQ(files(), files_before);
  }
  EXPECT_GT(n, 10);  // the lock, the appends, the syncs, the logs, the counters, the rewrite
  EXPECT_EQ(listing(), "A001|ann|a9\nB002|bob|b0\nC003|c|c0\nD004|d|d0\n");
}

}  // namespace
}  // namespace formstore
