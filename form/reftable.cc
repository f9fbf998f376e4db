#include "form/reftable.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <limits>
#include <utility>

#include "base/failure.h"
#include "base/file_io.h"
#include "base/text.h"

namespace formstore {

namespace {

constexpr size_t kBlock = 64 * 1024;

// Opens `name` for reading. Returns -1 when it does not open or is not a
// regular file (a directory or a device is never a table).
int open_regular(const std::string& name) {
  if (name.empty()) return -1;
  Fd fd = open_file(name, O_RDONLY | O_NONBLOCK);
  if (!fd.valid()) return -1;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return fd.release();
}

// Positioned reads at ascending offsets served from one block of the file,
// so that loading many short keys costs few system calls.
class BlockReader {
 public:
  BlockReader(int fd, const std::string& name) : fd_(fd), name_(name), block_(kBlock) {}

  // Copies up to `n` bytes at `pos` into `dst`, as pread would deliver them
  // from a regular file; returns the count (0 at or past end of file).
  size_t read_at(long long pos, char* dst, size_t n) {
    bool covered = pos >= start_ && pos + static_cast<long long>(n) <= start_ + static_cast<long long>(len_);
    bool past_end = eof_ && pos >= start_;
    if (!covered && !past_end) {
      if (block_.size() < n) block_.resize(n);
      start_ = pos;
      len_ = formstore::read_at(fd_, block_.data(), block_.size(), static_cast<off_t>(pos), name_);
      eof_ = len_ < block_.size();
    }
    long long avail = start_ + static_cast<long long>(len_) - pos;
    size_t k = avail > 0 ? std::min(n, static_cast<size_t>(avail)) : 0;
    if (k > 0) std::memcpy(dst, block_.data() + (pos - start_), k);
    return k;
  }

 private:
  int fd_;
  const std::string& name_;
  std::vector<char> block_;
  long long start_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
};

// Width `len` of a field as a count of characters in a value slot.
size_t slot_width(long long len) { return static_cast<size_t>(std::clamp<long long>(len, 0, kMaxWidth)); }

// Writes `text` (up to its first NUL) into `out` left-justified, padded with
// blanks and cut to `width`: the "%-W.Ws" conversion.
void put_padded(std::string& out, std::string_view text, size_t width) {
  text = until_nul(text).substr(0, width);
  out.append(text);
  out.append(width - text.size(), ' ');
}

// The value of a lookup field of width `len` from fetched `text`: padded or
// cut to the width; a value beginning with a digit loses its trailing blanks.
void set_lookup_value(std::string& out, std::string_view text, int len) {
  const size_t width = slot_width(len);
  text = until_nul(text).substr(0, width);
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    // The padding goes with the text's own trailing blanks.
    out.assign(text.substr(0, text.find_last_not_of(' ') + 1));
    return;
  }
  out.assign(text);
  out.append(width - text.size(), ' ');
}

// The compared length of a bounded comparison over `keylen` characters (a
// negative length compares whole strings).
size_t compared_length(int keylen) {
  return keylen < 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(keylen);
}

// Length of a key list entry of width `w` up to its first NUL.
size_t entry_length(const char* entry, size_t w) { return ::strnlen(entry, w); }

// Searches of a table that scan its key list before an index is built.
constexpr int kScanSearches = 15;

// Hash of `n` key bytes: eight bytes at a time, multiplied and folded, with
// a final avalanche so that the low bits pick the slot.
uint64_t hash_key(const char* p, size_t n) {
  constexpr uint64_t kMul = 0xff51afd7ed558ccdULL;
  uint64_t h = 0x9e3779b97f4a7c15ULL * (n + 1);
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * kMul;
    h ^= h >> 32;
  }
  if (n > 0) {
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    h = (h ^ v) * kMul;
  }
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// --- Copies out of mapped table files, guarded against SIGBUS ---------------

// Where the SIGBUS handler returns to while this thread copies from a mapped
// table file; nullptr outside such a copy.
thread_local sigjmp_buf* volatile t_copy_jump = nullptr;
struct sigaction g_previous_bus;  // the SIGBUS action found at installation

void on_sigbus(int sig, siginfo_t* info, void* context) {
  sigjmp_buf* jump = t_copy_jump;
  if (jump != nullptr) {
    t_copy_jump = nullptr;
    siglongjmp(*jump, 1);
  }
  // Not a copy from a table: the previous action takes it.
  if (g_previous_bus.sa_flags & SA_SIGINFO) {
    if (g_previous_bus.sa_sigaction != nullptr) {
      g_previous_bus.sa_sigaction(sig, info, context);
      return;
    }
  } else if (g_previous_bus.sa_handler != SIG_DFL && g_previous_bus.sa_handler != SIG_IGN) {
    g_previous_bus.sa_handler(sig);
    return;
  }
  bool sent = info == nullptr || info->si_code <= 0;  // by kill() and the like, not by a fault
  if (sent && g_previous_bus.sa_handler == SIG_IGN && !(g_previous_bus.sa_flags & SA_SIGINFO)) return;
  // The default action: raised again for a sent signal; after a fault,
  // returning runs the faulting access again, which now ends the process.
  std::signal(sig, SIG_DFL);
  if (sent) std::raise(sig);
}

// Installs on_sigbus once per process. SA_NODEFER leaves SIGBUS unblocked in
// the handler, so jumping out of it needs no signal mask restored.
bool install_sigbus_handler() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = on_sigbus;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  return ::sigaction(SIGBUS, &action, &g_previous_bus) == 0;
}

