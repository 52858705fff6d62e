/*
 * Keeps retained messages in a tree with one node per topic level, so a filter is matched by
 * walking the tree rather than every topic. Nodes are created by put and pruned by remove once
 * they hold neither a message nor children. A walk number stamped into nodes lets one collect over
 * several filters return each message once, and collect reports how many nodes it visited.
 */
#include "broker/retained_index.hpp"

#include "broker/topic_levels.hpp"

#include <map>
#include <stdexcept>
#include <utility>

namespace tarnwick::broker {

// parent lets remove prune upward; seen holds the walk number at which the message was last
// collected.
struct RetainedIndex::Node {
  Node* parent = nullptr;
  std::string level;
  std::map<LevelKey, std::unique_ptr<Node>, LevelOrder> children;
  SharedRetained message;
  std::uint64_t seen = 0;
};

namespace {

std::vector<std::string_view> levels_of(std::string_view text) {
  std::vector<std::string_view> levels;
  for_each_level(text, [&](std::string_view level) { levels.push_back(level); });
  return levels;
}

}  // namespace

RetainedIndex::RetainedIndex() : root_(std::make_unique<Node>()) {}

RetainedIndex::~RetainedIndex() {
  // The lambda moves each child out into pending, so a node is destroyed with no children still
  // attached to it.
  destroy_tree(std::move(root_), [](Node& node, std::vector<std::unique_ptr<Node>>& pending) {
    for (auto& [level, child] : node.children) pending.push_back(std::move(child));
  });
}

RetainedIndex::RetainedIndex(RetainedIndex&&) noexcept = default;
RetainedIndex& RetainedIndex::operator=(RetainedIndex&&) noexcept = default;

SharedRetained RetainedIndex::put(std::string_view topic, SharedRetained message) {
  Node* node = root_.get();
  for (const std::string_view level : levels_of(topic)) {
    const auto child = node->children.find(level_key(level));
    if (child != node->children.end()) {
      node = child->second.get();
      continue;
    }
    auto created = std::make_unique<Node>();
    created->parent = node;
    created->level = level;
    Node* next = created.get();
    // The key is taken from the copy the node keeps, not from topic, whose text belongs to the
    // caller.
    node->children.emplace(level_key(next->level), std::move(created));
    node = next;
  }
  // size_ counts nodes that hold a message: a first put of "a/b" creates a and b and makes it 1; a
  // second put keeps it at 1 and returns the first message.
  if (!node->message) ++size_;
  return std::exchange(node->message, std::move(message));
}

const SharedRetained* RetainedIndex::find(std::string_view topic) const {
  const Node* node = root_.get();
  for (const std::string_view level : levels_of(topic)) {
    const auto child = node->children.find(level_key(level));
    if (child == node->children.end()) return nullptr;
    node = child->second.get();
  }
  // A node that exists only as a path to deeper topics has no message, so the result is null.
  return node->message ? &node->message : nullptr;
}

const SharedRetained& RetainedIndex::at(std::string_view topic) const {
  const SharedRetained* found = find(topic);
  if (!found) throw std::out_of_range("no retained message on that topic");
  return *found;
}

SharedRetained RetainedIndex::remove(std::string_view topic) {
  Node* node = root_.get();
  for (const std::string_view level : levels_of(topic)) {
    const auto child = node->children.find(level_key(level));
    if (child == node->children.end()) return nullptr;
    node = child->second.get();
  }
  if (node->message) --size_;
  SharedRetained removed = std::exchange(node->message, nullptr);
  // Prunes upward: with only "a/b/c" stored, removing it erases c, then b, then a; the root itself
  // is never erased.
  while (node != root_.get() && !node->message && node->children.empty()) {
    Node* parent = node->parent;
    parent->children.erase(parent->children.find(level_key(node->level)));
    node = parent;
  }
  return removed;
}

void RetainedIndex::begin() { ++walk_; }

std::size_t RetainedIndex::collect(const std::vector<std::string>& filters,
                                   std::vector<SharedRetained>& out) {
  // One walk number covers the whole list, so a message matched by two filters is added once.
  begin();
  std::size_t work = 0;
  for (const std::string& filter : filters) work += collect(filter, out);
  return work;
}

// Uses the current walk number; begin must be called first for messages taken in an earlier walk
// to be taken again.
std::size_t RetainedIndex::collect(std::string_view filter, std::vector<SharedRetained>& out) {
  const std::vector<std::string_view> levels = levels_of(filter);
  std::size_t work = 0;
  const auto take = [&](Node* node) {
    if (node->message && node->seen != walk_) {
      node->seen = walk_;
      out.push_back(node->message);
    }
  };
  std::vector<std::pair<Node*, std::size_t>> stack{{root_.get(), 0}};
  std::vector<Node*> subtree;
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    // work counts each node popped from the stack and, under "#", each node of the subtree.
    ++work;
    if (depth == levels.size()) {
      take(node);
      continue;
    }
    const std::string_view level = levels[depth];
    if (level == "#") {
      // Only as the last level: then this node and everything below it.
      if (depth + 1 != levels.size()) continue;
      // For "a/#" with "a" and "a/b" stored, this takes both: the node reached through a and
      // everything below it.
      subtree.assign({node});
      while (!subtree.empty()) {
        Node* below = subtree.back();
        subtree.pop_back();
        ++work;
        take(below);
        for (auto& [text, child] : below->children) subtree.push_back(child.get());
      }
    } else if (level == "+") {
      for (auto& [text, child] : node->children) stack.emplace_back(child.get(), depth + 1);
    } else {
      const auto child = node->children.find(level_key(level));
      if (child != node->children.end()) stack.emplace_back(child->second.get(), depth + 1);
    }
  }
  return work;
}

}  // namespace tarnwick::broker
