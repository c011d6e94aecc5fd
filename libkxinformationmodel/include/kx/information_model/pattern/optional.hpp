#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "kx/information_model/pattern/detail/item_wrapper.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/structure/variable.hpp"

namespace kx::information_model::pattern {

template <typename T>
class Optional;

/// The untyped form: the parent domain (weakly) and the child's path, nothing bound.
template <>
class Optional<void> {
public:
  Optional(std::weak_ptr<Domain> parent, Path path) : parent_(std::move(parent)), path_(std::move(path)) {}

  const std::weak_ptr<Domain>& get_parent() const noexcept { return parent_; }
  const Path& get_path() const noexcept { return path_; }

private:
  std::weak_ptr<Domain> parent_;
  Path path_;
};

namespace detail {

template <typename T>
struct is_var : std::false_type {};
template <typename X>
struct is_var<Var<X>> : std::true_type {};

/// What every optional child has: a weak reference to the parent domain, the child's path and
/// the bound view of the child (T is a Var<X> or a pattern class). Every operation but has_value
/// throws std::bad_weak_ptr once the parent is gone. No locking of its own.
template <typename T>
class OptionalBase {
public:
  /// Takes the parent and the path; binds when the child is present (InapplicablePattern for a
  /// child domain of a type T does not accept). std::bad_weak_ptr when the parent is gone.
  explicit OptionalBase(const Optional<void>& untyped);
  /// No parent: never present; behaves as an accessor whose parent is gone. Assigning an
  /// accessor made for a parent takes that one over.
  OptionalBase() = default;

  /// Whether the parent exists, the child is there and this object is bound. A child made by
  /// someone else counts as absent until it is bound here.
  bool has_value() const;

  /// Creates the child when absent (with the value of its type or the pattern's new form, no
  /// order, no notification), then binds to the child now at the path.
  T& get_or_create();

  /// The bound view; an unbound object, or one whose child is gone, first runs get_or_create.
  T& operator*() { return ensure_bound(); }
  T* operator->() { return &ensure_bound(); }

  const Path& get_path() const noexcept { return path_; }

  /// The parent, held for the caller's operation; std::bad_weak_ptr when it is gone.
  std::shared_ptr<Domain> lock_parent() const {
    std::shared_ptr<Domain> parent = parent_.lock();
    if (!parent) {
      throw std::bad_weak_ptr();
    }
    return parent;
  }

protected:
  bool is_present(const Domain& parent) const {
    if constexpr (is_var<T>::value) {
      return parent.has_variable(path_);
    } else {
      return parent.has_domain(path_);
    }
  }

  T& ensure_bound() {
    if (!cache_ || !cache_->is_available()) {
      return get_or_create();
    }
    return *cache_;
  }

  std::weak_ptr<Domain> parent_;
  Path path_;
  std::optional<T> cache_;
};

template <typename T>
OptionalBase<T>::OptionalBase(const Optional<void>& untyped) : path_(untyped.get_path()) {
  const std::shared_ptr<Domain> parent = untyped.get_parent().lock();
  if (!parent) {
    throw std::bad_weak_ptr();
  }
  parent_ = parent;
  if (is_present(*parent)) {
    get_or_create();
  }
}

template <typename T>
bool OptionalBase<T>::has_value() const {
  const std::shared_ptr<Domain> parent = parent_.lock();
  return parent && cache_.has_value() && is_present(*parent);
}

template <typename T>
T& OptionalBase<T>::get_or_create() {
  const std::shared_ptr<Domain> parent = lock_parent();
  if constexpr (is_var<T>::value) {
    if (!parent->has_variable(path_)) {
      parent->put_variable(path_, T().get_variable(), std::nullopt);
    }
    Variable& child = parent->get_variable(path_);
    cache_.reset();
    cache_.emplace(child);
  } else {
    if (!parent->has_domain(path_)) {
      parent->put_domain(path_, T().get_domain(), std::nullopt);
    }
    Domain& child = parent->get_domain(path_);
    cache_.reset();
    cache_.emplace(child);
  }
  return *cache_;
}

} // namespace detail

/// An optional child domain viewed through the pattern class T.
template <typename T>
class Optional : public detail::OptionalBase<T> {
public:
  using detail::OptionalBase<T>::OptionalBase;
};

/// An optional variable child, which is also set, created and removed through this object.
template <typename X>
class Optional<Var<X>> : public detail::OptionalBase<Var<X>> {
public:
  using detail::OptionalBase<Var<X>>::OptionalBase;