// Copies `n` bytes of a mapped file at `src` to `dst`. Returns false when the
// copy touched a page past the end of the file (it was cut short after it
// was mapped); `dst` then holds an unspecified part of the bytes.
[[gnu::noinline]] bool copy_from_map(char* dst, const char* src, size_t n) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) return false;
  t_copy_jump = &jump;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(dst, src, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_copy_jump = nullptr;
  return true;
}

}  // namespace

RefTables::RefTables(const Form& form) : form_(form), tables_(kTableSlots) {
  int nhead = std::min<int>(form.nhead, static_cast<int>(form.head_fields.size()));
  for (int i = 0; i < nhead; ++i) {
    const FieldDesc& f = form.head_fields[static_cast<size_t>(i)];
    if (is_reference(f.type) || is_lookup(f.type)) empty_ = false;
  }
  bool lines = form.nlines > 0 && form.nfields > 0 &&
               form.line_fields.size() >= static_cast<size_t>(form.nlines) * static_cast<size_t>(form.nfields);
  if (!lines) return;
  for (int k = 0; k < form.nfields; ++k) {
    if (is_lookup(form.line_field(0, k).type)) empty_ = false;
  }
}

RefTables::~RefTables() {
  for (Table& tab : tables_) {
    if (tab.map != nullptr) ::munmap(const_cast<char*>(tab.map), tab.map_len);
    if (tab.fd >= 0) ::close(tab.fd);
  }
}

RefTables::Table* RefTables::table(int t) {
  return t >= 1 && t < kTableSlots ? &tables_[static_cast<size_t>(t)] : nullptr;
}

int RefTables::nkeys(int t) const {
  return t >= 1 && t < kTableSlots ? static_cast<int>(tables_[static_cast<size_t>(t)].count) : 0;
}

int RefTables::key_width(int t) const {
  return t >= 1 && t < kTableSlots ? tables_[static_cast<size_t>(t)].width : 0;
}

std::string_view RefTables::key(int t, size_t i) const {
  const Table& tab = tables_[static_cast<size_t>(t)];
  size_t w = static_cast<size_t>(tab.width);
  return std::string_view(tab.keys.data() + i * w, w);
}

bool RefTables::keys_from_key_file(int t) const {
  return t >= 1 && t < kTableSlots && tables_[static_cast<size_t>(t)].from_key_file;
}

