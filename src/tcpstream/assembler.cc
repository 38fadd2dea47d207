/*
 * Turns TCP segments into per-direction byte deliveries. AssembleWithContext finds the connection
 * and lets its Stream accept or refuse the segment. The bytes are then either delivered straight
 * from the packet, when they start at or before the expected sequence, or queued as pages.
 * CheckOverlap reconciles new bytes with the half's sorted page list. SendToConnection turns the
 * chunks gathered in ret_, plus queued pages that follow on, into one ScatterGather callback and
 * then returns those pages to the cache. Queue limits and the flush entry points force deliveries
 * across gaps, reported as skips. All work on a connection runs under its mutex, and ret_, lp_ and
 * lp_ci_ hold the state of the one call in progress.
 */
#include "tcpstream/assembler.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace vtl::reassembly {

namespace {

// The context of a delivery made by a flush: the capture information of the
// first queued bytes (their capture time when they carry none).
class StoredContext : public AssemblerContext {
 public:
  explicit StoredContext(const CaptureInfo& ci) : ci_(ci) {}
  CaptureInfo GetCaptureInfo() const override { return ci_; }

 private:
  CaptureInfo ci_;
};

// Keeps half->first and half->last in step when the page is at either end, and clears the page's
// links so it leaves the list fully detached.
void Unlink(HalfConnection* half, Page* p) {
  if (p->prev != nullptr) {
    p->prev->next = p->next;
  } else {
    half->first = p->next;
  }
  if (p->next != nullptr) {
    p->next->prev = p->prev;
  } else {
    half->last = p->prev;
  }
  p->prev = nullptr;
  p->next = nullptr;
}

// A non-null page pointer marks the chunk as queued, so SendToConnection returns it to the cache.
// Capture information is passed only for pages that carry it.
internal::Chunk PageChunk(Page* p) {
  return internal::Chunk{p->data(), p->len, p->seq, p->start, p->end, p->has_ci ? &p->ci : nullptr,
                         p};
}

}  // namespace

// ScatterGather

ScatterGather::DeliveryInfo ScatterGather::Info() const {
  DeliveryInfo info;
  info.direction = direction_;
  info.skip = skip_;
  // The start flag comes from the first chunk and the end flag from the last, so a delivery that
  // finishes with a FIN page reports end.
  if (!chunks_.empty()) {
    info.start = chunks_.front().start;
    info.end = chunks_.back().end;
  }
  return info;
}

ScatterGather::LengthInfo ScatterGather::Lengths() const {
  LengthInfo l;
  for (const auto& c : chunks_) {
    // Recomputed on every call by summing the chunk lengths.
    l.available += c.len;
  }
  return l;
}

// A request that fits in the first chunk is a view of that chunk with no copy. A longer one is
// copied into the assembler's shared buffer, which the next copying Fetch overwrites. Views last
// only for the delivery callback, since pages go back to the cache afterwards. n is clamped first,
// so Fetch(10) over chunks of 3 and 4 bytes copies all 7.
std::span<const uint8_t> ScatterGather::Fetch(size_t n) {
  n = std::min(n, Lengths().available);
  if (n == 0) {
    return {};
  }
  if (n <= chunks_.front().len) {
    return {chunks_.front().data, n};
  }
  std::vector<uint8_t>& buf = *fetch_buf_;
  buf.clear();
  for (const auto& c : chunks_) {
    size_t take = std::min(c.len, n - buf.size());
    buf.insert(buf.end(), c.data, c.data + take);
    if (buf.size() == n) {
      break;
    }
  }
  return {buf.data(), buf.size()};
}

// Subtracts chunk lengths until the offset falls inside a chunk, and returns that chunk's info
// only if it has any. Negative offsets, offsets past the end and bytes on continuation pages give
// nullopt. For example, with chunks of 2 and 1900 bytes, offset 5 is byte 3 of the second chunk.
std::optional<CaptureInfo> ScatterGather::CaptureInfoAt(int64_t offset) const {
  if (offset < 0) {
    return std::nullopt;
  }
  for (const auto& c : chunks_) {
    if (static_cast<uint64_t>(offset) < c.len) {
      if (c.ci == nullptr) {
        return std::nullopt;
      }
      return *c.ci;
    }
    offset -= static_cast<int64_t>(c.len);
  }
  return std::nullopt;
}

// Assembler

