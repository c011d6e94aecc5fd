// The port pool's readers of its configuration file and its port map file, and the pair it hands
// out from what they hold. Input: the configuration text, a line feed, the port map text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "fuzz_target.hpp"
#include "kx/kxdevicecontroller/port_pool.hpp"

namespace port_pool_fuzz {

namespace {

const std::string& root() {
  static const std::string dir = [] {
    char name[] = "/tmp/port_pool_fuzz.XXXXXX";
    const std::string path = ::mkdtemp(name);
    std::filesystem::create_directories(path + "/etc/korvalune/gateway");
    std::filesystem::create_directories(path + "/data");
    ::setenv("KX_ROOT", path.c_str(), 1);
    return path;
  }();
  return dir;
}

}  // namespace

KX_FUZZ_TARGET(port_pool) {
  using kx::gateway::PortPool;
  static const auto logger =
      std::make_shared<spdlog::logger>("port_pool_fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t split = text.find('\n');
  const std::string config = text.substr(0, split);
  const std::string map = split == std::string::npos ? "" : text.substr(split + 1);
  root();
  std::filesystem::remove(PortPool::port_map_path() + ".bad");
  std::ofstream(PortPool::config_path(), std::ios::trunc) << config;
  if (split == std::string::npos) {
    std::filesystem::remove(PortPool::port_map_path());
  } else {
    std::ofstream(PortPool::port_map_path(), std::ios::trunc) << map;
  }

  std::unique_ptr<PortPool> pool;
  try {
    pool = std::make_unique<PortPool>(logger);
  } catch (const std::exception&) {
    return 0;
  }
  // A device that is new gets a pair of the configured range.
  const std::uint32_t packed = pool->get_ports("FUZZ-NEW-DEVICE");
  const std::uint32_t opc = packed & 0xFFFFu;
  const std::uint32_t rest = packed >> 16;
  const std::uint32_t offset = opc - pool->range_start();
  if (opc < pool->range_start() || offset % 2 != 0 || offset >= pool->port_count() || rest != opc + 1) {
    __builtin_trap();
  }
  std::ifstream written(PortPool::port_map_path());
  const auto saved = nlohmann::json::parse(written, nullptr, false);
  if (!saved.is_object() || !saved.contains("FUZZ-NEW-DEVICE")) {
    __builtin_trap();
  }
  int asked = 0;
  for (const auto& item : saved.items()) {
    if (++asked > 3) {
      break;
    }
    try {
      static_cast<void>(pool->get_ports(item.key()));
    } catch (const std::exception&) {
    }
  }
  return 0;
}

}  // namespace port_pool_fuzz