bool RefTables::read_record_keys(int t, std::vector<char>& keys) const {
  if (t < 1 || t >= kTableSlots) return false;
  const std::string& name = form_.table_files[static_cast<size_t>(t)];
  long long stride = form_.tables[static_cast<size_t>(t)].reclen;
  int fd = open_regular(name);
  if (fd < 0) return false;
  Table tab;
  tab.width = tables_[static_cast<size_t>(t)].width;
  try {
    if (tab.width > 0 && stride >= 1) read_keys(fd, name, stride, tab);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  keys = std::move(tab.keys);
  return true;
}

const std::string& RefTables::fetch_buffer(int t) const {
  static const std::string kNone;
  return t >= 1 && t < kTableSlots ? tables_[static_cast<size_t>(t)].buffer : kNone;
}

std::optional<LoadFailure> RefTables::load_key_lists() {
  int nhead = std::min<int>(form_.nhead, static_cast<int>(form_.head_fields.size()));
  for (int i = 0; i < nhead; ++i) {
    const FieldDesc& f = form_.head_fields[static_cast<size_t>(i)];
    if (!is_reference(f.type)) continue;
    int t = ref_table(f.type);
    if (table(t) == nullptr || nkeys(t) != 0) continue;
    if (!load_table(t, f.len)) return LoadFailure{true, form_.table_files[static_cast<size_t>(t)], t};
  }
  if (form_.nlines > 0 && form_.line_fields.size() >= static_cast<size_t>(form_.nfields)) {
    for (int j = 0; j < form_.nfields; ++j) {
      const FieldDesc& f = form_.line_field(0, j);
      if (!is_reference(f.type)) continue;
      int t = ref_table(f.type);
      if (table(t) == nullptr || nkeys(t) != 0) continue;
      if (!load_table(t, f.len)) return LoadFailure{false, form_.table_files[static_cast<size_t>(t)], t};
    }
  }
  return std::nullopt;
}

std::optional<LoadFailure> RefTables::check_tables() const {
  auto opens = [this](int t) {
    const std::string& name = form_.table_files[static_cast<size_t>(t)];
    std::string key_name = name.size() > 3 ? name.substr(0, name.size() - 3) : std::string();
    int fd = open_regular(key_name);
    if (fd < 0) fd = open_regular(name);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  };
  int nhead = std::min<int>(form_.nhead, static_cast<int>(form_.head_fields.size()));
  for (int i = 0; i < nhead; ++i) {
    const FieldDesc& f = form_.head_fields[static_cast<size_t>(i)];
    if (!is_reference(f.type)) continue;
    int t = ref_table(f.type);
    if (t < 1 || t >= kTableSlots) continue;
    if (!opens(t)) return LoadFailure{true, form_.table_files[static_cast<size_t>(t)], t};
  }
  if (form_.nlines > 0 && form_.line_fields.size() >= static_cast<size_t>(form_.nfields)) {
    for (int j = 0; j < form_.nfields; ++j) {
      const FieldDesc& f = form_.line_field(0, j);
      if (!is_reference(f.type)) continue;
      int t = ref_table(f.type);
      if (t < 1 || t >= kTableSlots) continue;
      if (!opens(t)) return LoadFailure{false, form_.table_files[static_cast<size_t>(t)], t};
    }
  }
  return std::nullopt;
}

// Reads the keys of table `t`, `width` bytes each: from the key file, entry
// after entry, when it opens; else from the start of every record of the
// table file. Each read that delivers at least one byte adds a key (a short
// last key included); the first that delivers nothing ends the list.
bool RefTables::load_table(int t, int width) {
  Table& tab = tables_[static_cast<size_t>(t)];
  const std::string& name = form_.table_files[static_cast<size_t>(t)];
  std::string key_name = name.size() > 3 ? name.substr(0, name.size() - 3) : std::string();
  long long stride = width;
  const std::string* source = &key_name;
  int fd = open_regular(key_name);
  if (fd < 0) {
    fd = open_regular(name);
    if (fd < 0) return false;
    source = &name;
    stride = form_.tables[static_cast<size_t>(t)].reclen;
  }
  tab.width = std::max(width, 0);
  tab.from_key_file = source == &key_name;
  tab.keys.clear();
  tab.count = 0;
  tab.searchers.clear();
  tab.searches = 0;
  if (tab.width > 0 && stride < 1) {
    ::close(fd);
    fail(kExitDataError, "table " + name + ": record length below 1");
  }
  size_t w = static_cast<size_t>(tab.width);
  struct stat st;
  if (w > 0 && ::fstat(fd, &st) == 0 && st.st_size > 0) {
    // Room for the keys the file size promises, within reason: a list
    // beyond a million keys grows as it is read.
    size_t expected = std::min<size_t>(static_cast<size_t>(st.st_size / stride) + 1, size_t{1} << 20);
    tab.keys.reserve(expected * w);
  }
  try {
    if (w > 0) read_keys(fd, *source, stride, tab);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return true;
}

// Each read of a key that delivers at least one byte adds a key (a short
// last key is zero-padded); the first that delivers nothing ends the list.
// When the records are the keys themselves (a key file), the file is read
// whole into the list, which comes to the same.
void RefTables::read_keys(int fd, const std::string& name, long long stride, Table& tab) {
  size_t w = static_cast<size_t>(tab.width);
  std::vector<char>& keys = tab.keys;
  if (stride == static_cast<long long>(w)) {
    // Read straight into the list, in room for what the file size promised,
    // then in further blocks; a short read is the end of the file.
    for (;;) {
      size_t at = keys.size();
      size_t room = std::max(keys.capacity() - at, kBlock);
      keys.resize(at + room);
      size_t got = formstore::read_at(fd, keys.data() + at, room, static_cast<off_t>(at), name);
      keys.resize(at + got);
      if (got < room) break;
    }
    keys.resize((keys.size() + w - 1) / w * w, '\0');
  } else {
    BlockReader reader(fd, name);
    for (long long r = 0;; ++r) {
      size_t at = keys.size();
      keys.resize(at + w);
      size_t got = reader.read_at(r * stride, keys.data() + at, w);
      if (got == 0) {
        keys.resize(at);
        break;
      }
      std::fill(keys.begin() + static_cast<long>(at + got), keys.end(), '\0');
    }
  }
  tab.count = keys.size() / w;
  // Index slots hold an entry number + 1 in 32 bits.
  if (tab.count >= std::numeric_limits<uint32_t>::max()) fail(kExitDataError, "table " + name + ": too many keys");
}

// Keys are compared as terminated strings over at most `cut` characters, so
// two keys are equal exactly when their first min(cut, length) characters
// are. Entries are at most `width` long, so every cut from the width up
// searches alike and shares one searcher.
RefTables::Searcher& RefTables::searcher(Table& tab, size_t cut) {
  cut = std::min(cut, static_cast<size_t>(tab.width));
  for (Searcher& s : tab.searchers) {
    if (s.cut == cut) return s;
  }
  Searcher& s = tab.searchers.emplace_back();
  s.cut = cut;
  return s;
}

// Fills the slots with the first entry of each key (cut to s.cut), at most
// half of them used.
void RefTables::build_index(const Table& tab, Searcher& s) {
  size_t n = tab.count;
  size_t w = static_cast<size_t>(tab.width);
  size_t capacity = 16;
  while (capacity < 2 * n) capacity *= 2;
  s.slots.assign(capacity, 0);
  size_t mask = capacity - 1;
  for (size_t e = 0; e < n; ++e) {
    const char* k = tab.keys.data() + e * w;
    size_t len = std::min(entry_length(k, w), s.cut);
    uint64_t h = hash_key(k, len);
    uint64_t tag = h >> 32;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      uint64_t slot = s.slots[i];
      uint32_t other = static_cast<uint32_t>(slot);
      if (other == 0) {
        s.slots[i] = (tag << 32) | (static_cast<uint64_t>(e) + 1);
        break;
      }
      if ((slot >> 32) != tag) continue;
      size_t o = other - 1;
      const char* ko = tab.keys.data() + o * w;
      if (std::min(entry_length(ko, w), s.cut) == len && std::memcmp(ko, k, len) == 0) break;
    }
  }
}

// First entry whose key, cut to s.cut, equals `key` (already cut), or -1:
// a scan of the key list for the first searches of the table, the index
// afterwards.
long RefTables::search(Table& tab, Searcher& s, std::string_view key) {
  size_t n = tab.count;
  size_t w = static_cast<size_t>(tab.width);
  const char* keys = tab.keys.data();
  size_t len = key.size();
  // Entry k is zero-padded to w bytes and `key` holds no NUL. So, once its
  // first len bytes equal the key, its length cut to s.cut equals len exactly
  // when the key fills the compared length or the entry ends there.
  auto matches = [&](const char* k) {
    return std::memcmp(k, key.data(), len) == 0 && (len == s.cut || len == w || k[len] == '\0');
  };
  if (len > w) return -1;  // no entry is that long
  if (s.slots.empty()) {
    if (tab.searches < kScanSearches) {
      ++tab.searches;
      for (size_t e = 0; e < n; ++e) {
        const char* k = keys + e * w;
        if ((len == 0 || k[0] == key[0]) && matches(k)) return static_cast<long>(e);
      }
      return -1;
    }
    build_index(tab, s);
  }
  uint64_t h = hash_key(key.data(), key.size());
  uint64_t tag = h >> 32;
  size_t mask = s.slots.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    uint64_t slot = s.slots[i];
    uint32_t e = static_cast<uint32_t>(slot);
    if (e == 0) return -1;
    if ((slot >> 32) != tag) continue;
    size_t o = e - 1;
    const char* k = keys + o * w;
    // The record of a found key is usually fetched next: start loading it
    // while the key is compared (a hint only, it never faults).
    if (o < tab.mapped_records) {
      const size_t reclen = static_cast<size_t>(form_.tables[static_cast<size_t>(&tab - tables_.data())].reclen);
      const char* rec = tab.map + o * reclen;
      __builtin_prefetch(rec);
      if (reclen > 64) __builtin_prefetch(rec + 64);
    }
    if (matches(k)) return static_cast<long>(o);
  }
}

