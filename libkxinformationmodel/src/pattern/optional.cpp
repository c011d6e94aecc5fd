/*
 * Implements the untyped make_optional, equality on optional value variables, and the explicit
 * instantiations of OptionalBase and Optional that other code links against. make_optional<void>
 * turns a parent wrapper into a shared owner of its domain plus a child path.
 */
#include "kx/information_model/pattern/optional.hpp"

namespace kx::information_model::pattern {

template <>
Optional<void> make_optional<void>(const detail::DomainWrapper& parent, Path path) {
  // A view does not make its tree read-only: the child is created and removed through it.
  Domain& domain = const_cast<Domain&>(parent.get_domain());
  // Locking the weak self-reference yields an owner only when the domain is held by a shared_ptr
  // that is still alive. Otherwise std::bad_weak_ptr is thrown.
  const std::shared_ptr<Tree> held = domain.weak_from_this().lock();
  if (!held) {
    throw std::bad_weak_ptr();
  }
  // The aliasing constructor shares ownership with the locked tree while pointing at the domain.
  // The domain therefore stays alive as long as the returned Optional holds it.
  return Optional<void>(std::shared_ptr<Domain>(held, &domain), std::move(path));
}

// Two absent optionals compare equal, and an absent and a present one compare unequal. Only when
// both are present are the stored values fetched through each parent and path and compared with
// values_equal.
bool operator==(const Optional<Var<Value>>& a, const Optional<Var<Value>>& b) {
  const bool a_present = a.has_value();
  if (a_present != b.has_value()) {
    return false;
  }
  if (!a_present) {
    return true;
  }
  return detail::values_equal(a.lock_parent()->get_variable(a.get_path()).get_value(),
                              b.lock_parent()->get_variable(b.get_path()).get_value());
}

bool operator!=(const Optional<Var<Value>>& a, const Optional<Var<Value>>& b) { return !(a == b); }

// Explicit instantiations compile these templates once in this file for the listed value and
// symbol types.
template class detail::OptionalBase<Var<Value>>;
template class detail::OptionalBase<Var<bool>>;
template class detail::OptionalBase<Var<int>>;
template class detail::OptionalBase<Var<unsigned int>>;
template class detail::OptionalBase<Var<std::string>>;
template class detail::OptionalBase<Var<Duration>>;
template class detail::OptionalBase<Var<TimePoint>>;
template class detail::OptionalBase<Var<Path>>;
template class detail::OptionalBase<Var<symbol_list::STATE>>;
template class detail::OptionalBase<Var<symbol_list::AGGREGATE_ALARM_STATE>>;
template class detail::OptionalBase<Var<symbol_list::QUALIFICATION_STATUS>>;
template class detail::OptionalBase<Var<symbol_list::DISQUALIFICATION_REASON>>;
template class detail::OptionalBase<Var<symbol_list::RECURRING_TASK_RESULT>>;
template class detail::OptionalBase<Var<symbol_list::LID_CMD>>;
template class detail::OptionalBase<Var<symbol_list::CMD>>;
template class Optional<Var<Value>>;
template class Optional<Var<bool>>;
template class Optional<Var<int>>;
template class Optional<Var<Duration>>;
template class Optional<Var<TimePoint>>;
template Optional<Var<bool>> make_optional<Var<bool>>(const detail::DomainWrapper&, Path);
template Optional<Var<symbol_list::STATE>> make_optional<Var<symbol_list::STATE>>(const detail::DomainWrapper&, Path);
template Optional<Var<Value>> make_optional<Var<Value>>(const detail::DomainWrapper&, Path);

} // namespace kx::information_model::pattern