Assembler::Assembler(StreamPool* pool, AssemblerOptions options) : options_(options), pool_(pool) {
  // Room for 16 chunks up front spares allocations in typical deliveries.
  ret_.reserve(16);
  // Counts this assembler as a user of the pool under the pool's mutex; the destructor undoes it.
  std::unique_lock lock(pool_->mu_);
  ++pool_->users_;
}

Assembler::~Assembler() {
  std::unique_lock lock(pool_->mu_);
  --pool_->users_;
}

void Assembler::AssembleWithContext(const NetworkFlow& net, const TcpSegment& tcp,
                                    const AssemblerContext& ac) {
  // ret_ must start empty, because SendToConnection delivers everything in it.
  ret_.clear();
  const ConnectionKey key{net, TransportFlow{tcp.src_port, tcp.dst_port}};
  // Live chunks point at lp_ci_, so it must hold this segment's info for the rest of the call.
  lp_ci_ = ac.GetCaptureInfo();
  const int64_t now = lp_ci_.timestamp_ns;

  HalfConnection* half = nullptr;
  HalfConnection* other = nullptr;
  // Without a connection the segment is dropped.
  Connection* conn = pool_->GetConnection(key, tcp, ac, now, &half, &other);
  if (conn == nullptr) {
    return;
  }
  std::lock_guard lock(conn->mu);
  // max keeps last_seen_ns from moving back when capture times arrive out of order.
  half->last_seen_ns = std::max(half->last_seen_ns, now);

  // start_ begins true only for a SYN on a half with no sequence yet. Accept may set it to start a
  // half without a SYN, or return false to ignore the segment entirely. That includes its flags,
  // so a refused RST closes nothing.
  start_ = half->next_seq == kInvalidSequence && tcp.syn;
  if (!half->stream->Accept(tcp, lp_ci_, half->dir, half->next_seq, &start_, ac)) {
    return;
  }
  if (tcp.rst) {
    // An accepted reset ends the whole connection; queued bytes are dropped.
    if (!conn->c2s.closed) {
      CloseHalf(conn, &conn->c2s);
    }
    if (!conn->s2c.closed) {
      CloseHalf(conn, &conn->s2c);
    }
    return;
  }
  if (half->closed) {
    return;
  }

  // A SYN fixes the stream start one past its sequence, and a forced start takes the segment's own
  // sequence; with neither, the bytes wait in the queue. Once the start is known, a segment at or
  // before next_seq is delivered and one ahead is queued. For example, with next_seq 4, a segment
  // at 6 is queued, while one at 2 is delivered from sequence 4 on.
  Sequence seq = tcp.seq;
  bool queue = true;
  if (half->next_seq == kInvalidSequence) {
    if (tcp.syn) {
      seq = Add(seq, 1);
      half->next_seq = seq;
      queue = false;
    } else if (start_) {
      half->next_seq = seq;
      queue = false;
    }
  } else if (Difference(half->next_seq, seq) <= 0) {
    queue = false;
  }

  // lp_ points into the caller's payload; its bytes are copied only if they get queued.
  lp_ = LivePacket{tcp.payload.data(), tcp.payload.size(), seq, tcp.syn, tcp.fin};
  if (queue) {
    QueueBytes(half, now);
  } else {
    DeliverBytes(half);
  }
  if (ret_.empty()) {
    return;
  }
  // The front chunk is the live packet unless QueueBytes forced out a queued page instead.
  const bool live = ret_.front().page == nullptr;
  const Sequence next = SendToConnection(conn, half, ac);
  if (next != kInvalidSequence) {
    half->next_seq = next;
    // The FIN takes one sequence number, but only once it has been delivered:
    // a FIN still queued behind a forced delivery must not shift the stream.
    if (tcp.fin && live) {
      half->next_seq = Add(next, 1);
    }
  }
  // Only queueing adds pages, so only that path can push the queue past a limit.
  if (queue) {
    EnforceLimits(conn, half, ac);
  }
}

void Assembler::EnforceLimits(Connection* conn, HalfConnection* half, const AssemblerContext& ac) {
  // One forced delivery frees at least one page, but a segment may have
  // queued several: keep giving up on gaps until the queue is within the
  // bounds again, so the limits really bound memory.
  auto over = [&] {
    return (options_.max_buffered_pages_per_connection > 0 &&
            half->pages > options_.max_buffered_pages_per_connection) ||
           (options_.max_buffered_pages_total > 0 &&
            pc_.used() > options_.max_buffered_pages_total);
  };
  // This loop tests with > while QueueBytes pops at >=. For example, with limit 3 and 2 pages
  // queued, a 3-page segment makes 5: QueueBytes forces one page out, leaving 4, and the loop
  // forces one more, leaving 3. The loop also stops once a delivered FIN closes the half.
  while (!half->closed && half->first != nullptr && over()) {
    ret_.clear();
    PopFirstToRet(half);
    const Sequence next = SendToConnection(conn, half, ac);
    if (next != kInvalidSequence) {
      half->next_seq = next;
    }
  }
}