// Two rounds over the reference fields of the present lines: the first works
// out the index slot of each key and starts loading it; the second reads
// those slots, loaded meanwhile, and starts loading the key entry and the
// record that each names. Keys are cut as find() cuts them, so the hashes
// are those the searches will compute. Tables still scanning their key list
// (no index yet) are left alone.
void RefTables::prefetch_lines(std::span<const long> ptr, std::span<const std::string> doc) {
  if (form_.nfields <= 0) return;
  const size_t nfields = static_cast<size_t>(form_.nfields);
  const size_t nlines = std::min({static_cast<size_t>(std::max(form_.nlines, 0)), ptr.size(), doc.size() / nfields,
                                  form_.line_fields.size() / nfields});
  pending_.clear();
  for (size_t q = 0; q < nlines; ++q) {
    if (ptr[q] < 0) continue;
    for (size_t j = 0; j < nfields; ++j) {
      const FieldDesc& ref = form_.line_field(static_cast<int>(q), static_cast<int>(j));
      if (!is_reference(ref.type)) continue;
      Table* tab = table(ref_table(ref.type));
      if (tab == nullptr || tab->count == 0) continue;
      const size_t cut = compared_length(ref.len);
      Searcher& s = searcher(*tab, cut);
      if (s.slots.empty()) continue;
      std::string_view key = until_nul(doc[q * nfields + j]);
      key = key.substr(0, std::min(cut, key.size()));
      const uint64_t h = hash_key(key.data(), key.size());
      __builtin_prefetch(&s.slots[h & (s.slots.size() - 1)]);
      pending_.push_back({tab, static_cast<size_t>(&s - tab->searchers.data()), h});
    }
  }
  for (const Pending& p : pending_) {
    const Searcher& s = p.tab->searchers[p.searcher];
    const size_t mask = s.slots.size() - 1;
    const uint64_t tag = p.hash >> 32;
    for (size_t i = p.hash & mask;; i = (i + 1) & mask) {
      const uint64_t slot = s.slots[i];
      const uint32_t e = static_cast<uint32_t>(slot);
      if (e == 0) break;
      if ((slot >> 32) != tag) continue;
      const size_t o = e - 1;
      __builtin_prefetch(p.tab->keys.data() + o * static_cast<size_t>(p.tab->width));
      if (o < p.tab->mapped_records) {
        const size_t reclen = static_cast<size_t>(form_.tables[static_cast<size_t>(p.tab - tables_.data())].reclen);
        __builtin_prefetch(p.tab->map + o * reclen);
        if (reclen > 64) __builtin_prefetch(p.tab->map + o * reclen + 64);
      }
      break;
    }
  }
}

