#pragma once

#include <istream>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kx::gateway::persistence {

/// Reads the configuration document: one JSON value whose "persisted_topics" is an array of texts
/// (text after the value is not read). Throws ConfigurationException "could not load persistence
/// manager config file <path>" for anything else.
nlohmann::json read_configuration(std::istream& input, const std::string& path);

/// Reads the data file: one JSON object of topic names and payloads, nested at most
/// kx::utils::json::MAX_DEPTH levels. Throws std::exception with
/// the reason for anything else.
nlohmann::json read_persisted_data(std::istream& input);

}  // namespace kx::gateway::persistence
