/*
 * Exception holding a text message; what() returns that message as a C string that stays valid
 * while the exception lives.
 */
#include "kx/information_model/event/event_dao_exception.hpp"

namespace kx::information_model {

EventDAOException::EventDAOException(std::string text) : message_(std::move(text)) {}

EventDAOException::~EventDAOException() = default;

const char* EventDAOException::what() const noexcept { return message_.c_str(); }

} // namespace kx::information_model
