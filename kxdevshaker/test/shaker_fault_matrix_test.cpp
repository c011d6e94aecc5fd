// The shaker's fault matrix: the simulator behind the device-fault proxy, faults armed on the
// replies. Exchanges on the real link, passes of the mapping in process and the program itself.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx/device/shaker/shaker_device.hpp"
#include "kx/kxdevshaker/shaker_device_service.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/testsupport/device_fault_proxy.hpp"
#include "kx/testsupport/recording_events.hpp"
#include "kx/testsupport/simulated_clock.hpp"
#include "shaker_mapping.hpp"
#include "shaker_simulator.hpp"

namespace {

namespace im = kx::information_model;
namespace shaker = kx::device::shaker;
using Clock = std::chrono::steady_clock;
using kx::testsupport::FaultProxy;
using kx::testsupport::PtyFaultProxy;
using namespace std::chrono_literals;

/// The shortened time-out of the matrix; one case runs at the service's own.
constexpr std::chrono::milliseconds TIMEOUT{100};
/// What an exchange may take beyond its time-out: the relay and the scheduler.
constexpr std::chrono::milliseconds MARGIN{150};

/// How an exchange ended: its own values, a lost shaker, an error of the reply; failed is
/// either of the last two, any each of the three.
enum class Outcome { own, lost, error, failed, any };

const char* name_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::own:
      return "own";
    case Outcome::lost:
      return "lost";
    case Outcome::error:
      return "error";
    case Outcome::failed:
      return "failed";
    default:
      return "any";
  }
}

bool as_expected(Outcome outcome, Outcome expected) {
  return outcome == expected || expected == Outcome::any || (expected == Outcome::failed && outcome != Outcome::own);
}

/// One fault on the reply to "RV".
struct FaultCase {
  const char* name;
  std::function<void(FaultProxy&)> arm;
  /// How the faulted exchange ends.
  Outcome outcome;
  /// How long after the exchange the faulted reply may still arrive.
  std::chrono::milliseconds late;
};

std::vector<FaultCase> fault_cases(std::chrono::milliseconds timeout) {
  const auto delayed = [](std::chrono::milliseconds by) { return [by](FaultProxy& p) { p.delay_next(by); }; };
  return {
      {"late 0.5x", delayed(timeout / 2), Outcome::own, timeout / 2},
      {"late 1.5x", delayed(timeout * 3 / 2), Outcome::lost, timeout * 3 / 2},
      {"late 3x", delayed(timeout * 3), Outcome::lost, timeout * 3},
      {"late 10x", delayed(timeout * 10), Outcome::lost, timeout * 10},
      {"silent", [](FaultProxy& p) { p.set_silent(true); }, Outcome::lost, 0ms},
      // Bytes without a line end, without end: between them the answer may pass, or its echo has
      // them before it, or it never completes.
      {"noise without end", [](FaultProxy& p) { p.start_noise("~#", 5ms); }, Outcome::any, 0ms},
      {"cut halfway", [](FaultProxy& p) { p.cut_next(12); }, Outcome::lost, 0ms},
      {"corrupted echo", [](FaultProxy& p) { p.corrupt_next(0, 0x20); }, Outcome::error, 0ms},
      {"field of the wrong kind", [](FaultProxy& p) { p.replace_next("RV\r180\t36.5\t50.0\t---\t1\t0\r\n"); },
       Outcome::own, 0ms},
  };
}

class ShakerFaultMatrix : public ::testing::Test {
 protected:
  ShakerFaultMatrix() {
    sim.answer_any_line(true);
    sim.set_fields("RV", {"180", "36.5", "50.0", "0.0", "1", "0"});
    sim.set_fields("TA", {"7"});
    sim.set_fields("?Z", {"9"});
    sim.set_fields("?B", {"1000"});
  }

  /// The faulted exchange: "RV" with the speed 180.
  static Outcome faulted(shaker::ShakerDevice& device) {
    try {
      const shaker::Readings readings = device.getMeasuredValues();
      EXPECT_TRUE(std::get<0>(readings) == 180U);
      EXPECT_TRUE(std::get<1>(readings) == 36.5F);
      return Outcome::own;
    } catch (const shaker::DeviceConnectionClosed&) {
      return Outcome::lost;
    } catch (const std::runtime_error&) {
      return Outcome::error;
    }
  }

