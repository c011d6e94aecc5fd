/*
 * Explicitly instantiates Var for the plain value, boolean, string, path and listed symbol-list
 * types, so their members are emitted in this translation unit.
 */
#include "kx/information_model/pattern/var.hpp"

namespace kx::information_model::pattern {

template class Var<Value>;
template class Var<bool>;
template class Var<std::string>;
template class Var<Path>;
template class Var<symbol_list::ALARM_STATE>;
template class Var<symbol_list::STATE>;
template class Var<symbol_list::LID_STATE>;
template class Var<symbol_list::AGGREGATE_ALARM_STATE>;
template class Var<symbol_list::ACTIVE_PROGRAM_STATE>;

} // namespace kx::information_model::pattern
