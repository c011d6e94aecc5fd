/*
 * A link is an item with an empty description that stores the path it points to.
 */
#include "kx/information_model/structure/link.hpp"

namespace kx::information_model {

Link::Link(Path target) : Item(ITEM_TYPE::LINK, ""), target_(std::move(target)) {}

std::shared_ptr<Tree> Link::clone() const { return std::make_shared<Link>(*this); }

} // namespace kx::information_model
