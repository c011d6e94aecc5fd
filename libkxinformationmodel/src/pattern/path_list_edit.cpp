/*
 * Explicit instantiations compile ListEdit for Path and for AbsolutePath in this translation unit.
 */
#include "kx/information_model/pattern/detail/path_list_edit.hpp"

namespace kx::information_model::pattern::detail {

template class ListEdit<Path>;
template class ListEdit<AbsolutePath>;

} // namespace kx::information_model::pattern::detail
