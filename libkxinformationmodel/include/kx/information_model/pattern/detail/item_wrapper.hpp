#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/identity.hpp"
#include "kx/information_model/structure/item.hpp"
#include "kx/information_model/structure/variable.hpp"

namespace kx::information_model::pattern::detail {

/// A handle on one item: it either owns a parentless item it created, or is a view that refers
/// weakly to an item owned elsewhere (normally by its parent in a tree). A view never keeps its
/// item alive; access through a view whose item is gone, or through a wrapper whose owned item
/// was moved away, throws std::bad_weak_ptr. No locking: callers hold the tree lock.
class ItemWrapper {
public:
  /// A view on the item; empty (not available) when no shared pointer holds the item.
  ItemWrapper(Item& item);
  /// Always a view on the same item, also from an owning wrapper.
  ItemWrapper(const ItemWrapper& other);
  /// Takes over other's ownership or view; other holds nothing afterwards.
  ItemWrapper(ItemWrapper&& other) noexcept = default;
  /// Takes over the argument: from a named wrapper this becomes a view, from a temporary it takes
  /// the ownership. What this held before is released.
  ItemWrapper& operator=(ItemWrapper other) noexcept;
  ~ItemWrapper() = default;

  bool is_available() const noexcept;

  const Item& get_item() const { return const_cast<ItemWrapper*>(this)->get_item(); }
  Item& get_item() {
    if (const std::shared_ptr<Item>* owned = std::get_if<OWNED>(&item_)) {
      if (!*owned) {
        throw std::bad_weak_ptr();
      }
      return **owned;
    }
    // The item still has an owner: the tree keeps it while the caller holds the tree lock.
    const View& view = std::get<VIEWED>(item_);
    if (view.weak.expired()) {
      throw std::bad_weak_ptr();
    }
    return *view.item;
  }

  operator const Item&() const { return get_item(); }
  operator Item&() { return get_item(); }
  const Item* operator->() const { return &get_item(); }
  Item* operator->() { return &get_item(); }
  const Item& operator*() const { return get_item(); }
  Item& operator*() { return get_item(); }

  /// The exclusive and the shared side of the lock of the item's tree (Lockable and
  /// SharedLockable, for the standard scoped locks).
  void lock() { get_item().lock(); }
  bool try_lock() { return get_item().try_lock(); }
  void unlock() { get_item().unlock(); }
  void lock_shared() const { get_item().lock_shared(); }
  bool try_lock_shared() const { return get_item().try_lock_shared(); }
  void unlock_shared() const { get_item().unlock_shared(); }

protected:
  /// Owns the item.
  explicit ItemWrapper(std::shared_ptr<Item> owned) noexcept : item_(std::move(owned)) {}

private:
  static constexpr std::size_t OWNED = 0;
  static constexpr std::size_t VIEWED = 1;

  // The item's own weak self-reference (empty or expired when no shared pointer holds it) and the
  // item.
  struct View {
    std::weak_ptr<Tree> weak;
    Item* item = nullptr;
  };

  std::variant<std::shared_ptr<Item>, View> item_;
};

/// An ItemWrapper read as a domain.
class DomainWrapper : public ItemWrapper {
public:
  /// Owns a new parentless domain.
  DomainWrapper(pattern_type::PatternType type, std::string description, std::optional<Identity> identity);
  /// A view, as ItemWrapper(Item&).
  DomainWrapper(Domain& domain) : ItemWrapper(domain) {}

  const Domain& get_domain() const { return static_cast<const Domain&>(get_item()); }
  Domain& get_domain() { return static_cast<Domain&>(get_item()); }

  operator const Domain&() const { return get_domain(); }
  operator Domain&() { return get_domain(); }
  const Domain* operator->() const { return &get_domain(); }
  Domain* operator->() { return &get_domain(); }
  const Domain& operator*() const { return get_domain(); }
  Domain& operator*() { return get_domain(); }
};

/// An ItemWrapper read as a variable, with forwarders for the variable's properties. None of the
/// setters runs the hook or the listeners.
class VariableWrapper : public ItemWrapper {
public:
  /// Owns a new parentless variable.
  VariableWrapper(Value value, std::string description);
  /// A view, as ItemWrapper(Item&).
  VariableWrapper(Variable& variable) : ItemWrapper(variable) {}

  const Variable& get_variable() const { return static_cast<const Variable&>(get_item()); }
  Variable& get_variable() { return static_cast<Variable&>(get_item()); }
  operator const Variable&() const { return get_variable(); }
  operator Variable&() { return get_variable(); }

  TimePoint get_timestamp() const { return get_variable().get_timestamp(); }
  void set_timestamp(TimePoint timestamp) { get_variable().set_timestamp(timestamp); }
  TimePoint get_modified_timestamp() const { return get_variable().get_modified_timestamp(); }
  void set_modified_timestamp(TimePoint timestamp) { get_variable().set_modified_timestamp(timestamp); }
  const symbol_list::QUALITY& get_quality() const { return get_variable().get_quality(); }
  void set_quality(symbol_list::QUALITY quality) { get_variable().set_quality(quality); }
  const symbol_list::LIMIT& get_limit() const { return get_variable().get_limit(); }
  void set_limit(symbol_list::LIMIT limit) { get_variable().set_limit(limit); }
  const std::string& get_engineering_unit() const { return get_variable().get_engineering_unit(); }
  void set_engineering_unit(std::string unit) { get_variable().set_engineering_unit(std::move(unit)); }
  const std::optional<bool>& get_writable() const { return get_variable().get_writable(); }
  void set_writable(std::optional<bool> writable) { get_variable().set_writable(writable); }
  const std::optional<Range<Value>>& get_range() const { return get_variable().get_range(); }
  void set_range(std::optional<Range<Value>> range) { get_variable().set_range(std::move(range)); }
  const std::optional<Delta<Value>>& get_delta() const { return get_variable().get_delta(); }
  void set_delta(std::optional<Delta<Value>> delta) { get_variable().set_delta(std::move(delta)); }
  const std::optional<symbol_list::HISTORY_KIND>& get_history_kind() const {
    return get_variable().get_history_kind();
  }
  void set_history_kind(std::optional<symbol_list::HISTORY_KIND> kind) { get_variable().set_history_kind(kind); }
  const std::optional<int>& get_fractional_digits() const { return get_variable().get_fractional_digits(); }
  void set_fractional_digits(std::optional<int> digits) { get_variable().set_fractional_digits(digits); }
  const std::optional<Value>& get_default_value() const { return get_variable().get_default_value(); }
  void set_default_value(std::optional<Value> value) { get_variable().set_default_value(std::move(value)); }
  Variable::OnChange get_on_change() const { return get_variable().get_on_change(); }
  void set_on_change(Variable::OnChange on_change) { get_variable().set_on_change(std::move(on_change)); }

  /// Writes the default value with the hook and the listeners; std::logic_error
  /// "Default value not set" when there is none.
  void reset_to_default_value() { get_variable().reset_to_default_value(); }

  bool has_on_changed(const std::string& name) const { return get_variable().has_on_changed(name); }
  bool insert_on_changed(std::string name, Variable::OnChanged listener) {
    return get_variable().insert_on_changed(std::move(name), std::move(listener));
  }
  bool remove_on_changed(const std::string& name) { return get_variable().remove_on_changed(name); }
};

} // namespace kx::information_model::pattern::detail