  /// Exchanges of four commands in turn, each with a value of its own ("RV" now 181), at least
  /// three and until the faulted reply is certainly past; every one returns its own value.
  static void own_values_until(shaker::ShakerDevice& device, Clock::time_point past) {
    int exchanges = 0;
    try {
      own_values(device, past, exchanges);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exchange " << exchanges << " after the fault: " << e.what();
    }
  }
  static void own_values(shaker::ShakerDevice& device, Clock::time_point past, int& exchanges) {
    for (int turn = 0; exchanges < 3 || Clock::now() < past; ++turn, ++exchanges) {
      ASSERT_LT(exchanges, 10000);
      switch (turn % 4) {
        case 0:
          ASSERT_TRUE(std::get<0>(device.getMeasuredValues()) == 181U) << exchanges;
          break;
        case 1:
          ASSERT_EQ(device.getAgitationSpeed(), 7U) << exchanges;
          break;
        case 2:
          ASSERT_EQ(device.getTipSwitchSampleTime(), 9U) << exchanges;
          break;
        default:
          ASSERT_EQ(device.getTemperatureRTDCalibration(), 1000U) << exchanges;
      }
    }
  }

  /// One case on a device opened anew: the faulted exchange's end and time, then own values.
  void run(PtyFaultProxy& proxy, const FaultCase& c, std::chrono::milliseconds timeout) {
    SCOPED_TRACE(c.name);
    sim.set_fields("RV", {"180", "36.5", "50.0", "0.0", "1", "0"});
    std::optional<shaker::ShakerDevice> opened;
    try {
      opened.emplace(proxy.path(), timeout);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "open: " << e.what();
      return;
    }
    shaker::ShakerDevice& device = *opened;
    c.arm(proxy);
    const auto start = Clock::now();
    const Outcome outcome = faulted(device);
    EXPECT_TRUE(as_expected(outcome, c.outcome)) << name_of(outcome) << " for " << name_of(c.outcome);
    const auto took = Clock::now() - start;
    EXPECT_LT(took, timeout + MARGIN);
    proxy.clear();
    sim.set_fields("RV", {"181", "36.5", "50.0", "0.0", "1", "0"});
    own_values_until(device, c.late.count() == 0 ? start : start + c.late + MARGIN);
  }

  shaker::sim::ShakerSimulator sim;
};

TEST_F(ShakerFaultMatrix, Exchanges) {
  PtyFaultProxy proxy(sim.path());
  for (const FaultCase& c : fault_cases(TIMEOUT)) run(proxy, c, TIMEOUT);

  // Unplugged in the middle of an exchange: at once a lost device, and so every exchange after.
  shaker::ShakerDevice device(proxy.path(), TIMEOUT);
  proxy.set_silent(true);
  const std::size_t requests = proxy.requests();
  std::thread unplug([&] {
    proxy.wait_requests(requests + 1, 1s);
    std::this_thread::sleep_for(20ms);
    proxy.unplug();
  });
  const auto start = Clock::now();
  EXPECT_EQ(name_of(faulted(device)), std::string("lost"));
  EXPECT_LT(Clock::now() - start, TIMEOUT + MARGIN);
  unplug.join();
  for (int i = 0; i < 3; ++i) EXPECT_THROW(device.getAgitationSpeed(), shaker::DeviceConnectionClosed);
}

// The service's own time-out: a silent shaker ends the exchange after one second, not three.
TEST_F(ShakerFaultMatrix, SilentAtTheRealTimeout) {
  PtyFaultProxy proxy(sim.path());
  shaker::ShakerDevice device(proxy.path(), kx::gateway::SHAKER_LINE_TIMEOUT);
  proxy.set_silent(true);
  const auto start = Clock::now();
  EXPECT_EQ(name_of(faulted(device)), std::string("lost"));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, kx::gateway::SHAKER_LINE_TIMEOUT - 50ms);
  EXPECT_LT(took, kx::gateway::SHAKER_LINE_TIMEOUT + MARGIN);
  proxy.clear();
  sim.set_fields("RV", {"181", "36.5", "50.0", "0.0", "1", "0"});
  own_values_until(device, Clock::now());
}

