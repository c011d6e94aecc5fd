/*
 * Defines the out-of-line destructor and the fixed message of BadValueTypeException.
 */
#include "kx/information_model/exceptions.hpp"

namespace kx::information_model {

BadValueTypeException::~BadValueTypeException() = default;

const char* BadValueTypeException::what() const noexcept { return "Bad value type."; }

} // namespace kx::information_model
