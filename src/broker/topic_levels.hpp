#pragma once
// What the topic indexes share: cutting a topic or filter into its levels, and taking a tree of
// levels down.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace tarnwick::broker {

// Calls f with each level of a filter or topic: cut at every "/", an empty text being one empty
// level.
template <class F>
void for_each_level(std::string_view text, F f) {
  for (;;) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) {
      f(text);
      return;
    }
    f(text.substr(0, slash));
    text.remove_prefix(slash + 1);
  }
}

// A level as the key of a tree's children: ordered by hash first, so that finding a child
// compares whole texts about once rather than at every step down an ordered map.
struct LevelKey {
  std::size_t hash;
  std::string_view text;
};

inline LevelKey level_key(std::string_view text) {
  return LevelKey{std::hash<std::string_view>{}(text), text};
}

struct LevelOrder {
  bool operator()(const LevelKey& a, const LevelKey& b) const {
    return a.hash != b.hash ? a.hash < b.hash : a.text < b.text;
  }
};

// Destroys a tree node by node rather than through the nodes' recursive destructors: a topic or
// filter of many thousand levels makes a chain as deep as that. take_children moves a node's
// children into the list it is given.
template <class Node, class TakeChildren>
void destroy_tree(std::unique_ptr<Node> root, TakeChildren take_children) {
  std::vector<std::unique_ptr<Node>> pending;
  pending.push_back(std::move(root));
  while (!pending.empty()) {
    std::unique_ptr<Node> node = std::move(pending.back());
    pending.pop_back();
    if (node) take_children(*node, pending);
  }
}

}  // namespace tarnwick::broker