// The service's passes in process on the real link: a pass with a late reply fails (the service
// ends on it as on a lost shaker), one with a bad field goes on; no value of a late reply reaches
// the model or the real-time data.
TEST_F(ShakerFaultMatrix, PassesOfTheService) {
  const std::string serial = "ZQ12SIM00001";
  PtyFaultProxy proxy(sim.path());
  shaker::ShakerDevice device(proxy.path(), TIMEOUT);
  auto clock = std::make_shared<kx::testsupport::SimulatedClock>();
  kx::gateway::ShakerMapping mapping(device, serial, "ZQ12", "Tavrino 12 Shaker", clock);
  im::pattern::System system;
  kx::gateway::RealTimeData real_time{serial};
  kx::testsupport::RecordingEvents events;
  const auto pass = [&] { mapping.pass(system, events, real_time); };
  // Started while the shaker holds profile 3 paused in its second step, which then runs on.
  ASSERT_TRUE(sim.control("set PR 3 1 3 1 0.0 0 0.0 1 30 0 0"));
  ASSERT_TRUE(sim.control("set PR 3 2 3 2 0.0 0 0.0 0 45 0 0"));
  ASSERT_TRUE(sim.control("set PR 3 3 3 3 0.0 0 0.0 0 0 0 0"));
  sim.set_fields("PM", {"0", "3", "2"});
  mapping.build(system, events, real_time, [](im::pattern::System&, bool) {}, pass);
  sim.set_fields("PM", {"1", "3", "2"});
  clock->advance(2s);
  pass();
  pass();
  im::pattern::unit::ActiveProgram active =
      system.get_units()->get_unit(im::Name(serial)).get_programming()->get_active_program();
  EXPECT_EQ(active.get_name().get(), "Program 3");
  EXPECT_EQ(active.get_program_runtime().get_or_create().get().count(), 2000);
  sim.set_fields("PM", {"0", "0", "0"});
  const auto function = [&](const char* name) {
    return system.get_units()->get_unit(im::Name(serial)).get_functions()->get_typed_function<
        im::pattern::unit::ControlFunction<double>>(im::Name(name));
  };
  const struct {
    const char* name;
    std::function<void(FaultProxy&)> arm;
    Outcome outcome;
    std::chrono::milliseconds late;
  } cases[] = {
      {"late 0.5x", [](FaultProxy& p) { p.delay_next(TIMEOUT / 2); }, Outcome::own, TIMEOUT / 2},
      {"late 1.5x", [](FaultProxy& p) { p.delay_next(TIMEOUT * 3 / 2); }, Outcome::lost, TIMEOUT * 3 / 2},
      // Just after a late reply a wrong echo is passed over as a foreign line: the pass then
      // ends at the deadline.
      {"corrupted echo", [](FaultProxy& p) { p.corrupt_next(1, 0x20); }, Outcome::failed, 0ms},
      {"field of the wrong kind", [](FaultProxy& p) { p.replace_next("RV\r180\tx\t50.0\t---\t1\t0\r\n"); },
       Outcome::own, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.set_fields("RV", {"180", "36.5", "50.0", "0.0", "1", "0"});
    pass();
    c.arm(proxy);
    const auto start = Clock::now();
    Outcome outcome = Outcome::own;
    try {
      pass();
    } catch (const shaker::DeviceConnectionClosed&) {
      outcome = Outcome::lost;
    } catch (const std::runtime_error&) {
      outcome = Outcome::error;
    }
    EXPECT_TRUE(as_expected(outcome, c.outcome)) << name_of(outcome) << " for " << name_of(c.outcome);
    // The pass's first exchange took the fault; the others are whole.
    EXPECT_LT(Clock::now() - start, TIMEOUT + MARGIN + 200ms);
    if (std::string(c.name) == "field of the wrong kind") {
      EXPECT_EQ(function("Temperature").get_pv().get_quality(), im::symbol_list::QUALITY::bad);
      EXPECT_EQ(function("Temperature").get_pv().get(), 36.5);
      EXPECT_EQ(function("Agitation").get_pv().get_quality(), im::symbol_list::QUALITY::good);
    }
    proxy.clear();
    sim.set_fields("RV", {"181", "37.5", "50.0", "0.0", "1", "0"});
    const auto past = c.late.count() == 0 ? start : start + c.late + MARGIN;
    for (int passes = 0; passes < 3 || Clock::now() < past; ++passes) {
      try {
        pass();
      } catch (const std::exception& e) {
        FAIL() << "pass " << passes << " after the fault: " << e.what();
      }
      ASSERT_EQ(real_time.entry("agitation").value, kx::gateway::RealTimeValue(std::int32_t{181}));
      ASSERT_EQ(function("Agitation").get_pv().get(), 181.0);
      ASSERT_EQ(function("Temperature").get_pv().get(), 37.5);
      ASSERT_EQ(function("Temperature").get_pv().get_quality(), im::symbol_list::QUALITY::good);
    }
  }
}

}  // namespace