// The new bytes are linked in first, so the limit check counts their pages too.
void Assembler::QueueBytes(HalfConnection* half, int64_t now_ns) {
  CheckOverlap(half, true, now_ns);
  const bool dir_full = options_.max_buffered_pages_per_connection > 0 &&
                        half->pages >= options_.max_buffered_pages_per_connection;
  const bool all_full =
      options_.max_buffered_pages_total > 0 && pc_.used() >= options_.max_buffered_pages_total;
  // For example, with per-direction limit 3, next_seq 1 and pages at 3 and 6 queued, a segment at
  // 9 makes 3 pages. The page at 3 then goes out with skip 2.
  if (dir_full || all_full) {
    // Give up on the missing bytes before the first queued page.
    PopFirstToRet(half);
  }
}

// Callers reach this only when the segment starts at or before next_seq. seen is how far next_seq
// lies past the segment start: with next_seq 4 and 'abcdef' at 1, seen is 3 and 'def' at 4
// remains. A wholly seen segment keeps len 0, but its SYN or FIN flag still makes a chunk.
void Assembler::DeliverBytes(HalfConnection* half) {
  if (half->next_seq != kInvalidSequence && half->next_seq != lp_.seq) {
    // Drop what was already delivered.
    const int64_t seen = Difference(lp_.seq, half->next_seq);
    if (seen > 0) {
      const size_t cut = std::min(static_cast<size_t>(seen), lp_.len);
      lp_.data += cut;
      lp_.len -= cut;
    }
    lp_.seq = half->next_seq;
  }
  // In-order bytes also cut or drop queued pages they overlap, so the same sequence numbers are
  // not delivered twice.
  CheckOverlap(half, false, 0);
  if (lp_.len > 0 || lp_.start || lp_.end) {
    ret_.push_back(
        internal::Chunk{lp_.data, lp_.len, lp_.seq, lp_.start, lp_.end, &lp_ci_, nullptr});
  }
}

