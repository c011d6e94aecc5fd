/*
 * ItemWrapper holds an Item either OWNED, through a shared_ptr, or VIEWED, through a weak_ptr plus
 * a raw pointer. DomainWrapper and VariableWrapper create a new shared Domain or Variable and hand
 * it to ItemWrapper. Copies never share ownership, so only the wrapper that made an item keeps it
 * alive, and is_available reports whether the item still exists.
 */
#include "kx/information_model/pattern/detail/item_wrapper.hpp"

namespace kx::information_model::pattern::detail {

// weak_from_this yields an empty weak_ptr when the item is not managed by a shared_ptr. Such a
// view reports not available from the start.
ItemWrapper::ItemWrapper(Item& item) : item_(std::in_place_index<VIEWED>, View{item.weak_from_this(), &item}) {}

// The copy is always a view. When the source owns the item, the copy stores a weak_ptr to it plus
// the raw pointer, so copies never extend the item's lifetime.
ItemWrapper::ItemWrapper(const ItemWrapper& other) : item_(std::in_place_index<VIEWED>) {
  View& view = std::get<VIEWED>(item_);
  if (const std::shared_ptr<Item>* owned = std::get_if<OWNED>(&other.item_)) {
    view.weak = *owned;
    view.item = owned->get();
  } else {
    view = std::get<VIEWED>(other.item_);
  }
}

// The parameter is taken by value and then moved in. Assigning from an lvalue goes through the
// copy constructor above, so this wrapper ends up viewing rather than owning.
ItemWrapper& ItemWrapper::operator=(ItemWrapper other) noexcept {
  item_ = std::move(other.item_);
  return *this;
}

// An owned item is available while its shared_ptr is non-null. A viewed item is available until
// its weak_ptr expires.
bool ItemWrapper::is_available() const noexcept {
  if (const std::shared_ptr<Item>* owned = std::get_if<OWNED>(&item_)) {
    return *owned != nullptr;
  }
  return !std::get<VIEWED>(item_).weak.expired();
}

DomainWrapper::DomainWrapper(pattern_type::PatternType type, std::string description,
                             std::optional<Identity> identity)
    : ItemWrapper(std::make_shared<Domain>(std::move(type), std::move(description), std::move(identity))) {}

VariableWrapper::VariableWrapper(Value value, std::string description)
    : ItemWrapper(std::make_shared<Variable>(std::move(value), std::move(description))) {}

} // namespace kx::information_model::pattern::detail