  /// Sets the child (hook and listeners run, BadValueTypeException for another stored type) or,
  /// when absent, creates it holding the value without notification and binds to it.
  Optional& operator=(const X& value);
  /// A value as above; an empty one removes a present, bound child and does nothing otherwise.
  template <typename O, typename = std::enable_if_t<std::is_same_v<std::decay_t<O>, std::optional<X>>>>
  Optional& operator=(O&& value) {
    return assign(std::forward<O>(value));
  }
  Optional& operator=(std::nullopt_t) { return assign(std::nullopt); }

  /// The same as the two assignments.
  Optional& assign(const std::optional<X>& value);
  Optional& set_value(const X& value) { return *this = value; }

private:
  using Base = detail::OptionalBase<Var<X>>;
};

template <typename X>
Optional<Var<X>>& Optional<Var<X>>::operator=(const X& value) {
  const std::shared_ptr<Domain> parent = Base::lock_parent();
  if (parent->has_variable(Base::path_)) {
    Var<X>(parent->get_variable(Base::path_)).set(value);
    return *this;
  }
  parent->put_variable(Base::path_, Var<X>(value, "").get_variable(), std::nullopt);
  Base::get_or_create();
  return *this;
}

template <typename X>
Optional<Var<X>>& Optional<Var<X>>::assign(const std::optional<X>& value) {
  if (value) {
    return *this = *value;
  }
  if (Base::has_value()) {
    const std::shared_ptr<Domain> parent = Base::lock_parent();
    parent->remove_variable(Base::path_);
    Base::cache_.reset();
  }
  return *this;
}

/// Absent on both sides: equal; present on one: unequal; otherwise the values compared, values of
/// different kinds (type, array flag, symbol list) being unequal.
bool operator==(const Optional<Var<Value>>& a, const Optional<Var<Value>>& b);
bool operator!=(const Optional<Var<Value>>& a, const Optional<Var<Value>>& b);

/// The optional child at the path below the parent's domain; std::bad_weak_ptr when no shared
/// pointer holds that domain. The untyped form does not look at the child.
template <typename T>
Optional<T> make_optional(const detail::DomainWrapper& parent, Path path);

template <>
Optional<void> make_optional<void>(const detail::DomainWrapper& parent, Path path);

template <typename T>
Optional<T> make_optional(const detail::DomainWrapper& parent, Path path) {
  return Optional<T>(make_optional<void>(parent, std::move(path)));
}

extern template class detail::OptionalBase<Var<Value>>;
extern template class detail::OptionalBase<Var<bool>>;
extern template class detail::OptionalBase<Var<int>>;
extern template class detail::OptionalBase<Var<unsigned int>>;
extern template class detail::OptionalBase<Var<std::string>>;
extern template class detail::OptionalBase<Var<Duration>>;
extern template class detail::OptionalBase<Var<TimePoint>>;
extern template class detail::OptionalBase<Var<Path>>;
extern template class detail::OptionalBase<Var<symbol_list::STATE>>;
extern template class detail::OptionalBase<Var<symbol_list::AGGREGATE_ALARM_STATE>>;
extern template class detail::OptionalBase<Var<symbol_list::QUALIFICATION_STATUS>>;
extern template class detail::OptionalBase<Var<symbol_list::DISQUALIFICATION_REASON>>;
extern template class detail::OptionalBase<Var<symbol_list::RECURRING_TASK_RESULT>>;
extern template class detail::OptionalBase<Var<symbol_list::LID_CMD>>;
extern template class detail::OptionalBase<Var<symbol_list::CMD>>;
extern template class Optional<Var<Value>>;
extern template class Optional<Var<bool>>;
extern template class Optional<Var<int>>;
extern template class Optional<Var<Duration>>;
extern template class Optional<Var<TimePoint>>;
extern template Optional<Var<bool>> make_optional<Var<bool>>(const detail::DomainWrapper&, Path);
extern template Optional<Var<symbol_list::STATE>> make_optional<Var<symbol_list::STATE>>(const detail::DomainWrapper&,
                                                                                          Path);
extern template Optional<Var<Value>> make_optional<Var<Value>>(const detail::DomainWrapper&, Path);

} // namespace kx::information_model::pattern
