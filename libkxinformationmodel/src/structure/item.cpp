/*
 * Items are the nodes of the model tree, each tagged with an ITEM_TYPE, and links are items that
 * point elsewhere by path. get_item walks a path element by element, from this item or from the
 * root for an absolute path, and follows links on the way and at the end. All nested resolutions
 * share one pass counter. get_absolute_path builds an item's address from the nearest enclosing
 * domain that has an identity.
 */
#include "kx/information_model/structure/item.hpp"

#include <string>
#include <string_view>

#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/invalid_absolute_path_exception.hpp"
#include "kx/information_model/structure/link.hpp"

namespace kx::information_model {

namespace {

const std::string ROOT_ELEMENT = "/";

const Link* as_link(const Item* item) {
  return item->get_item_type() == ITEM_TYPE::LINK ? static_cast<const Link*>(item) : nullptr;
}

} // namespace

InvalidAbsolutePathException::InvalidAbsolutePathException(const std::string& path)
    : message_("Invalid absolute path. Relative path: " + path) {}

const char* InvalidAbsolutePathException::what() const noexcept { return message_.c_str(); }

Item::Item(ITEM_TYPE item_type, std::string description)
    : item_type_(item_type), description_(std::move(description)) {}

// Every node of a model tree is an item.
Item* Item::get_root() { return static_cast<Item*>(Tree::get_root()); }

const Item* Item::get_root() const { return static_cast<const Item*>(Tree::get_root()); }

Item* Item::get_parent() { return static_cast<Item*>(Tree::get_parent()); }

const Item* Item::get_parent() const { return static_cast<const Item*>(Tree::get_parent()); }

// Reuses the const walk and removes const from its result, since this object itself is non-const.
Item& Item::get_item(const Path& path, bool from_link) {
  return const_cast<Item&>(static_cast<const Item*>(this)->get_item(path, from_link));
}

const Item& Item::get_item(const Path& path, bool from_link) const {
  int passes = 0;
  return resolve(path, from_link, passes);
}

// One pass walks one path; a link at its end starts the next pass with the link's target. The
// passes of nested resolutions (links on the way) count together, so a cycle ends after
// MAX_LINK_PASSES.
const Item& Item::resolve(const Path& path, bool from_link, int& passes) const {
  const Item* start = this;
  // The path of this pass: the one asked for, then a link's own target (links do not change
  // while their tree is locked).
  const Path* pass_path = &path;
  for (;;) {
    if (++passes > MAX_LINK_PASSES) {
      throw PathNotFoundException(*pass_path);
    }
    const Item* current = pass_path->is_absolute() ? get_root() : start;
    const Path::Iterator end = pass_path->end();
    for (auto it = pass_path->begin(); it != end; ++it) {
      // A link reached in the middle of a path is replaced by its resolved target before the next
      // element is applied, unless it is the start item of a pass that resolves a link.
      if (const Link* link = as_link(current)) {
        if (link->get_link().is_empty()) {
          throw PathNotFoundException(*pass_path);
        }
        if (!(current == start && from_link)) {
          current = &link->resolve(link->get_link(), true, passes);
        }
      }
      const std::string_view element = it.view();
      // ".." at the root stays at the root.
      if (element == Path::PARENT_LINK) {
        if (current->get_parent() != nullptr) {
          current = current->get_parent();
        }
      } else if (element == ROOT_ELEMENT) {
        current = current->get_root();
      } else if (element != Path::SELF_LINK) {
        const Tree* child = current->find_child(element);
        if (child == nullptr) {
          // The message names only the missing element, not the whole path.
          throw PathNotFoundException(Path(std::string(element)));
        }
        current = static_cast<const Item*>(child);
      }
    }
    const Link* link = as_link(current);
    if (link == nullptr) {
      return *current;
    }
    if (link->get_link().is_empty()) {
      throw PathNotFoundException(*pass_path);
    }
    // A path that ends on the link its pass started from returns that link instead of following it
    // again.
    if (current == start && from_link) {
      return *current;
    }
    pass_path = &link->get_link();
    start = link;
    from_link = true;
  }
}

// Searches upward from this item, itself included, for the first domain with an identity and
// expresses this item relative to it; if there is none, it throws InvalidAbsolutePathException
// with the tree path.
AbsolutePath Item::get_absolute_path() const {
  for (const Item* item = this; item != nullptr; item = item->get_parent()) {
    if (item->get_item_type() != ITEM_TYPE::DOMAIN) {
      continue;
    }
    const auto* domain = static_cast<const Domain*>(item);
    if (domain->get_identity()) {
      return AbsolutePath(*domain->get_identity(), domain->get_pattern_type(), domain->get_relative_path_to(*this));
    }
  }
  throw InvalidAbsolutePathException(get_path().as_string());
}

} // namespace kx::information_model