// Walks the pages from the highest sequence down. It relies on the list being sorted and
// non-overlapping, which lets it stop at the first page ending at or before the new bytes.
// Difference(a, b) is the signed distance b - a across the wrap, so every comparison works near
// zero too.
void Assembler::CheckOverlap(HalfConnection* half, bool queue, int64_t now_ns) {
  const Sequence start = lp_.seq;
  const Sequence end = Add(start, static_cast<int64_t>(lp_.len));
  Page* cur = half->last;
  while (cur != nullptr) {
    const Sequence cur_end = cur->End();
    if (Difference(end, cur->seq) > 0) {
      // cur lies after the new bytes.
      cur = cur->prev;
      continue;
    }
    if (Difference(start, cur_end) <= 0) {
      // cur ends before the new bytes: so do all pages before it.
      break;
    }
    if (Difference(cur_end, end) >= 0 && Difference(start, cur->seq) >= 0) {
      // The new bytes cover cur: drop it.
      half->stats.overlap_bytes += cur->len;
      if (cur->has_ci) {
        ++half->stats.overlap_segments;
      }
      Page* prev = cur->prev;
      Unlink(half, cur);
      pc_.Replace(cur);
      --half->pages;
      cur = prev;
      continue;
    }
    if (Difference(cur_end, end) > 0 && Difference(start, cur_end) > 0) {
      // cur starts before the new bytes and ends inside them: cut its tail.
      const int64_t keep = Difference(cur->seq, start);
      // For example, a 4-byte page at 5 with new bytes from 7 keeps 2 bytes, and the new bytes are
      // then linked after it.
      if (keep >= 0 && keep < cur->len) {
        cur->len = static_cast<uint16_t>(keep);
      }
      break;
    }
    if (Difference(start, cur->seq) > 0 && Difference(cur->seq, end) > 0) {
      // cur starts inside the new bytes and ends after them: cut its head.
      const int64_t cut = Difference(cur->seq, end);
      if (cut > 0 && cut < cur->len) {
        cur->off = static_cast<uint16_t>(cur->off + cut);
        cur->len = static_cast<uint16_t>(cur->len - cut);
        cur->seq = end;
      }
      cur = cur->prev;
      continue;
    }
    if (Difference(end, cur_end) >= 0 && Difference(cur->seq, start) >= 0) {
      // cur covers the new bytes: the newer copy wins.
      const int64_t at = Difference(cur->seq, start);
      // The live bytes are absorbed into the page, so with len set to 0 they are neither queued
      // nor delivered separately.
      if (at >= 0 && static_cast<size_t>(at) + lp_.len <= cur->len && lp_.len > 0) {
        std::memcpy(cur->buf + cur->off + at, lp_.data, lp_.len);
      }
      lp_.len = 0;
      cur = cur->prev;
      continue;
    }
    cur = cur->prev;
  }

  // An empty remainder queues nothing. This covers a bare flag and bytes absorbed by a covering
  // page, so a bare FIN ahead of next_seq is not kept.
  if (!queue || lp_.len == 0) {
    return;
  }
  // Link the remaining bytes in as pages right after cur.
  Page* next = cur != nullptr ? cur->next : half->first;
  Page* first = nullptr;
  Page* last = nullptr;
  int count = 0;
  size_t pos = 0;
  Sequence seq = start;
  while (pos < lp_.len) {
    // A segment longer than kPageSize takes several pages, and all of them count toward
    // half->pages and the limits.
    Page* p = pc_.Next(now_ns);
    const size_t n = std::min(kPageSize, lp_.len - pos);
    std::memcpy(p->buf, lp_.data + pos, n);
    p->len = static_cast<uint16_t>(n);
    p->seq = seq;
    seq = Add(seq, static_cast<int64_t>(n));
    pos += n;
    // Only the first page keeps capture info and so counts as a segment in overlap stats; only the
    // last carries the FIN mark.
    if (first == nullptr) {
      first = p;
      p->has_ci = true;
      p->ci = lp_ci_;
    } else {
      last->next = p;
      p->prev = last;
    }
    last = p;
    ++count;
  }
  last->end = lp_.end;
  half->stats.queued_bytes += static_cast<int64_t>(lp_.len);
  ++half->stats.queued_segments;
  half->pages += count;

  // cur is the last page ending at or before the new bytes, or null when none does. Splicing the
  // run between cur and its old successor therefore keeps the list sorted.
  first->prev = cur;
  last->next = next;
  if (cur != nullptr) {
    cur->next = first;
  } else {
    half->first = first;
  }
  if (next != nullptr) {
    next->prev = last;
  } else {
    half->last = last;
  }
}

// The popped page still counts in half->pages until SendToConnection returns it to the cache.
void Assembler::PopFirstToRet(HalfConnection* half) {
  Page* p = half->first;
  if (p == nullptr) {
    return;
  }
  Unlink(half, p);
  ret_.push_back(PageChunk(p));
}

Sequence Assembler::SendToConnection(Connection* conn, HalfConnection* half,
                                     const AssemblerContext& ac) {
  const Sequence first_seq = ret_.front().seq;
  // skip is -1 when the half never learned a start. Otherwise it is the gap from next_seq to the
  // first delivered byte: next_seq 0xFFFFFFF0 and a first byte at 0x10 give 32 across the wrap.
  const int64_t skip =
      half->next_seq == kInvalidSequence ? -1 : Difference(half->next_seq, first_seq);
  Sequence end = Add(first_seq, static_cast<int64_t>(ret_.front().len));
  // Queued pages that follow on go out in the same delivery; nothing goes
  // out past a FIN.
  bool fin = ret_.front().end;
  // Only a page starting exactly at end joins, so any gap ends the delivery.
  while (!fin && half->first != nullptr && half->first->seq == end) {
    fin = half->first->end;
    end = half->first->End();
    PopFirstToRet(half);
  }

  // sg_ views ret_ only for the callback. The stats gathered since the last delivery go out with
  // it and restart from zero.
  sg_.chunks_ = std::span<const internal::Chunk>(ret_.data(), ret_.size());
  sg_.direction_ = half->dir;
  sg_.skip_ = skip;
  sg_.stats_ = half->stats;
  sg_.fetch_buf_ = &fetch_buf_;
  half->stats = StreamStats{};
  half->stream->ReassembledSG(sg_, ac);
  sg_.chunks_ = {};

  // Nothing is kept: every page of the delivery goes back to the cache.
  const bool end_mark = ret_.back().end;
  // end_mark is read before ret_ is cleared. A delivered FIN closes the half, which drops whatever
  // is still queued behind it.
  for (const auto& c : ret_) {
    if (c.page != nullptr) {
      pc_.Replace(c.page);
      --half->pages;
    }
  }
  ret_.clear();
  if (end_mark) {
    CloseHalf(conn, half);
  }
  // end is returned even after a close; callers store it in next_seq.
  return end;
}

