#pragma once
// A map keyed by TaskId whose copies share structure: a hash array mapped
// trie over the id's own bytes. The durable walk saves its snapshot after
// every step and a store keeps a copy of each save, so a results map that
// copied its entries would make every step cost as much as the steps before
// it. Here a copy takes one reference; insert, replace and erase copy only
// the path from the root to the entry (O(log n) nodes of at most 32 slots);
// find walks that path. Nodes are immutable once built and may be shared by
// any number of maps on any threads.
//
// Ids are SHA-256 digests, uniformly spread, so the trie stays shallow
// without hashing them again: each level takes the next 5 bits of the id,
// most significant first. Two distinct ids differ somewhere in their 256
// bits, so they always part before the bits run out and no collision lists
// are needed. Ids sharing a long prefix only make a deeper path.
//
// The shape is canonical: a node below the root exists only while at least
// two ids share its prefix, and a prefix held by a single id is an entry of
// its parent. Equal key sets therefore give equal shapes, which lets
// equality compare node by node and skip shared subtrees outright.
//
// Iteration visits each entry once in an order fixed by the ids; nothing
// may rely on that order (writers that need one sort).
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "core/model/hash32.hpp"

namespace tamzel {

template <class V>
class PersistentTaskMap {
 public:
  using key_type = TaskId;
  using mapped_type = V;
  using value_type = std::pair<const TaskId, V>;
  using size_type = std::size_t;
  class const_iterator;
  using iterator = const_iterator;

