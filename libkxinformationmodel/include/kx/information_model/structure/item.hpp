#pragma once

#include <string>

#include "kx/information_model/structure/absolute_path.hpp"
#include "kx/information_model/structure/item_type.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/structure/tree.hpp"

namespace kx::information_model {

/// A node of a model: a domain, a variable or a link, with a description. Every node of a model
/// tree is an item.
class Item : public Tree {
public:
  /// Links followed while resolving one path, beyond which the links are taken as a cycle.
  static constexpr int MAX_LINK_PASSES = 64;

  ITEM_TYPE get_item_type() const noexcept { return item_type_; }
  const std::string& get_description() const noexcept { return description_; }
  void set_description(std::string description) { description_ = std::move(description); }

  Item* get_root();
  const Item* get_root() const;
  Item* get_parent();
  const Item* get_parent() const;

  /// The item at the path, following every link on the way and at its end. from_link is true
  /// only when a link resolves its own target: the link itself is then not followed again.
  /// PathNotFoundException for a missing element (naming it), for a link with an empty target,
  /// and after MAX_LINK_PASSES links (a cycle).
  Item& get_item(const Path& path, bool from_link);
  const Item& get_item(const Path& path, bool from_link) const;

  /// The address from the nearest identified domain at or above this item;
  /// InvalidAbsolutePathException when there is none.
  AbsolutePath get_absolute_path() const;

protected:
  Item(ITEM_TYPE item_type, std::string description);
  Item(const Item& other) = default;

private:
  const Item& resolve(const Path& path, bool from_link, int& passes) const;

  ITEM_TYPE item_type_;
  std::string description_;
};

} // namespace kx::information_model
