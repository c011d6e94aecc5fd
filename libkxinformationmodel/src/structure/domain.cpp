/*
 * Domain is the item kind that holds other items. It adds typed lookup, removal and insertion by
 * path on top of the generic tree operations of Item and Tree. Lookups cast the tree at a path to
 * the requested kind, and removals check that kind before removing. Every put first runs
 * fill_domain, so the missing intermediate domains of the path exist. A domain also carries a
 * pattern type and an optional identity.
 */
#include "kx/information_model/structure/domain.hpp"

#include <stdexcept>
#include <typeinfo>

#include "kx/information_model/structure/link.hpp"
#include "kx/information_model/structure/variable.hpp"

namespace kx::information_model {

namespace {

const std::string ROOT_ELEMENT = "/";

template <typename T>
bool has_kind(const Domain& domain, const Path& path, ITEM_TYPE kind) {
  // Tests existence first, so get_tree runs only for a path that exists.
  return domain.has_tree(path) && static_cast<const Item&>(domain.get_tree(path)).get_item_type() == kind;
}

} // namespace

Domain::Domain(pattern_type::PatternType pattern_type, std::string description, std::optional<Identity> identity)
    : Item(ITEM_TYPE::DOMAIN, std::move(description)),
      pattern_type_(std::move(pattern_type)),
      identity_(std::move(identity)) {}

std::shared_ptr<Tree> Domain::clone() const { return std::make_shared<Domain>(*this); }

bool Domain::is_empty() const { return get_children().empty(); }

bool Domain::has_domain(const Path& path) const { return has_kind<Domain>(*this, path, ITEM_TYPE::DOMAIN); }

bool Domain::has_variable(const Path& path) const { return has_kind<Variable>(*this, path, ITEM_TYPE::VARIABLE); }

bool Domain::has_link(const Path& path) const { return has_kind<Link>(*this, path, ITEM_TYPE::LINK); }

// dynamic_cast on a reference throws std::bad_cast when the item at the path is of another kind.
Domain& Domain::get_domain(const Path& path) { return dynamic_cast<Domain&>(get_tree(path)); }

const Domain& Domain::get_domain(const Path& path) const { return dynamic_cast<const Domain&>(get_tree(path)); }

Variable& Domain::get_variable(const Path& path) { return dynamic_cast<Variable&>(get_tree(path)); }

const Variable& Domain::get_variable(const Path& path) const {
  return dynamic_cast<const Variable&>(get_tree(path));
}

Link& Domain::get_link(const Path& path) { return dynamic_cast<Link&>(get_tree(path)); }

const Link& Domain::get_link(const Path& path) const { return dynamic_cast<const Link&>(get_tree(path)); }

void Domain::remove_domain(const Path& path) {
  // The lookup serves only as a kind check: a path that holds another kind throws before anything
  // is removed.
  get_domain(path);
  remove_tree(path);
}

void Domain::remove_variable(const Path& path) {
  get_variable(path);
  remove_tree(path);
}

void Domain::remove_link(const Path& path) {
  get_link(path);
  remove_tree(path);
}

Domain& Domain::put_domain(const Path& path, const Domain& domain, std::optional<int> order) {
  // A domain of this very tree could gain the intermediate domains created below: store it as
  // it was before the call.
  if (domain.get_root() == get_root()) {
    const std::shared_ptr<Tree> before = domain.clone();
    fill_domain(path);
    return static_cast<Domain&>(put_tree(path, *before, order));
  }
  fill_domain(path);
  return static_cast<Domain&>(put_tree(path, domain, order));
}

Variable& Domain::put_variable(const Path& path, const Variable& variable, std::optional<int> order) {
  fill_domain(path);
  return static_cast<Variable&>(put_tree(path, variable, order));
}

Link& Domain::put_link(const Path& path, const Link& link, int order) {
  fill_domain(path);
  return static_cast<Link&>(put_tree(path, link, order));
}

// Creates each missing element except the last, below this domain or below the root for an
// absolute path. Each one becomes a domain with pattern ANY, no description and no identity, and
// the last element is left to put_tree. Example: for "a/b/c" with only "a" present, "a/b" is
// created. ".." stops at the root and "." is skipped.
void Domain::fill_domain(const Path& path) {
  if (path.is_empty()) {
    throw std::invalid_argument("Path cannot be empty.");
  }
  const std::vector<std::string> elements = path.as_vector();
  Domain* current = path.is_absolute() ? &dynamic_cast<Domain&>(*get_root()) : this;
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    const std::string& element = elements[i];
    if (element == Path::PARENT_LINK) {
      if (current->get_parent() != nullptr) {
        current = &dynamic_cast<Domain&>(*current->get_parent());
      }
    } else if (element == ROOT_ELEMENT) {
      current = &dynamic_cast<Domain&>(*current->get_root());
    } else if (element != Path::SELF_LINK) {
      const Path single(element);
      if (current->has_tree(single)) {
        // An existing element that is not a domain throws std::bad_cast here.
        current = &current->get_domain(single);
      } else {
        current = &static_cast<Domain&>(
            current->put_tree(single, Domain(pattern_type::ANY, "", std::nullopt), std::nullopt));
      }
    }
  }
}

} // namespace kx::information_model
