#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

/// One network service to announce by DNS-SD.
struct ZeroconfService {
  std::string name;  ///< instance name; longer than 63 bytes is shortened when announced
  std::uint16_t port = 0;  ///< TCP port
  std::vector<std::pair<std::string, std::string>> txt_records;  ///< announced as key=value
  std::string type;  ///< service type such as "_ai-json._tcp"
};
