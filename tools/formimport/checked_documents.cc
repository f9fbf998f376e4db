#include "tools/formimport/checked_documents.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace formstore {

namespace {

// A block is 2 MiB, aligned to 2 MiB and advised to the kernel as one huge
// page where it offers them: first touches of fresh memory cost about 10 µs
// a page on this kind of machine, and 30 MB of kept documents in 4 KiB
// pages cost some 7,500 of them.
constexpr size_t kBlockSize = size_t{2} << 20;

template <typename T>
T read_as(const char* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

}  // namespace

struct CheckedDocuments::Block {
  explicit Block(size_t n) : size(n) {
    bytes = static_cast<char*>(std::aligned_alloc(kBlockSize, (n + kBlockSize - 1) / kBlockSize * kBlockSize));
    if (!bytes) throw std::bad_alloc();
    madvise(bytes, size, MADV_HUGEPAGE);  // advice only: its failure changes nothing
  }
  ~Block() { std::free(bytes); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  char* bytes;
  size_t size;
  size_t used = 0;  // the documents' bytes, from the start
};

CheckedDocuments::CheckedDocuments(const Form& form, size_t budget)
    : nhead_(form.nhead), nfields_(form.nfields), budget_(budget) {}

CheckedDocuments::~CheckedDocuments() = default;

bool CheckedDocuments::room(size_t n) {
  if (!blocks_.empty() && blocks_.back()->size - blocks_.back()->used >= n) return true;
  const size_t size = std::max(n, kBlockSize);
  if (allocated_ + size > budget_) return false;
  blocks_.push_back(std::make_unique<Block>(size));
  allocated_ += size;
  return true;
}

void CheckedDocuments::put(const void* bytes, size_t n) {
  Block& block = *blocks_.back();
  std::memcpy(block.bytes + block.used, bytes, n);
  block.used += n;
}

bool CheckedDocuments::keep(const NewValues& values, long source_line, std::string_view left_out) {
  if (full_) return false;
  size_t size = 8 + 4 + 4 + left_out.size();
  uint32_t given = 0;
  for (const std::string& v : values.head)
    if (!v.empty()) size += 8 + v.size(), ++given;
  for (const std::string& v : values.doc)
    if (!v.empty()) size += 8 + v.size(), ++given;
  if (!room(size)) {
    full_ = true;
    return false;
  }
  const int64_t line = source_line;
  const uint32_t words = static_cast<uint32_t>(left_out.size());
  put(&line, 8);
  put(&given, 4);
  put(&words, 4);
  put(left_out.data(), left_out.size());
  auto put_value = [&](uint32_t slot, const std::string& v) {
    if (v.empty()) return;
    const uint32_t n = static_cast<uint32_t>(v.size());
    put(&slot, 4);
    put(&n, 4);
    put(v.data(), v.size());
  };
  for (size_t i = 0; i < values.head.size(); ++i) put_value(static_cast<uint32_t>(i), values.head[i]);
  for (size_t k = 0; k < values.doc.size(); ++k) put_value(static_cast<uint32_t>(values.head.size() + k), values.doc[k]);
  ++count_;
  return true;
}

bool CheckedDocuments::Reader::next(NewValues& values, long& source_line, std::string& left_out) {
  if (read_ == documents_.count_) return false;
  const size_t nhead = static_cast<size_t>(documents_.nhead_);
  auto slot = [&](uint32_t s) -> std::string& { return s < nhead ? values.head[s] : values.doc[s - nhead]; };
  if (read_ == 0) {  // whatever `values` held before
    for (std::string& v : values.head) v.clear();
    for (std::string& v : values.doc) v.clear();
  }
  for (unsigned s : filled_) slot(s).clear();
  filled_.clear();
  const Block* block = documents_.blocks_[block_].get();
  if (at_ == block->used) {  // the next document is in the next block
    block = documents_.blocks_[++block_].get();
    at_ = 0;
  }
  const char* p = block->bytes + at_;
  source_line = static_cast<long>(read_as<int64_t>(p));
  const uint32_t given = read_as<uint32_t>(p + 8), words = read_as<uint32_t>(p + 12);
  p += 16;
  left_out.assign(p, words);
  p += words;
  for (uint32_t k = 0; k < given; ++k) {
    const uint32_t s = read_as<uint32_t>(p), n = read_as<uint32_t>(p + 4);
    slot(s).assign(p + 8, n);
    filled_.push_back(s);
    p += 8 + n;
  }
  at_ = static_cast<size_t>(p - block->bytes);
  ++read_;
  return true;
}

}  // namespace formstore
