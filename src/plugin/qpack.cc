// QPACK (RFC 9204) field sections that use only the static table, re-encoded
// as HPACK (RFC 7541) blocks with nghttp2's deflater. Huffman-coded strings
// are decoded by nghttp2's inflater, fed a one-field HPACK block that carries
// the string unchanged (both formats share RFC 7541's Huffman code).
#include <nghttp2/nghttp2.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugin/compression.h"

namespace vtl::plugin {

namespace {

// Both views refer to string literals, so the entries live for the whole program and copying them
// into std::string is the only allocation made per field.
struct StaticEntry {
  std::string_view name, value;
};

// RFC 9204 Appendix A.
constexpr std::array<StaticEntry, 99> kStaticTable = {{
    {":authority", ""},
    {":path", "/"},
    {"age", "0"},
    {"content-disposition", ""},
    {"content-length", "0"},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"referer", ""},
    {"set-cookie", ""},
    {":method", "CONNECT"},
    {":method", "DELETE"},
    {":method", "GET"},
    {":method", "HEAD"},
    {":method", "OPTIONS"},
    {":method", "POST"},
    {":method", "PUT"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "103"},
    {":status", "200"},
    {":status", "304"},
    {":status", "404"},
    {":status", "503"},
    {"accept", "*/*"},
    {"accept", "application/dns-message"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"},
    {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"},
    {"cache-control", "max-age=604800"},
    {"cache-control", "no-cache"},
    {"cache-control", "no-store"},
    {"cache-control", "public, max-age=31536000"},
    {"content-encoding", "br"},
    {"content-encoding", "gzip"},
    {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"},
    {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"},
    {"content-type", "image/gif"},
    {"content-type", "image/jpeg"},
    {"content-type", "image/png"},
    {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"},
    {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"},
    {"vary", "origin"},
    {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"},
    {":status", "100"},
    {":status", "204"},
    {":status", "206"},
    {":status", "302"},
    {":status", "400"},
    {":status", "403"},
    {":status", "421"},
    {":status", "425"},
    {":status", "500"},
    {"accept-language", ""},
    {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"},
    {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"},
    {"access-control-allow-methods", "post"},
    {"access-control-allow-methods", "options"},
    {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"},
    {"access-control-request-method", "get"},
    {"access-control-request-method", "post"},
    {"alt-svc", "clear"},
    {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    {"early-data", "1"},
    {"expect-ct", ""},
    {"forwarded", ""},
    {"if-range", ""},
    {"origin", ""},
    {"purpose", "prefetch"},
    {"server", ""},
    {"timing-allow-origin", "*"},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", ""},
    {"x-forwarded-for", ""},
    {"x-frame-options", "deny"},
    {"x-frame-options", "sameorigin"},
}};

// A forward-only cursor over one encoded field section. pos_ only grows, and in_ is a view, so the
// caller's buffer must outlive the Reader.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool done() const { return pos_ >= in_.size(); }
  // Precondition: !done(). The caller checks this in its loop before peeking.
  uint8_t peek() const { return in_[pos_]; }

  // An RFC 7541 integer with an n-bit prefix.
  Result<uint64_t> Int(int n) {
    // The byte holding the prefix also holds the flag bits above it. Int masks them off, so
    // callers read those flags before calling it.
    if (done()) return Err("unexpected end of header block");
    // With n = 6, max is 63. A prefix holding 63 means continuation bytes follow, and any smaller
    // prefix is the whole value.
    uint64_t max = (1u << n) - 1;
    uint64_t v = in_[pos_++] & max;
    if (v < max) return v;
    // Continuation bytes add 7 bits each, lowest group first, and a clear top bit ends the value.
    // For example, with n = 6, the bytes 0x3F 0x05 give 63 + 5 = 68.
    for (int shift = 0;; shift += 7) {
      if (done()) return Err("unexpected end of header block");
      // Shifts up to 56 are accepted, so at most nine continuation bytes are read. Their top group
      // lands at bit 56 to 62, which keeps v within 64 bits.
      if (shift > 56) return Err("integer overflow in header block");
      uint8_t b = in_[pos_++];
      v += uint64_t{b & 0x7Fu} << shift;
      if (!(b & 0x80)) return v;
    }
  }

  // A string with its Huffman flag at bit n and an n-bit length prefix.
  Result<std::string> String(int n, nghttp2_hd_inflater* inflater) {
    if (done()) return Err("unexpected end of header block");
    // The flag sits directly above the length prefix. It is 0x80 for the 7-bit value strings and
    // 0x08 for the 3-bit literal names in QpackToHpack.
    bool huffman = in_[pos_] & (1u << n);
    auto len = Int(n);
    if (!len) return Err(len.error());
    // After Int, pos_ is never past the end, so in_.size() - pos_ cannot underflow. This compares
    // the claimed length against what is actually left, without risking overflow from pos_ + len.
    if (*len > in_.size() - pos_) return Err("unexpected end of header block");
    std::span<const uint8_t> bytes = in_.subspan(pos_, *len);
    pos_ += *len;
    // Non-Huffman strings are copied byte for byte, with no check on their content.
    if (!huffman) return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return HuffmanDecode(bytes, inflater);
  }

 private:
  // The inflater is shared across every string of one QpackToHpack call. Each block here is closed
  // with inflate_end_headers, so the next string starts fresh.
  static Result<std::string> HuffmanDecode(std::span<const uint8_t> bytes,
                                           nghttp2_hd_inflater* inflater) {
    // Literal without indexing, new name "x", Huffman value.
    std::vector<uint8_t> block = {0x00, 0x01, 'x'};
    // This writes the Huffman-flagged value length as an HPACK integer with a 7-bit prefix. For
    // 300 bytes it writes 0xFF, then 300 - 127 = 173 as 0xAD (45 with a continuation bit) and
    // 0x01, and 127 + 45 + 128 = 300.
    uint64_t len = bytes.size();
    if (len < 127) {
      block.push_back(static_cast<uint8_t>(0x80 | len));
    } else {
      block.push_back(0xFF);
      len -= 127;
      while (len >= 128) {
        block.push_back(static_cast<uint8_t>(0x80 | (len & 0x7F)));
        len >>= 7;
      }
      block.push_back(static_cast<uint8_t>(len));
    }
    // The Huffman bytes follow unchanged, so the inflater decodes exactly the span the QPACK
    // string carried.
    block.insert(block.end(), bytes.begin(), bytes.end());
    const uint8_t* p = block.data();
    size_t left = block.size();
    std::string value;
    bool got = false;
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      // in_final = 1 tells nghttp2 the whole block is present, so it can finish the single field
      // and raise the FINAL flag.
      ssize_t rv = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, p, left, 1);
      if (rv < 0) return Err("invalid huffman string");
      // nghttp2 may consume the block over several calls. The pointer and remaining count advance
      // by what each call used.
      p += rv;
      left -= static_cast<size_t>(rv);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        value.assign(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        got = true;
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        // This resets the inflater's per-block state. Without it, the next string's block would be
        // read as a continuation of this one.
        nghttp2_hd_inflate_end_headers(inflater);
        break;
      }
      // A call that consumed nothing with no input left cannot make progress, so the loop stops
      // rather than spinning. The check on got then reports the failure.
      if (rv == 0 && left == 0) break;
    }
    if (!got) return Err("invalid huffman string");
    return value;
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

std::string Hex(uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // A leading zero digit is omitted. 0x05 prints as "0x5", and 0x1f prints as "0x1f".
  return std::string("0x") + (b >= 16 ? std::string(1, kDigits[b >> 4]) : "") + kDigits[b & 15];
}

}  // namespace

// Returns the number of HPACK bytes written to out. Any error leaves out unwritten, because the
// copy into out is the last step.
Result<size_t> QpackToHpack(std::span<const uint8_t> in, std::span<uint8_t> out) {
  // The raw input is bounded before any decoding. The same limit is applied again to the decoded
  // list size and to the encoded output.
  if (in.size() > kMaxHeaderBlock) return Err("header limit");
  // RAII holder, so every early return below frees the inflater.
  struct Inflater {
    nghttp2_hd_inflater* p = nullptr;
    ~Inflater() {
      if (p) nghttp2_hd_inflate_del(p);
    }
  } inflater;
  if (nghttp2_hd_inflate_new(&inflater.p) != 0) return Err("cannot allocate header decoder");

  Reader r(in);
  // Required Insert Count is read with an 8-bit prefix, then Base with a 7-bit prefix. Both must
  // be zero, which limits input to sections that reference only the static table, since the
  // dynamic table is never tracked here.
  auto required = r.Int(8);
  if (!required) return Err(required.error());
  if (*required != 0) return Err("expected Required Insert Count to be zero");
  auto base = r.Int(7);
  if (!base) return Err(base.error());
  if (*base != 0) return Err("expected Base to be zero");

  std::vector<std::pair<std::string, std::string>> fields;
  size_t list_size = 0;
  while (!r.done()) {
    uint8_t b = r.peek();
    std::string name, value;
    // Each branch reads the type bits from the peeked byte before Int consumes it. The branches
    // are tested from the highest bit down, so the first match decides the form.
    if (b & 0x80) {  // indexed field line: 1 T index(6)
      bool is_static = b & 0x40;
      auto index = r.Int(6);
      if (!index) return Err(index.error());
      // Only static references with index 0 to 98 pass. A dynamic-table reference (T clear) is
      // rejected outright, because no dynamic table is kept.
      if (!is_static || *index >= kStaticTable.size()) return Err("invalid static table reference");
      name = kStaticTable[*index].name;
      value = kStaticTable[*index].value;
    } else if (b & 0x40) {  // literal with name reference: 01 N T index(4)
      // The N bit (0x20) is not read here. Every output field gets the same never-index flag in
      // the deflate step anyway.
      bool is_static = b & 0x10;
      auto index = r.Int(4);
      if (!index) return Err(index.error());
      if (!is_static || *index >= kStaticTable.size()) return Err("invalid static table reference");
      name = kStaticTable[*index].name;
      auto v = r.String(7, inflater.p);
      if (!v) return Err(v.error());
      value = std::move(*v);
    } else if (b & 0x20) {  // literal with literal name: 001 N H len(3)
      // The name string has its Huffman flag at 0x08 and a 3-bit length. The value that follows
      // uses the usual 7-bit form.
      auto n = r.String(3, inflater.p);
      if (!n) return Err(n.error());
      auto v = r.String(7, inflater.p);
      if (!v) return Err(v.error());
      name = std::move(*n);
      value = std::move(*v);
    } else {
      // Bytes with the top three bits clear, the post-base forms, need a dynamic table and end up
      // here.
      return Err("unexpected type byte: " + Hex(b));
    }
    // Each field counts its name and value lengths plus 32 bytes of overhead. For example, ":path"
    // "/" adds 5 + 1 + 32 = 38.
    list_size += name.size() + value.size() + 32;
    // The count check runs before emplace_back, so at most kMaxHeaderFields fields are kept.
    if (fields.size() >= kMaxHeaderFields || list_size > kMaxHeaderBlock)
      return Err("header list limit");
    fields.emplace_back(std::move(name), std::move(value));
  }
  // A section of only the two prefix bytes yields zero output bytes and leaves out untouched.
  if (fields.empty()) return size_t{0};

  struct Deflater {
    nghttp2_hd_deflater* p = nullptr;
    ~Deflater() {
      if (p) nghttp2_hd_deflate_del(p);
    }
  } deflater;
  // A dynamic table of size 0: the block opens with a table size update to 0.
  if (nghttp2_hd_deflate_new(&deflater.p, 0) != 0) return Err("cannot allocate header encoder");
  // The nghttp2_nv entries point into the strings in fields. fields must not change after this
  // loop while nva is in use.
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields) {
    // NGHTTP2_NV_FLAG_NO_INDEX makes nghttp2 emit each field as a never-indexed literal. Together
    // with the zero-size table, the output never depends on encoder state.
    nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                   reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NO_INDEX});
  }
  // nghttp2_hd_deflate_bound gives an upper bound for these fields, so the encode below has room
  // for any input that got this far.
  std::vector<uint8_t> block(nghttp2_hd_deflate_bound(deflater.p, nva.data(), nva.size()));
  ssize_t n = nghttp2_hd_deflate_hd(deflater.p, block.data(), block.size(), nva.data(), nva.size());
  if (n < 0) return Err("cannot encode header block");
  if (static_cast<size_t>(n) > kMaxHeaderBlock) return Err("encoded header limit");
  // The result is encoded into a scratch buffer first. A result that does not fit out fails
  // cleanly instead of leaving a partial block there.
  if (static_cast<size_t>(n) > out.size()) return Err("header output limit");
  std::memcpy(out.data(), block.data(), static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

}  // namespace vtl::plugin
