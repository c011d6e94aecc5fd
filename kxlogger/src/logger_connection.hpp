#pragma once

#include "kx/gateway/connection.hpp"

namespace kx::gateway::detail {

/// The process connection under the collector's service id.
Connection& logger_connection();

}  // namespace kx::gateway::detail
