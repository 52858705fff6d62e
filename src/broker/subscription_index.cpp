#include "broker/subscription_index.hpp"

#include "broker/topic_levels.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace tarnwick::broker {


struct SubscriptionIndex::Node {
  Node* parent = nullptr;
  std::string level;
  // Children by level text. The wildcards sit apart, so that a topic level that happens to be
  // "+" or "#" is looked up as the ordinary text it is.
  // Ordered maps here and below rather than hash maps: they never rehash, and a rehash of a
  // level with a hundred thousand filters would hold the broker lock for many milliseconds.
  std::map<LevelKey, std::unique_ptr<Node>, LevelOrder> children;
  std::unique_ptr<Node> plus;
  std::unique_ptr<Node> hash;
  // The subscriptions whose filter ends here, by ascending number: numbers only grow, so adding
  // keeps the order. A removed one keeps its place with client key 0 until the next compaction.
  std::vector<Match> subs;
  std::size_t dead = 0;

  bool unused() const { return subs.empty() && children.empty() && !plus && !hash; }
};

struct SubscriptionIndex::ClientSubscriptions {
  std::multimap<Node*, std::uint64_t> by_node;  // the node of each filter, its number
  std::size_t filter_bytes = 0;
};

namespace {

// What the index spends besides the filter text: a node with its entry in its parent's map, and
// a subscription with its entries in the node and in its client's map.
constexpr std::size_t kMapEntryCost = 48;
constexpr std::size_t kSubscriptionCost = sizeof(SubscriptionIndex::Match) + kMapEntryCost;

}  // namespace

SubscriptionIndex::Freed::Freed() = default;
SubscriptionIndex::Freed::~Freed() = default;
SubscriptionIndex::Freed::Freed(Freed&&) noexcept = default;
SubscriptionIndex::Freed& SubscriptionIndex::Freed::operator=(Freed&&) noexcept = default;

SubscriptionIndex::SubscriptionIndex() : root_(std::make_unique<Node>()) {}
SubscriptionIndex::~SubscriptionIndex() { clear(); }
SubscriptionIndex::SubscriptionIndex(SubscriptionIndex&&) noexcept = default;
SubscriptionIndex& SubscriptionIndex::operator=(SubscriptionIndex&&) noexcept = default;

SubscriptionIndex::Node* SubscriptionIndex::find_node(std::string_view filter) const {
  Node* node = root_.get();
  for_each_level(filter, [&](std::string_view level) {
    if (!node) return;
    if (level == "+") {
      node = node->plus.get();
    } else if (level == "#") {
      node = node->hash.get();
    } else {
      const auto child = node->children.find(level_key(level));
      node = child == node->children.end() ? nullptr : child->second.get();
    }
  });
  return node;
}

SubscriptionIndex::Node* SubscriptionIndex::insert(std::uint64_t client_key, std::string_view filter) {
  Node* node = root_.get();
  for_each_level(filter, [&](std::string_view level) {
    std::unique_ptr<Node>* slot = nullptr;
    if (level == "+") {
      slot = &node->plus;
    } else if (level == "#") {
      slot = &node->hash;
    } else {
      const auto child = node->children.find(level_key(level));
      if (child != node->children.end()) {
        node = child->second.get();
        return;
      }
    }
    if (slot && *slot) {
      node = slot->get();
      return;
    }
    auto created = std::make_unique<Node>();
    created->parent = node;
    created->level = level;
    bytes_ += sizeof(Node) + kMapEntryCost + level.size();
    Node* next = created.get();
    if (slot)
      *slot = std::move(created);
    else
      node->children.emplace(level_key(next->level), std::move(created));
    node = next;
  });
  const std::uint64_t seq = ++last_seq_;
  node->subs.push_back(Match{seq, client_key});
  ClientSubscriptions& client = clients_[client_key];
  client.by_node.emplace(node, seq);
  client.filter_bytes += filter.size();
  bytes_ += kSubscriptionCost + filter.size();
  ++count_;
  return node;
}

bool SubscriptionIndex::add(std::uint64_t client_key, std::string_view filter) {
  const auto client = clients_.find(client_key);
  if (client != clients_.end() &&
      (client->second.by_node.size() + 1 > limits_.per_client ||
       client->second.filter_bytes + filter.size() > limits_.filter_bytes_per_client))
    return false;
  if (client == clients_.end() && filter.size() > limits_.filter_bytes_per_client) return false;
  Node* node = insert(client_key, filter);
  if (bytes_ <= limits_.total_bytes) return true;
  // Past the total only with this one: take it back out again.
  auto& by_node = clients_[client_key].by_node;
  auto first = by_node.equal_range(node).first;
  while (first->second != last_seq_) ++first;
  freed_.entries_.push_back(by_node.extract(first));
  clients_[client_key].filter_bytes -= filter.size();
  bytes_ -= kSubscriptionCost + filter.size();
  --count_;
  if (by_node.empty()) clients_.erase(client_key);
  erase_one(node, last_seq_);
  return false;
}

void SubscriptionIndex::push_back(const BrokerSubscription& subscription) {
  insert(subscription.client_key, subscription.filter);
}

void SubscriptionIndex::erase_one(Node* node, std::uint64_t seq) {
  auto& subs = node->subs;
  const auto found = std::lower_bound(subs.begin(), subs.end(), seq,
                                      [](const Match& m, std::uint64_t s) { return m.seq < s; });
  if (found == subs.end() || found->seq != seq || found->client_key == 0) return;
  found->client_key = 0;
  ++node->dead;
  if (node->dead == subs.size()) {
    freed_.lists_.push_back(std::exchange(subs, {}));
    node->dead = 0;
    prune(node);
  } else if (subs.size() >= 16 && node->dead * 2 > subs.size()) {
    std::erase_if(subs, [](const Match& m) { return m.client_key == 0; });
    node->dead = 0;
  }
}

