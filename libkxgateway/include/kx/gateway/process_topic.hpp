#pragma once

// Process ids in the process-record topics ROOT/proc/<pid>[/suffix].

#include <cstdint>
#include <optional>
#include <string_view>

namespace kx::gateway {

// A process id written as decimal digits only, of any length, between 1 and the int32 maximum.
std::optional<std::int32_t> parse_process_id(std::string_view text);

// The pid of ROOT/proc/<pid> followed by exactly the suffix ("" for the base record,
// "/heartbeat", "/data", "/cmd"); empty for any other topic.
std::optional<std::int32_t> process_id_of_topic(std::string_view topic, std::string_view suffix = "");

}  // namespace kx::gateway
