#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/structure/name.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/utility/recursive_shared_mutex.hpp"
#include "kx/information_model/utility/same_text.hpp"

namespace kx::information_model {

class Tree;

/// Position key of a child stored without an explicit order: it sorts after every smaller key.
inline constexpr int NO_EXPLICIT_ORDER = 0x3fffffff;

/// One child of a node: its name, the owning reference and its position key.
struct ChildEntry {
  Name name{""};
  std::shared_ptr<Tree> tree;
  int order;
};

namespace detail {
// Hashes equal to those of the same text as a view, so that a child is found by a view.
struct NameHash {
  std::size_t operator()(const Name& name) const noexcept {
    return std::hash<std::string_view>()(name.as_string());
  }
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
};
struct NameEqual {
  bool operator()(const Name& a, const Name& b) const noexcept {
    return utility::same_text(a.as_string(), b.as_string());
  }
  bool operator()(std::string_view a, const Name& b) const noexcept { return utility::same_text(a, b.as_string()); }
  bool operator()(const Name& a, std::string_view b) const noexcept { return utility::same_text(a.as_string(), b); }
};
// Path ordering of single names: byte-wise, a prefix first.
struct NameLess {
  bool operator()(const Name& a, const Name& b) const noexcept { return a.as_string() < b.as_string(); }
};
}  // namespace detail

struct by_name {};
struct by_order {};

/// The children of a node: unique by name (hashed) and sorted by (order, name).
using Children = boost::multi_index_container<
    ChildEntry,
    boost::multi_index::indexed_by<
        boost::multi_index::hashed_unique<boost::multi_index::tag<by_name>,
                                          boost::multi_index::member<ChildEntry, Name, &ChildEntry::name>,
                                          detail::NameHash, detail::NameEqual>,
        boost::multi_index::ordered_non_unique<
            boost::multi_index::tag<by_order>,
            boost::multi_index::composite_key<ChildEntry,
                                              boost::multi_index::member<ChildEntry, int, &ChildEntry::order>,
                                              boost::multi_index::member<ChildEntry, Name, &ChildEntry::name>>,
            boost::multi_index::composite_key_compare<std::less<int>, detail::NameLess>>>>;

/// Children in child order.
using ChildrenByOrder = Children::index<by_order>::type;

/// A node of a model tree. Nodes live in shared pointers; a parent owns its children, and only
/// the root of a tree owns a lock, which guards the whole tree. The tree takes no locks itself:
/// callers hold lock()/lock_shared() of any node (they go to the root) around every access.
class Tree : public std::enable_shared_from_this<Tree> {
 public:
  Tree();
  /// Deep copy as a new root: children cloned with their names and keys; no name, order or parent.
  Tree(const Tree& other);
  Tree(Tree&& other) noexcept;
  Tree& operator=(const Tree&) = delete;
  Tree& operator=(Tree&&) = delete;
  virtual ~Tree();

  /// A deep copy of this node as a new root of the same dynamic type.
  virtual std::shared_ptr<Tree> clone() const = 0;

  Tree* get_root();
  const Tree* get_root() const;
  Tree* get_parent();
  const Tree* get_parent() const;
  const Name& get_name() const;
  std::optional<int> get_order() const;
  /// Absolute path of this node from its root ("/" for a root).
  Path get_path() const;
  /// The path leading from this node to other; std::invalid_argument for nodes of different trees.
  Path get_relative_path_to(const Tree& other) const;

  /// The node at the path (absolute: from the root). Throws PathNotFoundException naming the
  /// whole path, std::invalid_argument for the empty path.
  Tree& get_tree(const Path& path);
  const Tree& get_tree(const Path& path) const;
  bool has_tree(const Path& path) const;
  /// The child of that name, or nullptr; the name is not copied.
  const Tree* find_child(std::string_view name) const;

  /// Stores a clone of other at the path (whose parent must exist) and returns the stored copy;
  /// a child of the same name is replaced.
  Tree& put_tree(const Path& path, const Tree& other, std::optional<int> order);
  /// Removes the node at the path; a missing last element is no error.
  void remove_tree(const Path& path);
  void clear_tree();
  /// Stores the child under the name (replacing one of that name); see NO_EXPLICIT_ORDER.
  void set_children_by_name(const Name& name, std::shared_ptr<Tree> child, std::optional<int> order);

  /// The children in child order.
  const ChildrenByOrder& get_children() const;

  /// The root's lock; with the try operations a node meets the standard Lockable and
  /// SharedLockable requirements (std::unique_lock<Domain>, std::shared_lock<const Domain>).
  void lock();
  bool try_lock();
  void unlock();
  void lock_shared() const;
  bool try_lock_shared() const;
  void unlock_shared() const;

 private:
  const Tree& resolve(const Path& path, const Path& reported) const;
  std::pair<Tree*, std::string> parent_for_change(const Path& path);
  void release(const std::shared_ptr<Tree>& child);
  utility::recursive_shared_mutex& root_lock() const;

  Children children;
  Tree* parent = nullptr;
  Name name{""};
  std::optional<int> order;
  std::unique_ptr<utility::recursive_shared_mutex> tree_lock;
};

}  // namespace kx::information_model
