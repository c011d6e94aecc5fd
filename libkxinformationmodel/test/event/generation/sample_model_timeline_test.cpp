#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "generation_test_support.hpp"
#include "kx/information_model/event/event_dao.hpp"
#include "kx/information_model/event/generation/common_events.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::information_model::event::generation {
namespace {

using namespace std::chrono_literals;

const std::string ALL_EVENTS =
    "SELECT id, timestamp, priority, kind, message, context, proceduralContext, subclass, typeId FROM Event "
    "ORDER BY id";

/// Rewrites every variable of the model with its value every 500 ms under the exclusive lock, as
/// a device loop does, until destroyed.
class DeviceLoop {
public:
  explicit DeviceLoop(Domain& root) : root_(root), variables_(test::variables_of(root)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        root_.lock();
        for (Variable* variable : variables_) {
          variable->set_value(variable->get_value(), CALLBACK_RESTRAIN::ALL, false);
        }
        root_.unlock();
        ++passes_;
        for (int i = 0; i < 50 && !stop_; ++i) {
          std::this_thread::sleep_for(10ms);
        }
      }
    });
  }
  ~DeviceLoop() {
    stop_ = true;
    thread_.join();
  }
  int passes() const { return passes_; }

private:
  Domain& root_;
  std::vector<Variable*> variables_;
  std::atomic<bool> stop_{false};
  std::atomic<int> passes_{0};
  std::thread thread_;
};

/// A directory of its own under the system's temporary directory, removed with its contents.
class TemporaryDirectory {
public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kx_event_generation_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

TEST(SampleModelTimeline, WritesYieldExactlyTheExpectedEventsInOrder) {
  TemporaryDirectory directory;
  test::SampleModel m;
  // The store as a device service has it: in memory, with a backup file.
  EventDAO store((directory.path / "events.db").string(), std::nullopt, std::nullopt, std::nullopt);
  Domain& root = m.root();
  root.lock();
  pattern::System system(root);
  // A short settle time for the kinds that take it (the function kinds keep their 1000 ms):
  // the events do not depend on it.
  raise_common_events(store, system, 250ms);
  root.unlock();
  DeviceLoop loop(root);
  // The first settled values are baselines: a few passes (longer than every settle time), and
  // nothing is stored.
  ASSERT_TRUE(kx::testsupport::wait_for([&] { return loop.passes() >= 4; }));
  ASSERT_EQ(store.count_events("SELECT COUNT(*) FROM Event"), 0u);

  std::uint32_t expected = 0;
  auto set = [&](const std::string& path, const Value& value) {
    root.lock();
    root.get_variable(path).set_value(value, CALLBACK_RESTRAIN::ALL, true);
    root.unlock();
  };
  auto step = [&](const std::string& path, const Value& value, std::uint32_t events) {
    SCOPED_TRACE(path);
    set(path, value);
    expected += events;
    EXPECT_TRUE(kx::testsupport::wait_for(
        [&] { return store.count_events("SELECT COUNT(*) FROM Event") >= expected; }, 5s));
  };
  const std::string f = "Units/U1/Functions/";
  const TimePoint sp_written = std::chrono::system_clock::now();
  step(f + "Temp/SP", Value(37.0), 1);
  step(f + "Temp/AlarmMonitor/State", Value(SymbolInfo(symbol_list::ALARM_STATE::AlarmHigh)), 1);
  step(f + "Temp/AlarmMonitor/AlarmHigh", Value(42.0), 1);
  step(f + "Temp/AlarmMonitor/State", Value(SymbolInfo(symbol_list::ALARM_STATE::Idle)), 1);
  step(f + "Temp/State", Value(SymbolInfo(symbol_list::STATE::Error)), 1);
  step(f + "Lid/State", Value(SymbolInfo(symbol_list::LID_STATE::Opened)), 1);
  const auto opened = std::chrono::steady_clock::now();
  kx::testsupport::wait_for([&] { return std::chrono::steady_clock::now() - opened >= 2s; }, 3s);
  step(f + "Lid/State", Value(SymbolInfo(symbol_list::LID_STATE::Closed)), 1);
  step(f + "Lid/Alarms/Open/State", Value(SymbolInfo(symbol_list::ALARM_STATE::AlarmHigh)), 1);
  step(f + "Mix/Mode", Value(Path("Modes/Cool")), 1);
  step("Devices/D1/Name", Value(std::string("Box B")), 1);
  step("Devices/D1/Location/PhysicalLocation/Room", Value(std::string("R101")), 1);
  // The rewrites add nothing more.
  const int passes = loop.passes();
  ASSERT_TRUE(kx::testsupport::wait_for([&] { return loop.passes() >= passes + 3; }));

  const std::vector<Event> events = store.get_events(ALL_EVENTS);
  std::vector<std::string> messages;
  for (const Event& event : events) {
    messages.push_back(event.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Temperature set-point changed from 30 degC to 37 degC.",
                          "Temperature above alert limit 40 degC.",
                          "Temperature parameter 'AlarmHigh' changed from 40 degC to 42 degC.",
                          "Temperature value good.",
                          "Temperature function error.",
                          "Lid opened.",
                          "Lid closed after 0:02 min.",
                          "Lid above alert limit 1:00 min.",
                          "Shaking function mode changed to Cool.",
                          "Name changed to \"Box B\".",
                          "Location: Room changed to \"R101\".",
                      }));
  ASSERT_EQ(events.size(), 11u);
  EXPECT_EQ(events[0].type_id, "1111000.8");
  EXPECT_EQ(events[1].priority, symbol_list::PRIORITY::Alarm);
  EXPECT_EQ(events[1].subclass, "value-alarm");
  EXPECT_EQ(events[7].type_id, "1111000.3");
  EXPECT_EQ(events[7].get_context(), m.function("Lid").get_domain().get_absolute_path());
  EXPECT_EQ(events[10].get_context(), m.variable("Devices/D1/Location/PhysicalLocation/Room").get_absolute_path());
  // Dated back by the settle time: between the first write of the new value and one loop pass
  // after it (the store keeps milliseconds).
  EXPECT_GE(events[0].timestamp, sp_written - 1ms);
  EXPECT_LE(events[0].timestamp, sp_written + 1s);
}

} // namespace
} // namespace kx::information_model::event::generation