long RefTables::find(int t, std::string_view key, int keylen) {
  Table* tab = table(t);
  if (tab == nullptr || tab->count == 0) return -1;
  size_t cut = compared_length(keylen);
  Searcher& s = searcher(*tab, cut);
  key = until_nul(key);
  key = key.substr(0, std::min(cut, key.size()));
  // The same key searched again (the reference check of a line, then its
  // lookups) has the same answer: the key list never changes.
  if (s.has_last && s.last_key == key) return s.last_entry;
  long e = search(*tab, s, key);
  s.has_last = true;
  s.last_key.assign(key);
  s.last_entry = e;
  return e;
}

// Reads `size` bytes at offset `off` of record `entry` of table `t` into its
// fetch buffer: copied from the mapped table file when the mapping covers
// them, else (and when the copy cannot be trusted) with one positioned read.
// A table file that cannot be opened makes the fetch fail (0), leaving the
// buffer as it was.
int RefTables::fetch(int t, long entry, long long off, long long size) {
  Table& tab = tables_[static_cast<size_t>(t)];
  const std::string& name = form_.table_files[static_cast<size_t>(t)];
  long long pos = static_cast<long long>(entry) * form_.tables[static_cast<size_t>(t)].reclen + off;
  if (pos < 0 || size < 0) return 0;
  if (tab.fd < 0) {
    tab.fd = open_regular(name);
    if (tab.fd < 0) return 0;
  }
  if (!tab.map_tried) {
    tab.map_tried = true;
    static const bool handler = install_sigbus_handler();
    struct stat st;
    if (handler && ::fstat(tab.fd, &st) == 0 && st.st_size > 0 &&
        static_cast<unsigned long long>(st.st_size) <= std::numeric_limits<size_t>::max()) {
      size_t len = static_cast<size_t>(st.st_size);
      void* map = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, tab.fd, 0);
      if (map != MAP_FAILED) {
        tab.map = static_cast<const char*>(map);
        tab.map_len = len;
        const long long reclen = form_.tables[static_cast<size_t>(t)].reclen;
        tab.mapped_records = reclen > 0 ? len / static_cast<size_t>(reclen) : 0;
      }
    }
  }
  size_t n = slot_width(size);
  tab.buffer.resize(n);
  // Bytes past the end of a file cut short read as zeros in its last page:
  // a slice holding a NUL is read again.
  if (tab.map != nullptr && static_cast<unsigned long long>(pos) <= tab.map_len &&
      n <= tab.map_len - static_cast<size_t>(pos) &&
      copy_from_map(tab.buffer.data(), tab.map + pos, n) && std::memchr(tab.buffer.data(), 0, n) == nullptr)
    return 1;
  tab.buffer.resize(read_at(tab.fd, tab.buffer.data(), n, static_cast<off_t>(pos), name));
  return 1;
}

