/*
 * Checks that a device program got enough arguments, printing usage to stderr and returning null
 * if not. Otherwise it creates a logger named after the service plus the last path part of each id
 * argument, and logs the start line.
 */
#include "kx/gateway/device_program.hpp"

#include <iostream>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/utils/process.hpp"

namespace kx::gateway::detail {

std::shared_ptr<spdlog::logger> start_device_program(int argc, char** argv, const DeviceProgramTexts& texts) {
  if (argc < texts.arguments + 1) {
    std::cerr << texts.usage_prefix << argv[0] << " " << texts.usage << std::endl;
    return nullptr;
  }
  std::string logger_id = texts.service_name;
  for (int i = 1; i <= texts.id_arguments && i < argc; ++i) {
    logger_id += "_" + kx::utils::get_last_part(argv[i], "/");
  }
  std::shared_ptr<spdlog::logger> logger = MqttLogger::create(logger_id);
  logger->info(texts.start_line);
  return logger;
}

int report_start_failure() { return MqttLogger::log_main_failure(); }

}  // namespace kx::gateway::detail
