#pragma once

#include <map>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

namespace kx::gateway {

/// The warnings about values a device gave that do not convert: one per quantity and cause, so a
/// lasting fault does not repeat on every pass; a quantity read well again is forgotten.
class BadValueLog {
 public:
  /// source: how the lines name the device ("incubator").
  BadValueLog(std::shared_ptr<spdlog::logger> log, std::string source) : log(std::move(log)), source(std::move(source)) {}

  /// Runs part, the pass's writes of one quantity. When it throws an exception that bad_cause
  /// (std::exception_ptr to an optional text) calls a bad value, on_bad marks the quantity and
  /// the cause is logged; any other exception passes on.
  template <typename Part, typename OnBad, typename Cause>
  void run(const std::string& quantity, Part&& part, OnBad&& on_bad, Cause&& bad_cause) {
    std::optional<std::string> cause;
    try {
      part();
      good(quantity);
      return;
    } catch (...) {
      cause = bad_cause(std::current_exception());
      if (!cause) throw;
    }
    on_bad();
    bad(quantity, *cause);
  }

  void good(const std::string& quantity) { causes.erase(quantity); }
  void bad(const std::string& quantity, const std::string& cause) {
    const auto [known, fresh] = causes.try_emplace(quantity, cause);
    if (fresh || known->second != cause) {
      known->second = cause;
      log->warn("{}: bad value from the {}: {}", quantity, source, cause);
    }
  }

 private:
  std::shared_ptr<spdlog::logger> log;
  std::string source;
  std::map<std::string, std::string> causes;
};

}  // namespace kx::gateway
