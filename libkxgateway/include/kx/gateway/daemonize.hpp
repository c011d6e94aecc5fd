#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kx::gateway {

/// Starts the executable file at program (no PATH search) detached, by double fork: the started
/// program is not a child of the caller, belongs to a new session that it does not lead, runs in
/// "/" with umask 022 and its standard streams on /dev/null, keeps no other descriptor of the
/// caller. Started by root it runs as the user and group that own the file, with that user's
/// supplementary groups; started by any other user it runs as the caller. Its argument vector is program followed by args; the environment is inherited.
/// Returns the started program's pid, or 0 when it could not be learnt from the intermediate
/// child. A program that cannot be set up or executed still yields its pid; that process ends at
/// once with status 1. A failing pipe or first fork ends the calling process with status 1.
std::int32_t daemonize(const std::string& program, const std::vector<std::string>& args);

}  // namespace kx::gateway
