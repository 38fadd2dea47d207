// Fixed-size pages for out-of-order bytes, and the per-assembler cache that
// hands them out and takes them back. Pages are allocated in blocks and
// recycled, never freed while the cache lives, so queuing costs no allocation
// once the cache has grown to the working set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tcpstream/seq.h"
#include "tcpstream/stream.h"

namespace vtl::reassembly {

inline constexpr size_t kPageSize = 1900;

struct Page {
  Page* prev = nullptr;
  Page* next = nullptr;
  Sequence seq = 0;  // sequence number of the first valid byte
  uint16_t off = 0;  // valid bytes are buf[off, off + len)
  uint16_t len = 0;
  bool has_ci = false;  // set on the first page of a segment only
  bool start = false;
  bool end = false;  // the last page of a segment that carried FIN
  int64_t seen_ns = 0;
  CaptureInfo ci;
  uint8_t buf[kPageSize];

  const uint8_t* data() const { return buf + off; }
  Sequence End() const { return Add(seq, len); }
};

class PageCache {
 public:
  PageCache() = default;
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  // An empty page (no bytes, no marks) seen at `seen_ns`.
  Page* Next(int64_t seen_ns);
  void Replace(Page* p);
  // Pages handed out and not yet returned. Signed: assemblers sharing a pool
  // return each other's pages, which moves pages between their caches.
  int64_t used() const { return used_; }
  // Pages allocated in all (handed out or free).
  size_t allocated() const { return allocated_; }

 private:
  static constexpr size_t kBlockPages = 256;
  std::vector<std::unique_ptr<Page[]>> blocks_;
  Page* free_ = nullptr;  // linked through next
  int64_t used_ = 0;
  size_t allocated_ = 0;
};

}  // namespace vtl::reassembly
