// The device faults of both freezer protocols, armed on a fault proxy between the freezer
// simulators and the link: each exchange ends in time, no late or foreign reply answers another
// request, a field that does not convert is only that value's fault, and a lost freezer ends
// the program as it should.
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "b4874_simulator.hpp"
#include "kx/device/freezer/b4874_device.hpp"
#include "kx/device/freezer/b4874_protocol.hpp"
#include "kx/device/freezer/exceptions.hpp"
#include "kx/device/freezer/m127_connection.hpp"
#include "kx/device/freezer/m127_device.hpp"
#include "kx/device/serial/modbus_rtu.hpp"
#include "kx/device/serial/register_accessors.hpp"
#include "kx/testsupport/device_fault_proxy.hpp"
#include "kx/testsupport/simulated_clock.hpp"
#include "m127_simulator.hpp"

namespace {

namespace freezer = kx::device::freezer;
using freezer::PROTOCOL_TYPE;
using kx::testsupport::PtyFaultProxy;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

/// The quantities the exchanges read, each served with a value of its own.
enum Quantity { PV, SP, LOW, HIGH };
constexpr int QUANTITIES = 4;
const char* const QUANTITY_NAMES[] = {"process value", "set point", "low alarm limit", "high alarm limit"};

float read(freezer::IFreezer& device, Quantity quantity) {
  const auto control = device.get_main_temperature_control();
  switch (quantity) {
    case PV: return control->get_process_value();
    case SP: return control->get_set_point();
    case LOW: return control->get_low_alarm_limit();
    case HIGH: return control->get_high_alarm_limit();
  }
  return 0;
}

/// A freezer of one protocol behind the proxy. Its values differ per quantity and change with
/// every generation, so that a reply of an earlier request shows.
class Bench {
 public:
  virtual ~Bench() = default;
  virtual freezer::IFreezer& device() = 0;
  virtual PtyFaultProxy& proxy() = 0;
  virtual milliseconds timeout() const = 0;
  /// The simulator serves value for the quantity from now on.
  virtual void serve(Quantity quantity, int value) = 0;
  /// What the line gets instead of the process value's reply: well framed, its field of the
  /// wrong kind.
  virtual std::string wrong_kind_reply() const = 0;
  /// Bytes sent without end: the start of a frame that never ends.
  virtual std::string noise() const = 0;
  /// Bytes of the reply to a read of one quantity.
  virtual std::size_t reply_size() const = 0;

  int expected(Quantity quantity) const { return values[quantity]; }
  void next_generation() {
    ++generation;
    for (int q = 0; q < QUANTITIES; ++q) {
      values[q] = -60 - 10 * q - generation;
      serve(static_cast<Quantity>(q), values[q]);
    }
  }

 private:
  int generation = 0;
  int values[QUANTITIES] = {};
};

class ModbusBench : public Bench {
 public:
  explicit ModbusBench(milliseconds response_timeout)
      : wait(response_timeout), link_proxy(simulator.path()), freezer(link_proxy.path(), time, response_timeout) {
    next_generation();
  }
  freezer::IFreezer& device() override { return freezer; }
  PtyFaultProxy& proxy() override { return link_proxy; }
  milliseconds timeout() const override { return wait; }
  void serve(Quantity quantity, int value) override {
    static const int registers[] = {freezer::M127::reg::chamber_temperature, freezer::M127::reg::chamber_set_point,
                                    freezer::M127::reg::chamber_low_alarm, freezer::M127::reg::chamber_high_alarm};
    simulator.set_float(registers[quantity], static_cast<float>(value));
  }
  std::string wrong_kind_reply() const override {
    const auto nan = kx::device::registers::dcba_from_float(std::numeric_limits<float>::quiet_NaN());
    const auto frame = kx::device::rtu::read_response(1, nan.data(), 2);
    return {frame.begin(), frame.end()};
  }
  std::string noise() const override { return std::string("\x01\x03\xFA\x11\x11\x11\x11\x11", 8); }
  std::size_t reply_size() const override { return 9; }

 private:
  milliseconds wait;
  freezer::sim::M127Simulator simulator;
  PtyFaultProxy link_proxy;
  // The link's pauses pass at once; its time-outs are real.
  std::shared_ptr<kx::testsupport::SimulatedClock> time = std::make_shared<kx::testsupport::SimulatedClock>();
  kx::testsupport::SimulatedClockDriver driver{time};
  freezer::M127::Device freezer;
};

/// The checksum variant: a corrupted checksum is a fault of its own there.
class TelegramBench : public Bench {
 public:
  TelegramBench()
      : simulator(PROTOCOL_TYPE::B4874_CRC),
        link_proxy(simulator.path()),
        freezer(link_proxy.path(), PROTOCOL_TYPE::B4874_CRC, boost::posix_time::milliseconds(100), 0) {
    next_generation();
  }
  freezer::IFreezer& device() override { return freezer; }
  PtyFaultProxy& proxy() override { return link_proxy; }
  milliseconds timeout() const override { return milliseconds(100); }
  void serve(Quantity quantity, int value) override {
    static const char commands[] = {'T', 'Q', 'C', 'A'};
    simulator.set_reply(commands[quantity], std::to_string(value));
  }
  std::string wrong_kind_reply() const override {
    std::string reply = "#\x80Tabc\r";
    const std::uint16_t crc = freezer::B4874::calculateCRC(reply);
    reply += static_cast<char>(crc & 0xFF);
    reply += static_cast<char>(crc >> 8);
    return reply;
  }
  std::string noise() const override { return "#\x80T-8888888"; }
  std::size_t reply_size() const override { return 9; }