int RefTables::fetch_data(int t, std::string_view key, int keylen) {
  long e = find(t, key, keylen);
  if (e < 0) return 0;
  const RefTable& d = form_.tables[static_cast<size_t>(t)];
  return fetch(t, e, d.dataoff, d.datalen);
}

int RefTables::fetch_slice(int t, std::string_view key, int keylen, int16_t off, int16_t size) {
  long e = find(t, key, keylen);
  if (e < 0) return 0;
  return fetch(t, e, off, size);
}

// Fetches the header lookup fields whose source is reference field `i`
// (whose key is in key_); all of them are blank when `missing` is set or
// their own fetch finds nothing.
void RefTables::lookups_of_header_field(std::span<std::string> head, int i, bool missing) {
  int nhead = static_cast<int>(head.size());
  int keylen = form_.head_fields[static_cast<size_t>(i)].len;
  for (int k = 0; k < nhead; ++k) {
    const FieldDesc& f = form_.head_fields[static_cast<size_t>(k)];
    if (!is_lookup(f.type) || f.src != i) continue;
    int u = lookup_table(f.type);
    bool found = !missing && fetch_slice(u, key_, keylen, f.off, f.size) == 1;
    if (!found) tables_[static_cast<size_t>(u)].buffer.clear();
    set_lookup_value(head[static_cast<size_t>(k)], tables_[static_cast<size_t>(u)].buffer, f.len);
  }
}

