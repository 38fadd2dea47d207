// Delivery receipts: which sink acknowledged which event, newest last,
// bounded so the log and memory stay small.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vtl::queue {

inline constexpr size_t kMaxReceipts = 8192;

class Receipts {
 public:
  struct Receipt {
    std::string id;
    std::string sink;
  };

  // Adds (id, sink) as the newest receipt (moving it there when it exists),
  // then drops the oldest while more than the bound remain.
  void Add(std::string_view id, std::string_view sink);
  bool Has(std::string_view id, std::string_view sink) const;
  void Clear();
  size_t size() const { return list_.size(); }
  // Oldest first.
  const std::list<Receipt>& list() const { return list_; }

 private:
  static std::string Key(std::string_view id, std::string_view sink);
  std::list<Receipt> list_;
  std::unordered_map<std::string, std::list<Receipt>::iterator> index_;
};

}  // namespace vtl::queue
