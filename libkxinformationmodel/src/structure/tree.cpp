/*
 * Implements a named tree of nodes in which each parent owns its children through shared pointers,
 * indexed both by name and by order. Only a root holds a recursive shared mutex, and locking any
 * node locks its root's mutex, so one lock guards the whole tree. Nodes are inserted as clones
 * that give up their own lock, and removed or replaced children are released: one still held
 * elsewhere becomes a root with a fresh lock. Paths are built by walking parent links up and
 * resolved by walking child names down, with parent and self links handled along the way.
 */
#include "kx/information_model/structure/tree.hpp"

#include <cassert>
#include <stdexcept>
#include <typeinfo>
#include <vector>

namespace kx::information_model {

namespace {

// The path of the root, and an element that a walk skips rather than looking it up as a child.
const std::string ROOT_ELEMENT = "/";

}  // namespace

// A new tree is a root, so it owns the lock for itself and every descendant added later.
Tree::Tree() : tree_lock(std::make_unique<utility::recursive_shared_mutex>()) {}

// Deep copy: each child is cloned and hung under this node without its own lock, since locking
// goes through the root. The copy itself is a new root; other's parent, name and order are not
// taken over.
Tree::Tree(const Tree& other) : std::enable_shared_from_this<Tree>(), tree_lock(std::make_unique<utility::recursive_shared_mutex>()) {
  for (const ChildEntry& entry : other.get_children()) {
    std::shared_ptr<Tree> copy = entry.tree->clone();
    copy->parent = this;
    copy->tree_lock.reset();
    copy->name = entry.name;
    set_children_by_name(entry.name, std::move(copy), entry.order);
  }
}

// The moved children must point back to this node; other's children are cleared so its destructor
// releases nothing. A non-root source has no lock, so a tree moved from it has none either.
Tree::Tree(Tree&& other) noexcept
    : std::enable_shared_from_this<Tree>(),
      children(std::move(other.children)),
      parent(other.parent),
      name(std::move(other.name)),
      order(other.order),
      tree_lock(std::move(other.tree_lock)) {
  other.children.clear();
  for (const ChildEntry& entry : children) {
    entry.tree->parent = this;
  }
}

// Each child still held elsewhere is detached here before the entries drop their references.
Tree::~Tree() {
  for (const ChildEntry& entry : children) {
    release(entry.tree);
  }
}

// A child that outlives its entry (someone else still holds it) becomes a root of its own,
// so that a later get_root() or lock() through it never reaches a destroyed parent.
void Tree::release(const std::shared_ptr<Tree>& child) {
  // A use count above one means a reference beyond the child entry exists; the parent check leaves
  // alone a child that already hangs under another node.
  if (child && child.use_count() > 1 && child->parent == this) {
    child->parent = nullptr;
    child->order.reset();
    if (!child->tree_lock) {
      child->tree_lock = std::make_unique<utility::recursive_shared_mutex>();
    }
  }
}

Tree* Tree::get_root() {
  Tree* node = this;
  while (node->parent != nullptr) {
    node = node->parent;
  }
  return node;
}

// Shares the walk of the non-const version; nothing is modified.
const Tree* Tree::get_root() const { return const_cast<Tree*>(this)->get_root(); }

Tree* Tree::get_parent() { return parent; }

const Tree* Tree::get_parent() const { return parent; }

const Name& Tree::get_name() const { return name; }

std::optional<int> Tree::get_order() const { return order; }

// Built from the back into a text of the final size; names are valid path elements.
Path Tree::get_path() const {
  // First pass: one slash plus the name length for every node below the root.
  std::size_t size = 0;
  bool unnamed = false;
  for (const Tree* node = this; node->parent != nullptr; node = node->parent) {
    size += node->name.as_string().size() + 1;
    unnamed = unnamed || node->name.as_string().empty();
  }
  // Only the root itself gives size zero; its path is "/".
  if (size == 0) {
    return Path(ROOT_ELEMENT, Path::Unchecked{});
  }
  // Second pass: names are written right to left into a text already filled with slashes. For
  // root/a/b: size 4, text "////"; b goes to index 3 giving "///b", then a to index 1 giving
  // "/a/b".
  std::string text(size, '/');
  std::size_t end = size;
  for (const Tree* node = this; node->parent != nullptr; node = node->parent) {
    const std::string& element = node->name.as_string();
    end -= element.size();
    text.replace(end, element.size(), element);
    --end;
  }
  // An empty name on the way makes no valid path: refused as the checking constructor does.
  return unnamed ? Path(std::move(text)) : Path(std::move(text), Path::Unchecked{});
}

Path Tree::get_relative_path_to(const Tree& other) const {
  // Nodes of different trees have no relative path.
  if (get_root() != other.get_root()) {
    throw std::invalid_argument("Trees don't belong to each other.");
  }
  return get_path().get_relative_to(other.get_path());
}

// Walks the path from the root or from this node; reported is only the path named in the
// exception.
const Tree& Tree::resolve(const Path& path, const Path& reported) const {
  const Tree* current = path.is_absolute() ? get_root() : this;
  for (auto it = path.begin(); it != path.end(); ++it) {
    const std::string_view element = it.view();
    if (element == Path::PARENT_LINK) {
      // A parent link at the root stays at the root instead of failing.
      if (current->parent != nullptr) {
        current = current->parent;
      }
    } else if (element != Path::SELF_LINK && element != ROOT_ELEMENT) {
      current = current->find_child(element);
      if (current == nullptr) {
        throw PathNotFoundException(reported);
      }
    }
  }
  return *current;
}

// Reuses the const walk; the const_cast is fine because this node itself is non-const.
Tree& Tree::get_tree(const Path& path) {
  return const_cast<Tree&>(static_cast<const Tree*>(this)->get_tree(path));
}

const Tree& Tree::get_tree(const Path& path) const {
  // An empty path is refused before any walk.
  if (path.is_empty()) {
    throw std::invalid_argument("Path cannot be empty.");
  }
  return resolve(path, path);
}

// The walk of resolve without the exception: a missing child is common here (optional children,
// listeners looking for them on every write), and unwinding costs microseconds.
bool Tree::has_tree(const Path& path) const {
  if (path.is_empty()) {
    throw std::invalid_argument("Path cannot be empty");
  }
  const Tree* current = path.is_absolute() ? get_root() : this;
  for (auto it = path.begin(); it != path.end(); ++it) {
    const std::string_view element = it.view();
    if (element == Path::PARENT_LINK) {
      if (current->parent != nullptr) {
        current = current->parent;
      }
    } else if (element != Path::SELF_LINK && element != ROOT_ELEMENT) {
      current = current->find_child(element);
      if (current == nullptr) {
        return false;
      }
    }
  }
  return true;
}

const Tree* Tree::find_child(std::string_view name) const {
  // Looks up by string_view through the transparent hash and equality, so no Name has to be built
  // for the lookup.
  const auto& by_child_name = children.get<by_name>();
  const auto found = by_child_name.find(name, detail::NameHash(), detail::NameEqual());
  return found == by_child_name.end() ? nullptr : found->tree.get();
}

// The node that holds the last element of a path to change, and that element: refuses the
// empty and the root path and walks the absolute, canonical form up to its last element.
std::pair<Tree*, std::string> Tree::parent_for_change(const Path& reported) {
  if (reported.is_empty() || reported.is_root()) {
    throw std::invalid_argument("Path cannot be empty or root.");
  }
  // Relative paths are resolved against this node's path, so the walk can always start at the
  // root.
  const Path absolute = get_path().get_absolute_from(reported);
  if (absolute.is_root()) {
    throw std::invalid_argument("Path cannot be empty or root.");
  }
  const std::vector<std::string> elements = absolute.as_vector();
  Tree* current = get_root();
  // Starts at index 1, so the first element of the absolute form is never looked up as a child,
  // and stops before the last, which is returned unresolved.
  for (std::size_t i = 1; i + 1 < elements.size(); ++i) {
    const auto& by_child_name = current->children.get<by_name>();
    // A text that is no valid Name can match no child, so it is treated as missing.
    const auto found = Name::verify(elements[i]) ? by_child_name.find(Name(elements[i])) : by_child_name.end();
    if (found == by_child_name.end()) {
      throw PathNotFoundException(reported);
    }
    current = found->tree.get();
  }
  return {current, elements.back()};
}

Tree& Tree::put_tree(const Path& path, const Tree& other, std::optional<int> position) {
  const auto [target_node, last] = parent_for_change(path);
  if (!Name::verify(last)) {
    throw PathNotFoundException(path);  // a parent link left above the root
  }
  Tree& target = *target_node;
  std::shared_ptr<Tree> copy = other.clone();
  [[maybe_unused]] const Tree& copied = *copy;
  // clone must keep the dynamic type of derived trees.
  assert(typeid(copied) == typeid(other));
  copy->parent = &target;
  // The copy joins the target's tree, whose root lock guards it.
  copy->tree_lock.reset();
  copy->name = Name(last);
  // The reference stays valid after the move because the child table holds the node.
  Tree& stored = *copy;
  target.set_children_by_name(Name(last), std::move(copy), position);
  return stored;
}

void Tree::remove_tree(const Path& path) {
  const auto [target, last] = parent_for_change(path);
  // A last element that is no valid name names nothing, so there is nothing to remove.
  if (!Name::verify(last)) {
    return;
  }
  auto& by_child_name = target->children.get<by_name>();
  const auto found = by_child_name.find(Name(last));
  if (found != by_child_name.end()) {
    // Holds the child across the erase, so it is not destroyed there and release can see whether
    // anyone else still holds it.
    const std::shared_ptr<Tree> child = found->tree;
    by_child_name.erase(found);
    target->release(child);
  }
}

void Tree::clear_tree() {
  // The table is emptied before the releases, so this node has no children while the old ones are
  // detached; old drops its references at the end of the scope.
  Children old;
  old.swap(children);
  for (const ChildEntry& entry : old) {
    release(entry.tree);
  }
}

void Tree::set_children_by_name(const Name& child_name, std::shared_ptr<Tree> child,
                                std::optional<int> position) {
  auto& by_child_name = children.get<by_name>();
  const auto found = by_child_name.find(child_name);
  if (found != by_child_name.end()) {
    // Kept until after the swap, so the replaced node can be released and, if held elsewhere,
    // become a root.
    const std::shared_ptr<Tree> previous = found->tree;
    child->order = position;
    by_child_name.modify(found, [&](ChildEntry& entry) {
      entry.tree = std::move(child);
      // Without a position, the replaced entry keeps its old place in the order.
      if (position) {
        entry.order = *position;
      }
    });
    release(previous);
    return;
  }
  // A new child without a position gets NO_EXPLICIT_ORDER as its order key.
  const int key = position.value_or(NO_EXPLICIT_ORDER);
  child->order = key;
  children.insert(ChildEntry{child_name, std::move(child), key});
}

const ChildrenByOrder& Tree::get_children() const { return children.get<by_order>(); }

// Walks up itself: every lock and release of a node comes here.
utility::recursive_shared_mutex& Tree::root_lock() const {
  const Tree* root = this;
  while (root->parent != nullptr) {
    root = root->parent;
  }
  // Only a root has a lock: children lose theirs when inserted, and detached ones get a new one.
  assert(root->tree_lock != nullptr);
  return *root->tree_lock;
}

// Every lock operation goes to the root's recursive mutex, so locking any node locks the whole
// tree and the same thread may lock again.
void Tree::lock() { root_lock().lock(); }

bool Tree::try_lock() { return root_lock().try_lock(); }

void Tree::unlock() { root_lock().unlock(); }

void Tree::lock_shared() const { root_lock().lock_shared(); }

bool Tree::try_lock_shared() const { return root_lock().try_lock_shared(); }

void Tree::unlock_shared() const { root_lock().unlock_shared(); }

}  // namespace kx::information_model
