#pragma once

#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <spdlog/spdlog.h>

#include "kx/gateway/utils/exception_text.hpp"

namespace kx::gateway {

/// The texts of one device program's entry point.
struct DeviceProgramTexts {
  /// Prefix of the logger id: service_name + "_" + the first argument after its last "/" (see
  /// id_arguments).
  std::string service_name;
  /// What follows the usage prefix and the program name on standard error when arguments are missing.
  std::string usage;
  /// Logged at info level once the logger exists.
  std::string start_line;
  /// Logged at info level when the device is lost; empty: the exception's own text.
  std::string lost_line;
  /// Written before the program name when arguments are missing.
  std::string usage_prefix = "Usage: ";
  /// The number of arguments the program needs.
  int arguments = 1;
  /// The number of arguments that name the logger id, each after its last "/", joined by "_".
  int id_arguments = 1;
};

namespace detail {

/// Usage text and exit code 1 with fewer arguments than asked for; otherwise the process logger with the start
/// line logged.
std::shared_ptr<spdlog::logger> start_device_program(int argc, char** argv, const DeviceProgramTexts& texts);

/// Inside a handler: the failure of start_device_program reported as "unexpected failure: {}"; 1.
int report_start_failure();

// Maps the exception being handled: a benign one is logged at error level with its text (exit
// code 0), anything else as "unexpected failure: {}" with kx::utils::current_exception_text
// (exit code 1).
template <typename... Benign>
struct FailureReport;

template <>
struct FailureReport<> {
  static int log(spdlog::logger& logger) {
    logger.error("unexpected failure: {}", kx::utils::current_exception_text());
    return 1;
  }
};

template <typename First, typename... Rest>
struct FailureReport<First, Rest...> {
  static int log(spdlog::logger& logger) {
    try {
      throw;
    } catch (const First& e) {
      logger.error(e.what());
      return 0;
    } catch (...) {
      return FailureReport<Rest...>::log(logger);
    }
  }
};

}  // namespace detail

/// The whole entry point of a device program: usage, logger, start line, then the service built
/// from the arguments (a service taking one device file gets the first) and run. The service is
/// destroyed, clearing the process records, before a failure is logged: Lost is the device gone
/// (info line, exit code 0), each of Benign an error line with its text and exit code 0, anything
/// else (also an exception that derives from no std::exception) "unexpected failure: {}" and exit
/// code 1; a failure before the logger exists goes to standard error, with exit code 1.
template <typename Service, typename Lost, typename... Benign>
int run_device_program(int argc, char** argv, const DeviceProgramTexts& texts) {
  std::shared_ptr<spdlog::logger> logger;
  try {
    logger = detail::start_device_program(argc, argv, texts);
  } catch (...) {
    return detail::report_start_failure();
  }
  if (!logger) {
    return 1;
  }
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  int code = 0;
  try {
    if constexpr (std::is_constructible_v<Service, const std::vector<std::string>&>) {
      Service service(arguments);
      service.run();
    } else {
      Service service(arguments.front());
      service.run();
    }
  } catch (const Lost& e) {
    logger->info(texts.lost_line.empty() ? std::string(e.what()) : texts.lost_line);
  } catch (...) {
    code = detail::FailureReport<Benign...>::log(*logger);
  }
  logger->flush();
  return code;
}

}  // namespace kx::gateway
