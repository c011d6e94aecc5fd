#pragma once

// Header-only: include it only from tests that link the information model library and spdlog.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "kx/information_model/structure/symbol_list.hpp"
#include "kx/information_model/structure/variable.hpp"

namespace kx::testsupport {

/// A model item of a mapping test, looked up afresh on each use.
using ModelItem = std::function<information_model::Variable&()>;

/// The model items one faulted reading feeds, by name, with their values taken before the fault.
class FedItems {
 public:
  FedItems(const std::map<std::string, ModelItem>& items, const std::vector<std::string>& fed) : items(items) {
    for (const std::string& name : fed) kept.emplace(name, items.at(name)().get_value());
  }

  /// While the fault lasts: each keeps its value and has the quality.
  void expect_kept(information_model::symbol_list::QUALITY quality) const {
    for (const auto& [name, value] : kept) {
      SCOPED_TRACE(name);
      const information_model::Variable& variable = items.at(name)();
      EXPECT_EQ(variable.get_value(), value) << "no value made up";
      EXPECT_EQ(variable.get_quality(), quality);
    }
  }

  /// Once it is over (and every reading changed): each is good with the value read now.
  void expect_recovered() const {
    for (const auto& [name, value] : kept) {
      SCOPED_TRACE(name);
      const information_model::Variable& variable = items.at(name)();
      EXPECT_EQ(variable.get_quality(), information_model::symbol_list::QUALITY::good);
      EXPECT_NE(variable.get_value(), value) << "the reading after the fault is shown";
    }
  }

 private:
  const std::map<std::string, ModelItem>& items;
  std::map<std::string, information_model::Value> kept;
};

/// The warnings a sink with the pattern "%l %v" holds, without their line ends.
inline std::vector<std::string> warnings_of(spdlog::sinks::ringbuffer_sink_mt& sink) {
  std::vector<std::string> warnings;
  for (const std::string& line : sink.last_formatted())
    if (line.rfind("warning ", 0) == 0) warnings.push_back(line.substr(0, line.find_last_not_of("\r\n") + 1));
  return warnings;
}

}  // namespace kx::testsupport
