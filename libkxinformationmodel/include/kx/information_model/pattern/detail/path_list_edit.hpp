#pragma once

#include <exception>
#include <vector>

#include "kx/information_model/pattern/detail/item_wrapper.hpp"
#include "kx/information_model/structure/absolute_path.hpp"
#include "kx/information_model/structure/path.hpp"

namespace kx::information_model::pattern::detail {

/// A scoped edit of a list variable: the constructor copies the list into a working copy, the
/// destructor writes the copy back with the hook and the listeners, also when nothing changed
/// and also when the edit ends by an exception. A failing write-back propagates after a normal
/// edit; while an exception of the editor unwinds, the write-back's own failure is dropped.
template <typename E>
class ListEdit {
public:
  /// BadValueTypeException when the variable does not hold a list of E.
  explicit ListEdit(VariableWrapper variable)
      : variable_(std::move(variable)),
        list_(variable_.get_variable().get_value().template get<std::vector<E>>()),
        exceptions_at_start_(std::uncaught_exceptions()) {}
  ListEdit(const ListEdit&) = delete;
  ListEdit& operator=(const ListEdit&) = delete;

  ~ListEdit() noexcept(false) {
    try {
      variable_.get_variable().set_value(Value(std::move(list_)), CALLBACK_RESTRAIN::ALL, false);
    } catch (...) {
      if (std::uncaught_exceptions() > exceptions_at_start_) {
        return;
      }
      throw;
    }
  }

  /// The working copy.
  std::vector<E>& get() noexcept { return list_; }
  const std::vector<E>& get() const noexcept { return list_; }

private:
  VariableWrapper variable_;
  std::vector<E> list_;
  int exceptions_at_start_;
};

using PathListEdit = ListEdit<Path>;
using AbsolutePathListEdit = ListEdit<AbsolutePath>;

extern template class ListEdit<Path>;
extern template class ListEdit<AbsolutePath>;

} // namespace kx::information_model::pattern::detail
