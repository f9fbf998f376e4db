/*
 * Carries out a repair plan that a check has already worked out. The plan is compared with the
 * present file sizes to settle which of INFO, HEAD, DOC and H change, and copies are made before
 * the first of those changes. Then come the counters, the missing line ends, the absent line
 * pointers, the cuts of HEAD and DOC, and last H, because its keys are read back from the mended
 * HEAD. The list of actions grows as the steps succeed; a failing step leaves through fail(), and
 * the steps before it are not undone.
 */
#include "store/repair.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>

#include "base/failure.h"
#include "base/file_io.h"
#include "base/file_system.h"
#include "store/keys_file.h"
#include "store/records.h"

namespace formstore {

namespace {

// Makes the entries of `dir` last once `name` was created there; a file
// system that cannot sync a directory (EINVAL) keeps its entries by other
// means.
void sync_directory(const std::string& dir, const std::string& name) {
  Fd d = open_file(dir, O_RDONLY | O_DIRECTORY);
  // EINVAL is forgiven only for the sync; a directory that cannot be opened fails whatever errno
  // says.
  if (!d.valid() || (file_system().fdatasync(d.get()) != 0 && errno != EINVAL))
    fail(kExitIoError, "cannot sync the directory of " + name + ": " + std::strerror(errno));
}

// The permissions of the open file `fd`, which a copy of it or a new store
// file beside it gets.
mode_t mode_of(int fd) {
  struct stat st;
  // The mask keeps only read and write bits. When fstat() fails, the new file is open to its owner
  // alone.
  return fstat(fd, &st) == 0 ? (st.st_mode & 0666) : 0600;
}

// The backup of `name` in `dir`: "<name>.<stamp>.bak", a new file holding the
// same bytes with the same permissions, synced with its directory entry.
std::string back_up(int fd, const std::string& dir, const std::string& name, const std::string& stamp) {
  std::string bytes = read_whole(fd, name);
  const mode_t mode = mode_of(fd);
  // Tries HEAD.STAMP.bak, then HEAD.STAMP-2.bak and so on. Only a taken name leads to another try,
  // and the last one is number 1000; any other error fails at once.
  for (int n = 1;; ++n) {
    std::string backup = name + "." + stamp;
    if (n > 1) {
      backup += '-';
      backup += std::to_string(n);
    }
    backup += ".bak";
    // O_EXCL makes the test for a taken name and the creation one step, so an earlier backup is
    // never overwritten.
    Fd out = open_file(path_in(dir, backup), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (!out.valid()) {
      if (errno == EEXIST && n < 1000) continue;
      fail(kExitIoError, "cannot create " + backup + ": " + std::strerror(errno));
    }
    write_at(out.get(), bytes, 0, backup);
    // Bytes first, then the directory entry: once the name is returned, the caller may change the
    // original.
    sync_file(out.get(), backup);
    sync_directory(dir, backup);
    return backup;
  }
}

// Creates the store file `name` in `dir`, which must not exist yet, with
// permissions `mode`, and syncs its directory entry.
Fd create_store_file(const std::string& dir, const char* name, mode_t mode) {
  Fd fd = open_file(path_in(dir, name), O_RDWR | O_CREAT | O_EXCL, mode);
  if (!fd.valid()) fail(kExitIoError, std::string("cannot create ") + name + ": " + std::strerror(errno));
  sync_directory(dir, name);
  return fd;
}

// Cuts the open file `name` to `length` bytes and syncs it.
void cut(int fd, const char* name, long length) {
  if (file_system().ftruncate(fd, static_cast<off_t>(length)) != 0)
    fail(kExitIoError, std::string("cannot cut ") + name + ": " + std::strerror(errno));
  // The rebuild of H relies on this sync for the keys it wrote just before the cut, too.
  sync_file(fd, name);
}

// Detail line q of header record r, named by the document's key.
std::string line_of(Store& store, long r, int q) {
  const Form& form = store.form();
  // A negative key width would turn into a huge size here, so it counts as 0.
  std::string key(static_cast<size_t>(std::max(form.key_width(), 0)), '\0');
  // The key starts the header record. A read that meets the end of the file shortens the key to
  // the bytes found.
  key.resize(read_at(store.head_fd(), key.data(), key.size(), static_cast<off_t>(r * form.head_reclen), "HEAD"));
  return "line " + std::to_string(q) + " of document " + quoted(key);
}

}  // namespace

bool create_empty_info(const std::string& dir) {
  // HEAD is opened only for its permissions; if that fails, INFO gets 0644.
  Fd head = open_file(path_in(dir, "HEAD"), O_RDONLY);
  const mode_t mode = head.valid() ? mode_of(head.get()) : 0644;
  // O_EXCL leaves an INFO that appeared in the meantime untouched; that case returns false.
  Fd info = open_file(path_in(dir, "INFO"), O_RDWR | O_CREAT | O_EXCL, mode);
  if (!info.valid()) {
    if (errno == EEXIST) return false;
    fail(kExitIoError, std::string("cannot create INFO: ") + std::strerror(errno));
  }
  sync_directory(dir, "INFO");
  return true;
}

std::vector<RepairAction> repair_store(Store& store, const CheckReport& report, const std::string& dir,
                                       std::time_t now) {
  std::vector<RepairAction> done;
  const RepairPlan& plan = report.plan;
  // A plan that is not allowed touches no file and gives an empty list.
  if (!plan.allowed) return done;
  const Form& form = store.form();
  const long hl = form.head_reclen, ll = form.line_reclen, kw = form.key_width();
  const long head_size = static_cast<long>(file_size(store.head_fd(), "HEAD"));
  const long doc_size = static_cast<long>(file_size(store.doc_fd(), "DOC"));
  Fd h(open_keys_file(dir));
  const long h_size = h.valid() ? static_cast<long>(file_size(h.get(), "H")) : 0;

  const bool info_changes = plan.counters_change;
  // Sizes are those before any change. With 3 documents of 100 bytes, a HEAD of 350 bytes is cut
  // to 300, while one of 299 bytes, lacking just its last line end, is not.
  const bool head_cut = !plan.keep_head_tail && head_size > plan.documents * hl;
  const bool head_changes = !plan.absent.empty() || head_cut || plan.head_line_end >= 0;
  const bool doc_cut = !plan.keep_doc && doc_size > plan.line_records * ll;
  const bool doc_changes = doc_cut || plan.doc_line_end >= 0;
  const bool h_created = !h.valid() && plan.create_keys && kw > 0;
  // An H that is too long is cut, but one that is too short is left alone unless the plan asks for
  // a rebuild: saving accepts an H that holds only the first keys. With 3 documents and 8-byte
  // keys, 32 bytes become 24, and 16 stay.
  const bool h_changes = h.valid() && kw > 0 && (plan.rebuild_keys || h_size > plan.documents * kw);
  // Leaves before any backup, so a store with nothing to mend gains no files.
  if (!info_changes && !head_changes && !doc_changes && !h_changes && !h_created) return done;

  char stamp[32];
  struct tm tm;
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::map<std::string, std::string> copies;  // by file
  auto backup = [&](int fd, const char* name) {
    copies[name] = back_up(fd, dir, name, stamp);
    // Record and line -1 stand for the file as a whole.
    done.push_back(RepairAction{name, -1, -1, copies[name], true});
  };
  // An empty INFO holds nothing to keep.
  if (info_changes && !plan.counters_from_files) backup(store.info_fd(), "INFO");
  // Every copy is made before the first change, so a copy that fails leaves the store files as
  // they were.
  if (head_changes) backup(store.head_fd(), "HEAD");
  if (doc_changes) backup(store.doc_fd(), "DOC");
  if (h_changes) backup(h.get(), "H");
  // The records cut short that a cut of `file` drops, each named with the
  // copy that keeps its bytes.
  auto report_dropped = [&](const char* file) {
    // A cut of HEAD or DOC implies that the file was backed up, so its entry in `copies` is filled
    // by now.
    for (const DroppedRecord& d : plan.dropped)
      if (d.file == file)
        done.push_back(RepairAction{d.file, d.record, -1, "dropped: " + d.what + "; its bytes are in " + copies[file]});
  };

  // The counters go before the cuts. If the run stops in between, the files hold more than INFO
  // counts; the other order could leave INFO counting records already gone.
  if (info_changes && plan.counters_from_files) {
    store.write_counters(plan.documents, plan.line_records);
    store.sync_info();
    done.push_back(RepairAction{"INFO", -1, -1,
                                "counters written from the whole records of HEAD and DOC: " +
                                    std::to_string(plan.documents) + " documents and " +
                                    std::to_string(plan.line_records) + " line records"});
  } else if (info_changes) {
    long documents = 0, line_records = 0;
    // The old counters are read before they are overwritten, for the message below.
    store.read_counters(&documents, &line_records);
    store.write_counters(plan.documents, plan.line_records);
    store.sync_info();
    done.push_back(RepairAction{"INFO", -1, -1,
                                "counters set to " + std::to_string(plan.documents) + " documents and " +
                                    std::to_string(plan.line_records) + " line records (were " +
                                    std::to_string(documents) + " and " + std::to_string(line_records) + ")"});
  }
  auto add_line_end = [&](int fd, const char* name, long record, long reclen) {
    // The line end is the last byte of its record: for record 2 of 100-byte records, offset 299.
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
      // The old pointer is kept for the report before it is overwritten; `got` limits the text to
      // the bytes really read.
      size_t got = read_at(store.head_fd(), old, sizeof old, at, "HEAD");
      write_at(store.head_fd(), kNoLineRecord, at, "HEAD");
      done.push_back(RepairAction{"HEAD", r, q,
                                  "line pointer " + quoted(std::string_view(old, got)) + " marked absent (-00001): " +
                                      line_of(store, r, q) + " is empty"});
    }
    // One sync covers all the pointers marked above.
    store.sync_head();
  }
  if (head_cut) {
    cut(store.head_fd(), "HEAD", plan.documents * hl);
    done.push_back(RepairAction{"HEAD", -1, -1,
                                "cut to its " + std::to_string(plan.documents) + " counted header records (" +
                                    std::to_string(head_size - plan.documents * hl) + " bytes removed)"});
    report_dropped("HEAD");
  }
  if (doc_cut) {
    cut(store.doc_fd(), "DOC", plan.line_records * ll);
    done.push_back(RepairAction{"DOC", -1, -1,
                                "cut to its " + std::to_string(plan.line_records) + " counted line records (" +
                                    std::to_string(doc_size - plan.line_records * ll) + " bytes removed)"});
    report_dropped("DOC");
  }
  // Waits until HEAD is in its final state. H takes HEAD's permissions, having none of its own
  // yet.
  if (h_created) h = create_store_file(dir, "H", mode_of(store.head_fd()));
  if ((h_changes || h_created) && plan.rebuild_keys) {
    std::string keys;
    keys.reserve(static_cast<size_t>(plan.documents * kw));
    std::string rec(static_cast<size_t>(kw), '\0');
    for (long r = 0; r < plan.documents; ++r) {
      // Only the key at the start of each record is read. With 100-byte records and 8-byte keys,
      // the key of record 2 comes from offset 200 and lands at offset 16 of H.
      read_at(store.head_fd(), rec.data(), rec.size(), static_cast<off_t>(r * hl), "HEAD");
      keys += rec;
    }
    write_at(h.get(), keys, 0, "H");
    // The new keys overwrite H from its start, so a longer old H would keep stale keys at its end
    // without this cut.
    cut(h.get(), "H", static_cast<long>(keys.size()));
    done.push_back(RepairAction{"H", -1, -1,
                                std::string(h_created ? "created (it was missing) and written" : "rebuilt") +
                                    " from HEAD: the keys of the " + std::to_string(plan.documents) +
                                    " counted header records"});
  } else if (h_changes) {
    // Without a rebuild, H is here only because it is too long, so this always shortens it.
    cut(h.get(), "H", plan.documents * kw);
    done.push_back(RepairAction{"H", -1, -1,
                                "cut to the keys of the " + std::to_string(plan.documents) + " counted documents (" +
                                    std::to_string(h_size - plan.documents * kw) + " bytes removed)"});
  }
  return done;
}

}  // namespace formstore
