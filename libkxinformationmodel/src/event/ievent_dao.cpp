/*
 * Gives IEventDAO its defaulted destructor, defined out of line in this source file.
 */
#include "kx/information_model/event/ievent_dao.hpp"

namespace kx::information_model::event {

IEventDAO::~IEventDAO() = default;

} // namespace kx::information_model::event