  PersistentTaskMap() = default;
  PersistentTaskMap(const PersistentTaskMap&) = default;
  PersistentTaskMap& operator=(const PersistentTaskMap&) = default;
  // A moved-from map is empty, its count included.
  PersistentTaskMap(PersistentTaskMap&& other) noexcept
      : root_(std::move(other.root_)), size_(std::exchange(other.size_, 0)) {}
  PersistentTaskMap& operator=(PersistentTaskMap&& other) noexcept {
    root_ = std::move(other.root_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  PersistentTaskMap(std::initializer_list<value_type> entries) {
    for (const value_type& e : entries) insert_or_assign(e.first, e.second);
  }

  // A map of `entries` given in any order; an id given more than once keeps
  // its last value. Builds every node once (O(n log n) for the sort), where
  // inserting one by one would copy a path per entry.
  static PersistentTaskMap from_entries(std::vector<std::pair<TaskId, V>> entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Of each run of equal ids, keep the last.
    auto kept = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      auto next = std::next(it);
      if (next != entries.end() && next->first == it->first) continue;
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
    entries.erase(kept, entries.end());
    PersistentTaskMap map;
    if (!entries.empty()) map.root_ = build(entries.begin(), entries.end(), 0);
    map.size_ = entries.size();
    return map;
  }

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept {
    root_.reset();
    size_ = 0;
  }

  const_iterator begin() const { return const_iterator(root_.get()); }
  const_iterator end() const { return const_iterator(); }

  // The value stored for `id`, or null. The pointer stays valid while this
  // map (or any copy sharing the entry) is neither changed nor destroyed.
  const V* get(const TaskId& id) const {
    const value_type* e = find_entry(id, nullptr);
    return e ? &e->second : nullptr;
  }
  const_iterator find(const TaskId& id) const {
    const_iterator it;
    return find_entry(id, &it) ? it : end();
  }
  bool contains(const TaskId& id) const { return find_entry(id, nullptr) != nullptr; }
  size_type count(const TaskId& id) const { return contains(id) ? 1 : 0; }
  // Throws std::out_of_range when absent, as the standard maps do.
  const V& at(const TaskId& id) const {
    if (const V* v = get(id)) return *v;
    throw std::out_of_range("PersistentTaskMap::at: no such task id");
  }

  // Inserts or replaces; true when the id was new.
  bool insert_or_assign(const TaskId& id, V value) {
    bool inserted = false;
    if (!root_) {
      root_ = leaf_with(value_type(id, std::move(value)));
      inserted = true;
    } else {
      root_ = assoc(*root_, id, std::move(value), 0, inserted);
    }
    if (inserted) ++size_;
    return inserted;
  }

  // Removes the entry for `id`; the number of entries removed (0 or 1).
  size_type erase(const TaskId& id) {
    if (!root_ || !contains(id)) return 0;
    root_ = dissoc(*root_, id, 0);
    --size_;
    return 1;
  }

  // Replaces the value stored for `id` by a copy changed by `change(V&)`;
  // false (and nothing copied) when the id is absent.
  template <class Change>
  bool update(const TaskId& id, Change&& change) {
    const V* current = get(id);
    if (!current) return false;
    V changed = *current;
    change(changed);
    insert_or_assign(id, std::move(changed));
    return true;
  }

  // Applies `change(const TaskId&, V&)` to every value at once: one new copy
  // of every node, O(n), for changes that touch all entries.
  template <class Change>
  void update_all(Change&& change) {
    if (root_) root_ = rebuild(*root_, change);
  }

  friend bool operator==(const PersistentTaskMap& a, const PersistentTaskMap& b) {
    if (a.size_ != b.size_) return false;
    if (a.root_ == b.root_) return true;
    return nodes_equal(*a.root_, *b.root_);
  }

 private:
  struct Node;
  using NodePtr = std::shared_ptr<const Node>;

  // One trie level. `datamap` marks the slots holding an entry, `nodemap`
  // the slots holding a deeper node; both arrays are kept in slot order, so
  // a slot's index is the count of lower set bits.
  struct Node {
    std::uint32_t datamap = 0;
    std::uint32_t nodemap = 0;
    std::vector<value_type> entries;
    std::vector<NodePtr> children;
  };

  static constexpr unsigned kBits = 5;
  static constexpr unsigned kKeyBits = 256;

  // The 5-bit slot of `id` at the level starting `shift` bits into it; the
  // last level holds a single bit, padded with zeros.
  static unsigned slot_of(const TaskId& id, unsigned shift) {
    const auto& bytes = id.bytes();
    const unsigned byte = shift / 8;
    const unsigned hi = bytes[byte];
    const unsigned lo = byte + 1 < bytes.size() ? bytes[byte + 1] : 0;
    const unsigned pair = (hi << 8) | lo;
    return (pair >> (16 - kBits - shift % 8)) & ((1u << kBits) - 1);
  }
  static unsigned index_below(std::uint32_t map, std::uint32_t bit) {
    return static_cast<unsigned>(std::popcount(map & (bit - 1)));
  }

  // The root of a map holding one entry.
  static NodePtr leaf_with(value_type entry) {
    const std::uint32_t bit = 1u << slot_of(entry.first, 0);
    std::vector<value_type> entries;
    entries.push_back(std::move(entry));
    return make_node(bit, 0, std::move(entries), {});
  }

  // A node for two entries that share every slot above `shift`.
  static NodePtr merge(value_type a, value_type b, unsigned shift) {
    const unsigned sa = slot_of(a.first, shift);
    const unsigned sb = slot_of(b.first, shift);
    if (sa == sb) {
      std::vector<NodePtr> children;
      children.push_back(merge(std::move(a), std::move(b), shift + kBits));
      return make_node(0, 1u << sa, {}, std::move(children));
    }
    std::vector<value_type> entries;
    entries.reserve(2);
    entries.push_back(std::move(sa < sb ? a : b));
    entries.push_back(std::move(sa < sb ? b : a));
    return make_node((1u << sa) | (1u << sb), 0, std::move(entries), {});
  }

  // The node for ids sorted ascending that share every slot above `shift`.
  // Sorted ids group by slot, most significant bits first, so each slot's
  // ids are one run: a lone id becomes an entry, a longer run a deeper node.
  template <class It>
  static NodePtr build(It first, It last, unsigned shift) {
    std::uint32_t datamap = 0;
    std::uint32_t nodemap = 0;
    std::vector<value_type> entries;
    std::vector<NodePtr> children;
    while (first != last) {
      const unsigned slot = slot_of(first->first, shift);
      It run_end = std::next(first);
      while (run_end != last && slot_of(run_end->first, shift) == slot) ++run_end;
      if (std::next(first) == run_end) {
        datamap |= 1u << slot;
        entries.emplace_back(first->first, std::move(first->second));
      } else {
        nodemap |= 1u << slot;
        children.push_back(build(first, run_end, shift + kBits));
      }
      first = run_end;
    }
    return make_node(datamap, nodemap, std::move(entries), std::move(children));
  }

  // Copies of `from` with one element inserted at, or removed from, `at`.
  template <class T>
  static std::vector<T> with_inserted(const std::vector<T>& from, unsigned at, T item) {
    std::vector<T> out;
    out.reserve(from.size() + 1);
    for (unsigned i = 0; i < at; ++i) out.push_back(from[i]);
    out.push_back(std::move(item));
    for (unsigned i = at; i < from.size(); ++i) out.push_back(from[i]);
    return out;
  }
  template <class T>
  static std::vector<T> with_removed(const std::vector<T>& from, unsigned at) {
    std::vector<T> out;
    out.reserve(from.size() - 1);
    for (unsigned i = 0; i < from.size(); ++i) {
      if (i != at) out.push_back(from[i]);
    }
    return out;
  }

  static NodePtr make_node(std::uint32_t datamap, std::uint32_t nodemap, std::vector<value_type> entries,
                           std::vector<NodePtr> children) {
    return std::make_shared<const Node>(Node{datamap, nodemap, std::move(entries), std::move(children)});
  }

  static NodePtr assoc(const Node& node, const TaskId& id, V&& value, unsigned shift, bool& inserted) {
    const std::uint32_t bit = 1u << slot_of(id, shift);
    if (node.datamap & bit) {
      const unsigned at = index_below(node.datamap, bit);
      const value_type& present = node.entries[at];
      if (present.first == id) {
        std::vector<value_type> entries;
        entries.reserve(node.entries.size());
        for (unsigned i = 0; i < node.entries.size(); ++i) {
          if (i == at) {
            entries.emplace_back(id, std::move(value));
          } else {
            entries.push_back(node.entries[i]);
          }
        }
        return make_node(node.datamap, node.nodemap, std::move(entries), node.children);
      }
      // Two ids in one slot: the slot becomes a deeper node holding both.
      inserted = true;
      NodePtr pushed = merge(present, value_type(id, std::move(value)), shift + kBits);
      return make_node(node.datamap & ~bit, node.nodemap | bit, with_removed(node.entries, at),
                       with_inserted(node.children, index_below(node.nodemap, bit), std::move(pushed)));
    }
    if (node.nodemap & bit) {
      const unsigned at = index_below(node.nodemap, bit);
      std::vector<NodePtr> children = node.children;
      children[at] = assoc(*node.children[at], id, std::move(value), shift + kBits, inserted);
      return make_node(node.datamap, node.nodemap, node.entries, std::move(children));
    }
    inserted = true;
    return make_node(node.datamap | bit, node.nodemap,
                     with_inserted(node.entries, index_below(node.datamap, bit), value_type(id, std::move(value))),
                     node.children);
  }

  // `node` without `id`, which the caller checked is present. Null when the
  // node is left empty (only the root can be). A node left with a single
  // entry and no deeper node is handed back as is; the parent inlines it.
  static NodePtr dissoc(const Node& node, const TaskId& id, unsigned shift) {
    const std::uint32_t bit = 1u << slot_of(id, shift);
    if (node.datamap & bit) {
      if (node.entries.size() == 1 && node.children.empty()) return nullptr;
      return make_node(node.datamap & ~bit, node.nodemap, with_removed(node.entries, index_below(node.datamap, bit)),
                       node.children);
    }
    const unsigned at = index_below(node.nodemap, bit);
    NodePtr child = dissoc(*node.children[at], id, shift + kBits);
    if (child->children.empty() && child->entries.size() == 1) {
      // The slot now holds a single id: it moves up as an entry.
      return make_node(node.datamap | bit, node.nodemap & ~bit,
                       with_inserted(node.entries, index_below(node.datamap, bit), child->entries.front()),
                       with_removed(node.children, at));
    }
    std::vector<NodePtr> children = node.children;
    children[at] = std::move(child);
    return make_node(node.datamap, node.nodemap, node.entries, std::move(children));
  }

  template <class Change>
  static NodePtr rebuild(const Node& node, Change& change) {
    std::vector<value_type> entries;
    entries.reserve(node.entries.size());
    for (const value_type& e : node.entries) {
      V value = e.second;
      change(e.first, value);
      entries.emplace_back(e.first, std::move(value));
    }
    std::vector<NodePtr> children;
    children.reserve(node.children.size());
    for (const NodePtr& child : node.children) children.push_back(rebuild(*child, change));
    return make_node(node.datamap, node.nodemap, std::move(entries), std::move(children));
  }

  static bool nodes_equal(const Node& a, const Node& b) {
    if (&a == &b) return true;
    if (a.datamap != b.datamap || a.nodemap != b.nodemap) return false;
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
      if (a.entries[i].first != b.entries[i].first || !(a.entries[i].second == b.entries[i].second)) return false;
    }
    for (std::size_t i = 0; i < a.children.size(); ++i) {
      if (!nodes_equal(*a.children[i], *b.children[i])) return false;
    }
    return true;
  }

  // The entry for `id`, or null; with `at`, also positions that iterator on it.
  const value_type* find_entry(const TaskId& id, const_iterator* at) const {
    const Node* node = root_.get();
    for (unsigned shift = 0; node && shift < kKeyBits; shift += kBits) {
      const std::uint32_t bit = 1u << slot_of(id, shift);
      if (node->datamap & bit) {
        const unsigned i = index_below(node->datamap, bit);
        if (node->entries[i].first != id) return nullptr;
        if (at) at->stack_.push_back({node, i, 0});
        return &node->entries[i];
      }
      if (!(node->nodemap & bit)) return nullptr;
      const unsigned i = index_below(node->nodemap, bit);
      // Coming back up, the walk goes on after this child.
      if (at) at->stack_.push_back({node, static_cast<unsigned>(node->entries.size()), i + 1});
      node = node->children[i].get();
    }
    return nullptr;
  }

 public:
  // A forward iterator over the entries. It holds the path from the root,
  // which stays short for uniformly spread ids.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PersistentTaskMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;

    reference operator*() const { return current(); }
    pointer operator->() const { return &current(); }
    const_iterator& operator++() {
      ++stack_.back().entry;
      settle();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      if (a.stack_.empty() || b.stack_.empty()) return a.stack_.empty() == b.stack_.empty();
      return &a.current() == &b.current();
    }

   private:
    friend class PersistentTaskMap;

    // A node on the path: the next entry to visit, then the next child.
    struct Frame {
      const Node* node;
      unsigned entry;
      unsigned child;
    };

    explicit const_iterator(const Node* root) {
      if (!root) return;
      stack_.push_back({root, 0, 0});
      settle();
    }

    const value_type& current() const { return stack_.back().node->entries[stack_.back().entry]; }

    // Moves down or up until the top frame names an entry, or the walk ends.
    void settle() {
      while (!stack_.empty()) {
        Frame& top = stack_.back();
        if (top.entry < top.node->entries.size()) return;
        if (top.child < top.node->children.size()) {
          const Node* child = top.node->children[top.child++].get();
          stack_.push_back({child, 0, 0});
          continue;
        }
        stack_.pop_back();
      }
    }

    boost::container::small_vector<Frame, 8> stack_;
  };

 private:
  NodePtr root_;
  size_type size_ = 0;
};

}  // namespace tamzel
