#pragma once
// The retained messages by topic, as a tree by level, so that a SUBSCRIBE finds the retained
// messages of its filters by walking only the levels the filters name, instead of trying every
// retained topic against every filter. Ordered maps at each level rather than hash maps: they
// never rehash, and a rehash of a level with a hundred thousand topics would hold the broker lock
// for many milliseconds.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnwick::broker {

struct RetainedMessage;
using SharedRetained = std::shared_ptr<const RetainedMessage>;

class RetainedIndex {
 public:
  RetainedIndex();
  ~RetainedIndex();
  RetainedIndex(RetainedIndex&&) noexcept;
  RetainedIndex& operator=(RetainedIndex&&) noexcept;

  // Stores the message under its topic; both hand back what was stored there, for the caller to
  // let go of once it has let go of the broker lock.
  SharedRetained put(std::string_view topic, SharedRetained message);
  SharedRetained remove(std::string_view topic);

  // The message of exactly this topic, or null.
  const SharedRetained* find(std::string_view topic) const;
  const SharedRetained& at(std::string_view topic) const;
  std::size_t count(std::string_view topic) const { return find(topic) ? 1 : 0; }
  std::size_t size() const { return size_; }

  // Appends each retained message that one of the filters matches, once however many match it.
  // Returns how many tree nodes the walk visited: the work it did.
  std::size_t collect(const std::vector<std::string>& filters, std::vector<SharedRetained>& out);
  // The same for one filter; messages already collected since the last begin() are skipped.
  void begin();
  std::size_t collect(std::string_view filter, std::vector<SharedRetained>& out);

 private:
  struct Node;
  std::unique_ptr<Node> root_;
  std::uint64_t walk_ = 0;  // marks the messages already collected by the current lookup
  std::size_t size_ = 0;
};

}  // namespace tarnwick::broker
