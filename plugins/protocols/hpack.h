// HPACK header block decoding for one direction of an HTTP/2 connection:
// the static table, the dynamic table that the sender's blocks build, and
// the Huffman code of string literals. Table bytes count against the
// package's memory budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace vtl_http {

using HeaderField = std::pair<std::string, std::string>;

class Hpack {
 public:
  Hpack() = default;
  Hpack(const Hpack&) = delete;
  Hpack& operator=(const Hpack&) = delete;
  ~Hpack();

  // The largest dynamic table a sender may ask for here, and the most bytes
  // of fields one block yields (fields past it are decoded, to keep the
  // table right, but left out and *cut set).
  static constexpr size_t kMaxTableSize = 64 * 1024;
  static constexpr size_t kMaxBlockFields = 64 * 1024;

  // Decodes one complete header block into fields (in order); false when
  // the block is malformed, after which the table can no longer be trusted.
  bool Decode(const uint8_t* p, size_t n, std::vector<HeaderField>* fields, bool* cut);

  size_t table_size() const { return size_; }
  // The last failure came from the memory budget, not from the block.
  bool over_budget() const { return over_budget_; }

 private:
  bool Lookup(uint64_t index, const HeaderField** field) const;
  bool Insert(HeaderField field);
  void Evict();

  std::deque<HeaderField> dynamic_;  // newest first
  size_t size_ = 0;                  // the entries' sizes, 32 bytes each beyond name and value
  size_t max_size_ = 4096;
  bool over_budget_ = false;
};

// Decodes Huffman-coded bytes (RFC 7541 Appendix B) into out; false on an
// invalid code, EOS inside the string, or padding that is not a prefix of
// EOS of at most 7 bits.
bool HuffmanDecode(const uint8_t* p, size_t n, std::string* out);

}  // namespace vtl_http