// Forces one delivery across the gap before the first queued page. The context is that page's
// capture info or, when it has none, its seen time. With an empty queue it closes the half
// instead, which is what ends FlushAll's loop.
void Assembler::SkipFlush(Connection* conn, HalfConnection* half) {
  Page* p = half->first;
  if (p == nullptr) {
    CloseHalf(conn, half);
    return;
  }
  CaptureInfo ci = p->ci;
  if (!p->has_ci) {
    ci = CaptureInfo{};
    ci.timestamp_ns = p->seen_ns;
  }
  const StoredContext ctx(ci);
  ret_.clear();
  PopFirstToRet(half);
  const Sequence next = SendToConnection(conn, half, ctx);
  if (next != kInvalidSequence) {
    half->next_seq = next;
  }
}

// Returns every queued page. ReassemblyComplete is asked only once both halves are closed, which
// happens on the second CloseHalf of a connection. The connection leaves the pool when that call
// returns true.
void Assembler::CloseHalf(Connection* conn, HalfConnection* half) {
  half->closed = true;
  for (Page* p = half->first; p != nullptr;) {
    Page* next = p->next;
    pc_.Replace(p);
    --half->pages;
    p = next;
  }
  half->first = nullptr;
  half->last = nullptr;
  if (conn->c2s.closed && conn->s2c.closed && half->stream->ReassemblyComplete()) {
    pool_->Remove(conn);
  }
}

// Each SkipFlush removes at least the first page, so the loop ends. It stops at the first page
// seen at or after t_ns, even if later pages were seen earlier. For example, a page seen at 10
// goes out on a flush at 11 but not at 10. *closed is set only when this call closed the half.
bool Assembler::FlushClose(Connection* conn, HalfConnection* half, int64_t t_ns, int64_t tc_ns,
                           bool* closed) {
  bool flushed = false;
  if (half->closed) {
    return false;
  }
  while (half->first != nullptr && half->first->seen_ns < t_ns) {
    flushed = true;
    SkipFlush(conn, half);
    if (half->closed) {
      *closed = true;
      return flushed;
    }
  }
  // Idle closing uses the whole connection's last-seen time, not just this half's.
  if (half->first == nullptr && conn->LastSeen() < tc_ns) {
    CloseHalf(conn, half);
    *closed = true;
  }
  return flushed;
}

// snapshot_ is refilled from the pool and reused. Both halves are visited s2c first, and removal
// happens outside the connection's lock.
FlushResult Assembler::FlushWithOptions(int64_t t_ns, int64_t tc_ns) {
  FlushResult result;
  pool_->Connections(&snapshot_);
  for (Connection* conn : snapshot_) {
    bool remove = false;
    {
      std::lock_guard lock(conn->mu);
      for (HalfConnection* half : {&conn->s2c, &conn->c2s}) {
        bool closed = false;
        if (FlushClose(conn, half, t_ns, tc_ns, &closed)) {
          ++result.flushed;
        }
        if (closed) {
          ++result.closed;
        }
      }
      // Removal also needs both halves to have been idle since before tc_ns.
      remove = conn->s2c.closed && conn->c2s.closed && conn->s2c.last_seen_ns < tc_ns &&
               conn->c2s.last_seen_ns < tc_ns;
    }
    if (remove) {
      pool_->Remove(conn);
    }
  }
  return result;
}

// Each SkipFlush either delivers queued pages or closes the half, so each inner loop ends with the
// half closed.
int Assembler::FlushAll() {
  pool_->Connections(&snapshot_);
  for (Connection* conn : snapshot_) {
    std::lock_guard lock(conn->mu);
    for (HalfConnection* half : {&conn->s2c, &conn->c2s}) {
      while (!half->closed) {
        SkipFlush(conn, half);
      }
    }
  }
  return static_cast<int>(snapshot_.size());
}

}  // namespace vtl::reassembly
