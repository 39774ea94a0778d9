#pragma once

// An ordered set that copies in constant time: copies share one tree until one of them changes
// it. The planner forks a branch for every candidate it prices, and most candidates leave the
// branch's sets as they were, so a fork then costs one shared pointer per set instead of a copy
// of each tree.
//
// Reading never copies. `insert` and `erase` copy the tree first when another set still shares
// it, and only when they change something.
//
// Thread safety: as for a standard container, a set may be read from many threads, and copies
// may be changed on different threads while they share a tree. A tree is changed only while this
// set is its only owner (`sole_owner`).

#include <cstddef>
#include <initializer_list>
#include <memory>

#include <absl/container/btree_set.h>

#include "vyx/support/sole_owner.h"

namespace vyx {

template <class T>
class CowSet {
  using Tree = absl::btree_set<T>;

 public:
  using value_type = T;
  using const_iterator = typename Tree::const_iterator;
  using iterator = const_iterator;

  CowSet() = default;
  CowSet(std::initializer_list<T> items) { insert(items); }

  [[nodiscard]] bool contains(const T& item) const { return tree_ && tree_->contains(item); }
  [[nodiscard]] bool empty() const { return !tree_ || tree_->empty(); }
  [[nodiscard]] std::size_t size() const { return tree_ ? tree_->size() : 0; }
  [[nodiscard]] const_iterator begin() const { return tree().begin(); }
  [[nodiscard]] const_iterator end() const { return tree().end(); }

  // Adds `item`; false, with nothing copied, when the set holds it already.
  bool insert(const T& item) {
    if (contains(item))
      return false;
    writable().insert(item);
    return true;
  }
  void insert(std::initializer_list<T> items) {
    for (const T& item : items)
      insert(item);
  }
  // Removes `item`; 0, with nothing copied, when the set does not hold it.
  std::size_t erase(const T& item) {
    if (!contains(item))
      return 0;
    return writable().erase(item);
  }

  // Element-wise; sets that share their tree are equal without a look.
  friend bool operator==(const CowSet& a, const CowSet& b) {
    return a.tree_ == b.tree_ || (a.empty() && b.empty()) ||
           (a.tree_ && b.tree_ && *a.tree_ == *b.tree_);
  }

  // Whether the two sets share one tree; for tests.
  [[nodiscard]] bool shares_tree_with(const CowSet& other) const {
    return tree_ != nullptr && tree_ == other.tree_;
  }

 private:
  [[nodiscard]] const Tree& tree() const {
    static const Tree kEmpty;
    return tree_ ? *tree_ : kEmpty;
  }

  // The tree, made or copied first when this set is not its only owner.
  Tree& writable() {
    if (tree_ == nullptr)
      tree_ = std::make_shared<Tree>();
    else if (!sole_owner(tree_))
      tree_ = std::make_shared<Tree>(*tree_);
    return *tree_;
  }

  std::shared_ptr<Tree> tree_;
};

}  // namespace vyx
