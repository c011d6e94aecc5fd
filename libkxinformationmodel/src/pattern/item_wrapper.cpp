#include "kx/information_model/pattern/detail/item_wrapper.hpp"

namespace kx::information_model::pattern::detail {

namespace {

std::weak_ptr<Item> weak_reference_to(Item& item) {
  const std::shared_ptr<Tree> self = item.weak_from_this().lock();
  if (!self) {
    return {};
  }
  // Shares the tree's ownership record; no cast through the hierarchy is needed.
  return std::shared_ptr<Item>(self, &item);
}

} // namespace

ItemWrapper::ItemWrapper(Item& item) : item_(weak_reference_to(item)) {}

ItemWrapper::ItemWrapper(const ItemWrapper& other)
    : item_(std::in_place_index<VIEWED>,
            other.item_.index() == OWNED ? std::weak_ptr<Item>(std::get<OWNED>(other.item_))
                                         : std::get<VIEWED>(other.item_)) {}

ItemWrapper& ItemWrapper::operator=(ItemWrapper other) noexcept {
  item_ = std::move(other.item_);
  return *this;
}

bool ItemWrapper::is_available() const noexcept {
  if (const std::shared_ptr<Item>* owned = std::get_if<OWNED>(&item_)) {
    return *owned != nullptr;
  }
  return !std::get<VIEWED>(item_).expired();
}

DomainWrapper::DomainWrapper(pattern_type::PatternType type, std::string description,
                             std::optional<Identity> identity)
    : ItemWrapper(std::make_shared<Domain>(std::move(type), std::move(description), std::move(identity))) {}

VariableWrapper::VariableWrapper(Value value, std::string description)
    : ItemWrapper(std::make_shared<Variable>(std::move(value), std::move(description))) {}

} // namespace kx::information_model::pattern::detail
