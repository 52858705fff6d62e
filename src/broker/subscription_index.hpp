#pragma once
// Every subscription of every client, kept so that a publication finds the subscriptions that
// match its topic in time proportional to the topic's levels and the matches, rather than to all
// subscriptions: a tree by filter level, with the single-level and multi-level wildcards as
// branches of their own. Each subscription carries the number it was added under, so the matches
// come out in the order the subscriptions were added, as a walk over one list would give them.

#include <cstddef>
#include <map>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick::broker {

struct BrokerSubscription {
  std::uint64_t client_key = 0;
  std::string filter;

  bool operator==(const BrokerSubscription&) const = default;
};

// A client past either of its own bounds, or a state past its total, is disconnected: its
// filters are text that a peer controls, and each costs the index more than its bytes.
inline constexpr std::size_t kClientSubscriptionLimit = 100'000;
inline constexpr std::size_t kClientFilterBytesLimit = 16u << 20;
inline constexpr std::size_t kSubscriptionStateLimitBytes = 256u << 20;

class SubscriptionIndex {
  struct Node;
  struct ClientSubscriptions;

 public:
  struct Limits {
    std::size_t per_client = kClientSubscriptionLimit;
    std::size_t filter_bytes_per_client = kClientFilterBytesLimit;
    std::size_t total_bytes = kSubscriptionStateLimitBytes;
  };

  // One matching subscription: its client and the number it was added under.
  struct Match {
    std::uint64_t seq;
    std::uint64_t client_key;
  };

  SubscriptionIndex();
  ~SubscriptionIndex();
  SubscriptionIndex(SubscriptionIndex&&) noexcept;
  SubscriptionIndex& operator=(SubscriptionIndex&&) noexcept;

  // False, and nothing added, when the subscription would take the client or the state past a
  // bound.
  bool add(std::uint64_t client_key, std::string_view filter);
  // Adds whatever the bounds.
  void push_back(const BrokerSubscription& subscription);

  // Removes every subscription of the client with exactly this filter.
  void remove(std::uint64_t client_key, std::string_view filter);
  // Removes at most budget of the client's subscriptions; true once the client has none left.
  bool remove_client(std::uint64_t client_key, std::size_t budget = SIZE_MAX);
  void clear();

  // Every subscription whose filter matches the topic, in the order they were added. out is
  // cleared first.
  void match(std::string_view topic, std::vector<Match>& out) const;

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // What the index holds, as counted against the total bound.
  std::size_t bytes() const { return bytes_; }
  Limits& limits() { return limits_; }

  // What the changes since the last take freed. The caller destroys it once it has let go of the
  // broker lock: handing memory back can make the allocator return pages to the system, which
  // may take milliseconds.
  class Freed {
   public:
    Freed();
    ~Freed();
    Freed(Freed&&) noexcept;
    Freed& operator=(Freed&&) noexcept;

   private:
    friend class SubscriptionIndex;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<std::multimap<Node*, std::uint64_t>::node_type> entries_;
    std::vector<std::vector<Match>> lists_;
  };
  Freed take_freed() { return std::exchange(freed_, Freed()); }

  // The subscriptions in the order they were added. For inspection: it walks the whole index.
  std::vector<BrokerSubscription> in_order() const;
  BrokerSubscription operator[](std::size_t index) const { return in_order().at(index); }

 private:

  Node* find_node(std::string_view filter) const;
  Node* insert(std::uint64_t client_key, std::string_view filter);
  void erase_one(Node* node, std::uint64_t seq);
  void prune(Node* node);

  std::unique_ptr<Node> root_;
  std::unordered_map<std::uint64_t, ClientSubscriptions> clients_;
  std::uint64_t last_seq_ = 0;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  Limits limits_;
  Freed freed_;
};

// Removes every subscription of that client whose filter is one of these, duplicates included.
void remove_subscriptions(SubscriptionIndex& subscriptions, std::uint64_t client_key,
                          const std::vector<std::string>& filters);

}  // namespace tarnwick::broker