void RefTables::header_pass_list(std::span<std::string> head) {
  head = head.first(std::min<size_t>(head.size(), std::min<size_t>(form_.nhead, form_.head_fields.size())));
  for (size_t i = 0; i < head.size(); ++i) {
    const FieldDesc& f = form_.head_fields[i];
    if (!is_reference(f.type)) continue;
    int t = ref_table(f.type);
    key_.assign(until_nul(head[i]));
    bool missing = fetch_data(t, key_, f.len) == 0;
    // The key, at its width, then the data slice at exactly `datalen`.
    size_t width = slot_width(f.len);
    size_t datalen = table(t) ? slot_width(form_.tables[static_cast<size_t>(t)].datalen) : 0;
    datalen = std::min(datalen, kMaxWidth - width);
    std::string& v = head[i];
    v.clear();
    put_padded(v, key_, width);
    put_padded(v, missing ? std::string_view() : std::string_view(tables_[static_cast<size_t>(t)].buffer), datalen);
    lookups_of_header_field(head, static_cast<int>(i), missing);
  }
}

void RefTables::header_pass_update(std::span<std::string> head) {
  head = head.first(std::min<size_t>(head.size(), std::min<size_t>(form_.nhead, form_.head_fields.size())));
  for (size_t i = 0; i < head.size(); ++i) {
    if (!is_reference(form_.head_fields[i].type)) continue;
    key_.assign(until_nul(head[i]));
    lookups_of_header_field(head, static_cast<int>(i), false);
  }
}

void RefTables::line_pass(int q, std::span<std::string> line) {
  if (q < 0 || q >= form_.nlines || form_.nfields <= 0 ||
      form_.line_fields.size() < static_cast<size_t>(form_.nlines) * static_cast<size_t>(form_.nfields))
    return;
  int nfields = std::min<int>(form_.nfields, static_cast<int>(line.size()));
  for (int j = 0; j < nfields; ++j) {
    const FieldDesc& ref = form_.line_field(q, j);
    if (!is_reference(ref.type)) continue;
    // The key is copied: a lookup field of this line may overwrite its slot.
    // (Searches take it up to its first NUL.)
    key_.assign(line[static_cast<size_t>(j)]);
    // Only the presence of the key matters here; its data slice is not used.
    const int t = ref_table(ref.type);
    const long entry = find(t, key_, ref.len);
    const bool missing = entry < 0;
    const int keylen = form_.line_field(0, j).len;
    // A lookup into the same table over the same compared length would
    // search again and find the same entry.
    const bool same_search = !missing && compared_length(keylen) == compared_length(ref.len);
    for (int k = 0; k < nfields; ++k) {
      const FieldDesc& f = form_.line_field(0, k);
      if (!is_lookup(f.type) || f.src != j) continue;
      int u = lookup_table(f.type);
      bool found = !missing && (u == t && same_search ? fetch(u, entry, f.off, f.size) == 1
                                                      : fetch_slice(u, key_, keylen, f.off, f.size) == 1);
      if (!found) tables_[static_cast<size_t>(u)].buffer.clear();
      set_lookup_value(line[static_cast<size_t>(k)], tables_[static_cast<size_t>(u)].buffer, form_.line_field(q, k).len);
    }
  }
}

}  // namespace formstore
