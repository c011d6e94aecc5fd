/*
 * Implements the event query error as an exception that owns its message; what() returns that
 * message's buffer, which is valid while the exception lives.
 */
#include "kx/information_model/json/event_query_exception.hpp"

#include <utility>

namespace kx::information_model::json {

EventQueryException::EventQueryException(std::string message) : message(std::move(message)) {}

EventQueryException::~EventQueryException() = default;

const char* EventQueryException::what() const noexcept { return message.c_str(); }

} // namespace kx::information_model::json