 private:
  freezer::sim::B4874Simulator simulator;
  PtyFaultProxy link_proxy;
  freezer::B4874::Device freezer;
};

/// How the exchange that meets the fault ends.
enum class Outcome {
  /// Its own value, in time.
  own_value,
  /// DeviceConnectionError, the link's.
  failure,
  /// The reply answered it, but its field is no value: DeviceValueError or no finite number.
  wrong_kind,
  /// DeviceConnectionClosed.
  lost,
};

struct Fault {
  const char* name;
  /// Times the time-out by which the reply is late; 0 when it is not.
  double late;
  std::function<void(Bench&)> arm;
  Outcome outcome;
};

std::vector<Fault> faults() {
  const auto late = [](double factor) {
    return [factor](Bench& bench) {
      bench.proxy().delay_next(milliseconds(static_cast<long>(factor * bench.timeout().count())));
    };
  };
  return {
      {"reply late by 0.5 times the time-out", 0.5, late(0.5), Outcome::own_value},
      {"reply late by 1.5 times the time-out", 1.5, late(1.5), Outcome::failure},
      {"reply late by 3 times the time-out", 3, late(3), Outcome::failure},
      {"reply late by 10 times the time-out", 10, late(10), Outcome::failure},
      {"silent", 0, [](Bench& bench) { bench.proxy().set_silent(true); }, Outcome::failure},
      {"noise without end", 0, [](Bench& bench) { bench.proxy().start_noise(bench.noise(), milliseconds(10)); },
       Outcome::failure},
      {"reply cut halfway", 0, [](Bench& bench) { bench.proxy().cut_next(bench.reply_size() / 2); },
       Outcome::failure},
      {"corrupted checksum", 0, [](Bench& bench) { bench.proxy().corrupt_next(bench.reply_size() - 1, 0x01); },
       Outcome::failure},
      {"field of the wrong kind", 0, [](Bench& bench) { bench.proxy().replace_next(bench.wrong_kind_reply()); },
       Outcome::wrong_kind},
  };
}

/// Each quantity's read in turn: its own value, or (allowed only while a late reply may still
/// come) the link's failure; never another request's value. Returns whether it was its own.
bool read_own(Bench& bench, Quantity quantity, bool may_fail, const std::string& context) {
  try {
    const float value = read(bench.device(), quantity);
    EXPECT_EQ(value, static_cast<float>(bench.expected(quantity))) << context << ": " << QUANTITY_NAMES[quantity];
    return value == static_cast<float>(bench.expected(quantity));
  } catch (const freezer::DeviceConnectionError& e) {
    EXPECT_TRUE(may_fail) << context << ": " << QUANTITY_NAMES[quantity] << ": " << e.what();
    return false;
  }
}

/// The table of one protocol on one bench, the proxy shared, unplugged last.
void run_matrix(Bench& bench) {
  const milliseconds margin(150);
  int turn = 0;
  const auto next_quantity = [&turn] { return static_cast<Quantity>(turn++ % QUANTITIES); };
  for (const Fault& fault : faults()) {
    SCOPED_TRACE(fault.name);
    fault.arm(bench);
    const auto start = steady::now();
    std::optional<float> value;
    Outcome outcome = Outcome::own_value;
    std::string error;
    try {
      value = read(bench.device(), PV);
      if (!std::isfinite(*value)) outcome = Outcome::wrong_kind;
    } catch (const freezer::DeviceValueError& e) {
      outcome = Outcome::wrong_kind;
      error = e.what();
    } catch (const freezer::DeviceConnectionError& e) {
      outcome = Outcome::failure;
      error = e.what();
    } catch (const freezer::DeviceConnectionClosed& e) {
      outcome = Outcome::lost;
      error = e.what();
    }
    const auto took = steady::now() - start;
    EXPECT_LT(took, bench.timeout() + margin) << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
    EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(fault.outcome)) << error;
    if (fault.outcome == Outcome::own_value && value) {
      EXPECT_EQ(*value, static_cast<float>(bench.expected(PV)));
    }
    // From here on a reply of the faulty exchange carries values no longer served.
    bench.next_generation();
    bench.proxy().clear();
    const std::string context = fault.name;
    if (fault.late > 0) {
      // Until the late reply has come and gone, an exchange may fail, but never takes it.
      const auto passed = start + milliseconds(static_cast<long>(fault.late * bench.timeout().count())) + margin;
      int failed = 0;
      while (steady::now() < passed) failed += read_own(bench, next_quantity(), true, context) ? 0 : 1;
      EXPECT_LE(failed, 2);
    }
    for (int i = 0; i < 3; ++i) read_own(bench, next_quantity(), false, context + ", exchange after it");
  }

  // Unplugged while an exchange waits for its reply: the freezer is lost, at once.
  SCOPED_TRACE("unplugged in the middle of an exchange");
  bench.proxy().delay_next(10 * bench.timeout());
  const std::size_t seen = bench.proxy().requests();
  std::thread unplug([&] {
    if (bench.proxy().wait_requests(seen + 1)) bench.proxy().unplug();
  });
  const auto start = steady::now();
  EXPECT_THROW(read(bench.device(), PV), freezer::DeviceConnectionClosed);
  unplug.join();
  EXPECT_LT(steady::now() - start, bench.timeout() + margin);
  EXPECT_THROW(read(bench.device(), SP), freezer::DeviceConnectionClosed);
}

TEST(FreezerFaultMatrix, ModbusExchanges) {
  ModbusBench bench(milliseconds(100));
  run_matrix(bench);
}

TEST(FreezerFaultMatrix, TelegramExchangesAtTheRealTimeOut) {
  TelegramBench bench;
  run_matrix(bench);
}

}  // namespace
