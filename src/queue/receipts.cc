#include "queue/receipts.h"

namespace vtl::queue {

std::string Receipts::Key(std::string_view id, std::string_view sink) {
  // Sink names and receipt IDs are at most 128 bytes; the length prefix keeps
  // ("a", "bc") and ("ab", "c") apart whatever bytes they hold.
  std::string k = std::to_string(id.size());
  k.push_back(':');
  k.append(id);
  k.append(sink);
  return k;
}

void Receipts::Add(std::string_view id, std::string_view sink) {
  std::string key = Key(id, sink);
  if (auto it = index_.find(key); it != index_.end()) {
    list_.splice(list_.end(), list_, it->second);
  } else {
    list_.push_back(Receipt{std::string(id), std::string(sink)});
    index_.emplace(std::move(key), std::prev(list_.end()));
  }
  while (list_.size() > kMaxReceipts) {
    index_.erase(Key(list_.front().id, list_.front().sink));
    list_.pop_front();
  }
}

bool Receipts::Has(std::string_view id, std::string_view sink) const {
  return index_.count(Key(id, sink)) != 0;
}

void Receipts::Clear() {
  list_.clear();
  index_.clear();
}

}  // namespace vtl::queue
