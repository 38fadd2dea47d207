#include "hpack.h"

#include "common.h"

namespace vtl_http {

namespace {

// The static table (RFC 7541 Appendix A), index 1 first.
const HeaderField kStatic[] = {
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
};
constexpr size_t kStaticCount = sizeof(kStatic) / sizeof(kStatic[0]);

// Code lengths of the Huffman code, symbols 0..255 and EOS (256). The code
// is canonical: codes of one length follow in symbol order, so the lengths
// alone define it.
const uint8_t kCodeLength[257] = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,  // 0
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,  // 16
    6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,   // 32
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10,  // 48
    13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,   // 64
    7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,   // 80
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,   // 96
    6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28,  // 112
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,  // 128
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,  // 144
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,  // 160
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,  // 176
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,  // 192
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,  // 208
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,  // 224
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,  // 240
    30,                                                              // EOS
};

struct HuffmanTable {
  uint32_t first[32] = {};   // the first code of each length
  uint16_t count[32] = {};   // codes of each length
  uint16_t offset[32] = {};  // where each length starts in symbols
  uint16_t symbols[257] = {};
  // By the next 8 bits of input: the symbol whose code (of at most 8 bits)
  // begins them and that code's length, 0 when no code that short does.
  uint8_t fast_symbol[256] = {};
  uint8_t fast_length[256] = {};