void SubscriptionIndex::prune(Node* node) {
  while (node != root_.get() && node->unused()) {
    Node* parent = node->parent;
    bytes_ -= sizeof(Node) + kMapEntryCost + node->level.size();
    if (parent->plus.get() == node) {
      freed_.nodes_.push_back(std::move(parent->plus));
    } else if (parent->hash.get() == node) {
      freed_.nodes_.push_back(std::move(parent->hash));
    } else {
      const auto entry = parent->children.find(level_key(node->level));
      freed_.nodes_.push_back(std::move(entry->second));
      parent->children.erase(entry);
    }
    node = parent;
  }
}

void SubscriptionIndex::remove(std::uint64_t client_key, std::string_view filter) {
  const auto client = clients_.find(client_key);
  if (client == clients_.end()) return;
  Node* node = find_node(filter);
  if (!node) return;
  auto& by_node = client->second.by_node;
  const auto [first, last] = by_node.equal_range(node);
  if (first == last) return;
  std::vector<std::uint64_t> seqs;
  for (auto it = first; it != last;) {
    seqs.push_back(it->second);
    freed_.entries_.push_back(by_node.extract(it++));
  }
  client->second.filter_bytes -= seqs.size() * filter.size();
  bytes_ -= seqs.size() * (kSubscriptionCost + filter.size());
  count_ -= seqs.size();
  if (by_node.empty()) clients_.erase(client);
  // The last of these may prune the node: nothing touches it afterwards.
  for (const std::uint64_t seq : seqs) erase_one(node, seq);
}

bool SubscriptionIndex::remove_client(std::uint64_t client_key, std::size_t budget) {
  const auto client = clients_.find(client_key);
  if (client == clients_.end()) return true;
  auto& by_node = client->second.by_node;
  for (std::size_t done = 0; done < budget && !by_node.empty(); ++done) {
    const auto entry = by_node.begin();
    Node* node = entry->first;
    const std::uint64_t seq = entry->second;
    // The filter's length is the node's depth in text: its levels and the slashes between them.
    std::size_t filter_size = node->level.size();
    for (const Node* up = node->parent; up != root_.get(); up = up->parent)
      filter_size += up->level.size() + 1;
    freed_.entries_.push_back(by_node.extract(entry));
    client->second.filter_bytes -= filter_size;
    bytes_ -= kSubscriptionCost + filter_size;
    --count_;
    erase_one(node, seq);
  }
  if (!by_node.empty()) return false;
  clients_.erase(client);
  return true;
}

void SubscriptionIndex::clear() {
  destroy_tree(std::move(root_), [](Node& node, std::vector<std::unique_ptr<Node>>& pending) {
    for (auto& [level, child] : node.children) pending.push_back(std::move(child));
    pending.push_back(std::move(node.plus));
    pending.push_back(std::move(node.hash));
  });
  root_ = std::make_unique<Node>();
  clients_.clear();
  freed_ = Freed();
  count_ = 0;
  bytes_ = 0;
}

void SubscriptionIndex::match(std::string_view topic, std::vector<Match>& out) const {
  out.clear();
  // Kept per thread: routing a publication allocates nothing here.
  thread_local std::vector<std::string_view> levels;
  thread_local std::vector<std::pair<const Node*, std::size_t>> stack;
  levels.clear();
  for_each_level(topic, [&](std::string_view level) { levels.push_back(level); });
  int sources = 0;
  const auto take = [&](const Node* node) {
    if (node->subs.empty()) return;
    ++sources;
    for (const Match& m : node->subs)
      if (m.client_key != 0) out.push_back(m);
  };
  // Depth first with a stack of its own: a topic may have tens of thousands of levels.
  stack.assign(1, {root_.get(), 0});
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    // A trailing "#" also matches the level above it, and nothing of it may follow.
    if (node->hash) take(node->hash.get());
    if (depth == levels.size()) {
      take(node);
      continue;
    }
    if (node->plus) stack.emplace_back(node->plus.get(), depth + 1);
    const auto child = node->children.find(level_key(levels[depth]));
    if (child != node->children.end()) stack.emplace_back(child->second.get(), depth + 1);
  }
  if (sources > 1)
    std::sort(out.begin(), out.end(), [](const Match& a, const Match& b) { return a.seq < b.seq; });
}

std::vector<BrokerSubscription> SubscriptionIndex::in_order() const {
  std::vector<std::pair<std::uint64_t, BrokerSubscription>> all;
  std::vector<const Node*> stack{root_.get()};
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    for (const auto& [level, child] : node->children) stack.push_back(child.get());
    if (node->plus) stack.push_back(node->plus.get());
    if (node->hash) stack.push_back(node->hash.get());
    if (node->subs.empty()) continue;
    std::vector<std::string_view> path;
    for (const Node* up = node; up != root_.get(); up = up->parent) path.push_back(up->level);
    std::string filter;
    for (auto level = path.rbegin(); level != path.rend(); ++level) {
      if (level != path.rbegin()) filter += '/';
      filter += *level;
    }
    for (const Match& m : node->subs)
      if (m.client_key != 0) all.emplace_back(m.seq, BrokerSubscription{m.client_key, filter});
  }
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<BrokerSubscription> out;
  out.reserve(all.size());
  for (auto& [seq, subscription] : all) out.push_back(std::move(subscription));
  return out;
}

void remove_subscriptions(SubscriptionIndex& subscriptions, std::uint64_t client_key,
                          const std::vector<std::string>& filters) {
  for (const std::string& filter : filters) subscriptions.remove(client_key, filter);
}

}  // namespace tarnwick::broker
