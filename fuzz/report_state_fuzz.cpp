// The connection report over arbitrary settings records: a JSON array [ethernet, wlan network,
// wlan access] (any other value is used for all three). write_report must never throw, and the
// text always keeps its heading and its four test rows.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "fuzz_target.hpp"
#include "kx/kxcloudconnection/report_state.hpp"

KX_FUZZ_TARGET(report_state) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto records = nlohmann::json::parse(text, nullptr, false);
  if (records.is_discarded()) {
    return 0;
  }
  static const auto logger =
      std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
  kx::gateway::ReportState state(logger);
  const auto record = [&](std::size_t index) {
    return records.is_array() ? (index < records.size() ? records[index] : nlohmann::json()) : records;
  };
  state.set_info(kx::gateway::messages::system::Info("m", "S1", "v", "00:11", std::nullopt));
  state.set_ethernet_settings(record(0));
  state.set_wlan_settings(record(1));
  state.set_wlan_access(record(2));
  std::ostringstream out;
  state.write_report(out);
  const std::string report = out.str();
  if (report.rfind("Solvanta box cloud connection state\n", 0) != 0 ||
      report.find("Registration state in Solvanta cloud") == std::string::npos || state.is_changed()) {
    __builtin_trap();
  }
  return 0;
}
