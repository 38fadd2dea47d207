/*
 * Hands out pages from a free list linked through next, refilling it with a block of 256 pages
 * whenever it runs empty. Next resets every header field but leaves buf as it is. Replace pushes a
 * page back onto the list.
 */
#include "tcpstream/page_cache.h"

namespace vtl::reassembly {

Page* PageCache::Next(int64_t seen_ns) {
  if (free_ == nullptr) {
    auto block = std::make_unique_for_overwrite<Page[]>(kBlockPages);
    for (size_t i = 0; i < kBlockPages; ++i) {
      block[i].next = free_;
      free_ = &block[i];
    }
    blocks_.push_back(std::move(block));
    allocated_ += kBlockPages;
  }
  Page* p = free_;
  free_ = p->next;
  p->prev = nullptr;
  p->next = nullptr;
  p->seq = 0;
  p->off = 0;
  p->len = 0;
  p->has_ci = false;
  p->start = false;
  p->end = false;
  p->seen_ns = seen_ns;
  p->ci = CaptureInfo{};
  ++used_;
  return p;
}

void PageCache::Replace(Page* p) {
  p->prev = nullptr;
  p->next = free_;
  free_ = p;
  --used_;
}

}  // namespace vtl::reassembly