  HuffmanTable() {
    for (uint8_t len : kCodeLength) ++count[len];
    uint16_t at = 0;
    for (int len = 1; len < 32; ++len) {
      offset[len] = at;
      at = static_cast<uint16_t>(at + count[len]);
    }
    uint16_t fill[32];
    for (int len = 0; len < 32; ++len) fill[len] = offset[len];
    for (uint16_t s = 0; s < 257; ++s) symbols[fill[kCodeLength[s]]++] = s;
    uint32_t code = 0;
    for (int len = 1; len < 32; ++len) {
      code = (code + count[len - 1]) << 1;
      first[len] = code;
    }
    for (int len = 1; len <= 8; ++len) {
      for (uint32_t k = 0; k < count[len]; ++k) {
        uint32_t prefix = (first[len] + k) << (8 - len);
        for (uint32_t rest = 0; rest < (1u << (8 - len)); ++rest) {
          fast_symbol[prefix | rest] = static_cast<uint8_t>(symbols[offset[len] + k]);
          fast_length[prefix | rest] = static_cast<uint8_t>(len);
        }
      }
    }
  }
};

const HuffmanTable& Table() {
  static const HuffmanTable table;
  return table;
}

// An integer with an n-bit prefix (RFC 7541 5.1), at most 2^28.
bool ReadInt(const uint8_t*& p, const uint8_t* end, int n, uint64_t* v) {
  if (p == end) return false;
  uint64_t mask = (1u << n) - 1;
  *v = *p++ & mask;
  if (*v < mask) return true;
  for (int shift = 0; shift <= 21; shift += 7) {
    if (p == end) return false;
    uint8_t b = *p++;
    *v += uint64_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

bool ReadString(const uint8_t*& p, const uint8_t* end, std::string* out) {
  if (p == end) return false;
  bool huffman = *p & 0x80;
  uint64_t len = 0;
  if (!ReadInt(p, end, 7, &len)) return false;
  if (len > static_cast<uint64_t>(end - p)) return false;
  out->clear();
  bool ok = huffman
                ? HuffmanDecode(p, static_cast<size_t>(len), out)
                : (out->assign(reinterpret_cast<const char*>(p), static_cast<size_t>(len)), true);
  p += len;
  return ok;
}

size_t EntrySize(const HeaderField& f) { return f.first.size() + f.second.size() + 32; }

}  // namespace

bool HuffmanDecode(const uint8_t* p, size_t n, std::string* out) {
  const HuffmanTable& t = Table();
  uint64_t bits = 0;  // its low `have` bits are the input not yet decoded
  int have = 0;
  size_t i = 0;
  while (true) {
    while (have <= 56 && i < n) {
      bits = bits << 8 | p[i++];
      have += 8;
    }
    if (have >= 8) {
      // Codes of up to 8 bits (most characters of header texts) at once.
      uint32_t next = static_cast<uint32_t>(bits >> (have - 8)) & 0xFF;
      if (t.fast_length[next]) {
        out->push_back(static_cast<char>(t.fast_symbol[next]));
        have -= t.fast_length[next];
        continue;
      }
    }
    // Longer codes bit by bit. Fewer than 30 bits left means the input
    // has run out: what is left must be padding, the most significant
    // bits of EOS (all ones) under a byte.
    uint32_t code = 0;
    int len = 0;
    while (true) {
      if (len == have) return len <= 7 && code == (1u << len) - 1;
      code = (code << 1) | (static_cast<uint32_t>(bits >> (have - 1 - len)) & 1u);
      ++len;
      if (code - t.first[len] < t.count[len]) {
        uint16_t sym = t.symbols[t.offset[len] + (code - t.first[len])];
        if (sym == 256) return false;
        out->push_back(static_cast<char>(sym));
        have -= len;
        break;
      }
      if (len >= 30) return false;
    }
  }
}

bool Hpack::Lookup(uint64_t index, const HeaderField** field) const {
  if (index == 0) return false;
  if (index <= kStaticCount) {
    *field = &kStatic[index - 1];
    return true;
  }
  index -= kStaticCount + 1;
  if (index >= dynamic_.size()) return false;
  *field = &dynamic_[static_cast<size_t>(index)];
  return true;
}

Hpack::~Hpack() { Unhold(size_); }

void Hpack::Evict() {
  while (size_ > max_size_ && !dynamic_.empty()) {
    size_t n = EntrySize(dynamic_.back());
    size_ -= n;
    Unhold(n);
    dynamic_.pop_back();
  }
}

bool Hpack::Insert(HeaderField field) {
  size_t size = EntrySize(field);
  if (size > max_size_) {
    // An entry larger than the table empties it (RFC 7541 4.4).
    Unhold(size_);
    dynamic_.clear();
    size_ = 0;
    return true;
  }
  if (!Hold(size)) {
    over_budget_ = true;
    return false;
  }
  size_ += size;
  dynamic_.push_front(std::move(field));
  Evict();
  return true;
}

bool Hpack::Decode(const uint8_t* p, size_t n, std::vector<HeaderField>* fields, bool* cut) {
  const uint8_t* end = p + n;
  size_t taken = 0;
  bool any_field = false;
  auto add = [&](const std::string& name, const std::string& value) {
    any_field = true;
    size_t size = name.size() + value.size();
    if (taken + size > kMaxBlockFields) {
      *cut = true;
      return;
    }
    taken += size;
    fields->emplace_back(name, value);
  };
  while (p < end) {
    uint8_t b = *p;
    if (b & 0x80) {  // indexed field
      uint64_t index = 0;
      const HeaderField* f = nullptr;
      if (!ReadInt(p, end, 7, &index) || !Lookup(index, &f)) return false;
      add(f->first, f->second);
    } else if ((b & 0xE0) == 0x20) {  // dynamic table size update
      // Only before the first field of a block.
      uint64_t size = 0;
      if (any_field || !ReadInt(p, end, 5, &size) || size > kMaxTableSize) return false;
      max_size_ = static_cast<size_t>(size);
      Evict();
    } else {
      // Literal: with incremental indexing (01), without (0000) or never
      // indexed (0001); a zero index carries the name as a string.
      bool indexing = (b & 0xC0) == 0x40;
      uint64_t index = 0;
      if (!ReadInt(p, end, indexing ? 6 : 4, &index)) return false;
      HeaderField f;
      if (index) {
        const HeaderField* named = nullptr;
        if (!Lookup(index, &named)) return false;
        f.first = named->first;
      } else if (!ReadString(p, end, &f.first)) {
        return false;
      }
      if (!ReadString(p, end, &f.second)) return false;
      add(f.first, f.second);
      if (indexing && !Insert(std::move(f))) return false;
    }
  }
  return true;
}

}  // namespace vtl_http
