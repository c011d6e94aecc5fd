#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <future>
#include <random>

#include "kx/device/freezer/m127_connection.hpp"
#include "kx/device/freezer/m127_device.hpp"
#include "kx/device/serial/modbus_rtu.hpp"
#include "kx/testsupport/error_text.hpp"
#include "kx/testsupport/sim_program.hpp"
#include "kx/testsupport/simulated_clock.hpp"
#include "kx/testsupport/wait.hpp"
#include "m127_simulator.hpp"

namespace kx::device::freezer::M127 {
namespace {

using kx::testsupport::error_of;
using kx::testsupport::hex;
using sim::M127Simulator;

/// The link's pauses and settling on a simulated clock that a driver passes at once: for the
/// tests that count exchanges, not their timing (which IdentityReadingsAndTheFirstFrame checks).
class M127LinkTime {
 public:
  std::shared_ptr<kx::testsupport::SimulatedClock> clock = std::make_shared<kx::testsupport::SimulatedClock>();

 private:
  kx::testsupport::SimulatedClockDriver driver{clock};
};

/// Function 16 requests at the address among the frames.
std::vector<rtu::Request> writes_at(const M127Simulator& simulator, int address) {
  std::vector<rtu::Request> found;
  for (const auto& frame : simulator.requests()) {
    rtu::Request request;
    if (rtu::decode_request(frame.bytes.data(), frame.bytes.size(), request).status == rtu::FrameStatus::ok &&
        request.function == rtu::write_function && request.address == address)
      found.push_back(request);
  }
  return found;
}

TEST(M127Registers, Conversions) {
  const std::uint16_t abc[] = {0x4142, 0x4300, 0x4445, 0x4647};
  EXPECT_EQ(text_from_registers(abc, 4, true), "ABC");
  EXPECT_EQ(text_from_registers(abc, 2, false), std::string("ABC\0", 4));
  const std::uint16_t eight[] = {0x4142, 0x4344, 0x4546, 0x4748};
  EXPECT_EQ(text_from_registers(eight, 4, true), "ABCDEFGH");
  EXPECT_EQ(registers_from_text("ABC", 3), (std::vector<std::uint16_t>{0x4142, 0x4300, 0x0000}));
  EXPECT_EQ(registers_from_text("ABCDEFG", 2), (std::vector<std::uint16_t>{0x4142, 0x4344}));
  EXPECT_EQ(seconds_from_registers(0xFFFF, 0xFFFF), std::chrono::seconds(4294967295LL));
  EXPECT_EQ(seconds_from_registers(0x0001, 0x0002), std::chrono::seconds(65538));
  EXPECT_EQ(signed_duration_from_registers(0xFFFF, 0xFFFF), std::chrono::seconds::max());
  EXPECT_EQ(signed_duration_from_registers(0x7FFF, 0xFFFF), std::chrono::seconds(2147483647));
  const Version version = version_from_register(0x0304);
  EXPECT_EQ(version.getMajor(), 3);
  EXPECT_EQ(version.getMinor(), 4);
  EXPECT_EQ(version.toString(), "3.4");
  for (const auto& [value, is_new] : {std::pair<std::uint16_t, bool>{0x0304, true}, {0x0309, true}, {0x0506, true},
                                      {0x0303, false}, {0x0400, false}, {0x0A02, false}})
    EXPECT_EQ(version_from_register(value).isNewFirmware(), is_new) << version_from_register(value).toString();
}

TEST(M127Device, IdentityReadingsAndTheFirstFrame) {
  M127Simulator simulator("FRZ1", "3.4", "SN01234567");
  Device device(simulator.path());
  EXPECT_TRUE(device.test_connection());
  const auto first = simulator.requests();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(hex(first[0].bytes), "01 03 00 04 00 01 c5 cb");
  EXPECT_EQ(device.get_protocol_type(), PROTOCOL_TYPE::M127);
  EXPECT_EQ(device.get_type(), "FRZ1");
  EXPECT_EQ(device.get_typename(), "Brimsel FRZ1");
  EXPECT_EQ(device.get_sw_version(), "3.4");
  // All twelve characters stay, the NUL padding of a shorter serial number included.
  EXPECT_EQ(device.get_serial_number(), std::string("SN01234567\0\0", 12));
  EXPECT_EQ(device.get_probe_2(), nullptr);
  EXPECT_EQ(device.get_fault_state(), nullptr);

  auto control = device.get_main_temperature_control();
  simulator.set_register(reg::alarm_delay, 0xFFFF);
  simulator.set_register(reg::alarm_delay + 1, 0xFFFF);
  simulator.set_register(reg::remote_alarm_delay, 0x0001);
  simulator.set_register(reg::remote_alarm_delay + 1, 0x0002);
  EXPECT_EQ(control->get_process_value(), -80.0f);
  EXPECT_EQ(control->get_low_warn_limit(), -85.0f);
  EXPECT_EQ(control->get_high_alarm_limit(), -70.0f);
  EXPECT_EQ(control->get_state(), 1);
  EXPECT_EQ(control->get_alarm_delay(), std::chrono::seconds(4294967295LL));
  EXPECT_EQ(control->get_remote_alarm_delay(), std::chrono::seconds(65538));
  EXPECT_EQ(device.get_ambient_temperature()->get_process_value(), 21.5f);
  device.set_serial_number("NEW1234567");
  EXPECT_EQ(device.get_serial_number(), std::string("NEW1234567\0\0", 12));
  // Each request follows the reply to the one before it by at least 50 ms, 500 ms after a write
  // (on the simulator's stamps, which a slow simulator can only move further apart).
  const auto frames = simulator.requests();
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const bool after_write = frames[i - 1].bytes[1] == rtu::write_function;
    EXPECT_GE(frames[i].when - frames[i - 1].replied, std::chrono::milliseconds(after_write ? 499 : 49)) << i;
  }
}

TEST(M127Device, FailuresOfTheLink) {
  EXPECT_EQ(error_of<DeviceConnectionClosed>([] { Device("/nonexistent/ttyUSB3"); }), "No such file or directory");
  M127Simulator simulator;
  M127LinkTime time;
  Device device(simulator.path(), time.clock);
  Connection link(simulator.path(), time.clock);
  simulator.set_muted(true);
  EXPECT_EQ(error_of<DeviceConnectionError>([&] { device.get_id(); }), "Reading register failed:Connection timed out");
  EXPECT_EQ(error_of<DeviceConnectionError>([&] { link.writeUnsignedInt(reg::serial_code, 1); }),
            "Writing register failed:Connection timed out");
  EXPECT_FALSE(device.test_connection());
  simulator.set_muted(false);
  simulator.set_raw_reply("\x01\x03\x02\x00\x01\x00\x00");
  EXPECT_EQ(error_of<DeviceConnectionError>([&] { device.get_id(); }).rfind("Reading register failed:", 0), 0u);
  simulator.set_raw_reply("");
  EXPECT_EQ(device.get_id(), "FRZ1");
  simulator.line().unplug();
  EXPECT_NE(error_of<DeviceConnectionClosed>([&] { device.get_id(); }), "<no exception>");
  EXPECT_FALSE(device.test_connection());
}

// A reply that comes after the time-out answers nothing: the requests after it get their own.
TEST(M127Device, LateReplyDoesNotAnswerTheNextRequest) {
  const struct {
    const char* name;
    bool write;
  } cases[] = {{"late read reply", false}, {"late write reply", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    M127Simulator simulator;
    Connection link(simulator.path());
    simulator.set_register(reg::fan1_state, 1);
    simulator.set_register(reg::fan2_state, 2);
    simulator.delay_next_reply(std::chrono::milliseconds(800));
    if (c.write) {
      EXPECT_EQ(error_of<DeviceConnectionError>([&] { link.writeUnsignedInt(reg::serial_code, 7); }),
                "Writing register failed:Connection timed out");
    } else {
      EXPECT_EQ(error_of<DeviceConnectionError>([&] { link.readUnsignedShort(reg::fan1_state); }),
                "Reading register failed:Connection timed out");
    }
    EXPECT_EQ(link.readUnsignedShort(reg::fan2_state), 2);
    EXPECT_EQ(link.readUnsignedShort(reg::fan1_state), 1);
    EXPECT_EQ(link.readUnsignedShort(reg::fan2_state), 2);
  }
}

// A freezer busy with a request long after its time-out: until it answers, each exchange fails
// within its own time-out or gets its own value; its late reply answers none of them, and the
// three exchanges after it get their own.
TEST(M127Device, LateReplyOfABusyFreezerNeverAnswersAnotherRequest) {
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    milliseconds timeout;
    milliseconds late;
  } cases[] = {{"1200 ms late at the real time-out", Connection::default_response_timeout, milliseconds(1200)},
               {"ten times the time-out late", milliseconds(100), milliseconds(1000)}};
  const int states[] = {reg::fan1_state, reg::fan2_state, reg::fan3_state, reg::fan4_state};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    M127Simulator simulator;
    Connection link(simulator.path(), nullptr, c.timeout);
    for (int i = 0; i < 4; ++i) simulator.set_register(states[i], static_cast<std::uint16_t>(11 + i));
    simulator.delay_next_reply(c.late);
    EXPECT_EQ(error_of<DeviceConnectionError>([&] { link.readUnsignedShort(states[0]); }),
              "Reading register failed:Connection timed out");
    const auto late_reply_sent = [&] {
      const auto frames = simulator.requests();
      return !frames.empty() && frames[0].replied != std::chrono::steady_clock::time_point{};
    };
    // A freezer that took half the time-out to answer a request of this exchange (a loaded
    // machine) explains a failure after the late reply went.
    const auto answered_slowly_since = [&](std::chrono::steady_clock::time_point start) {
      for (const auto& frame : simulator.requests()) {
        if (frame.when < start) continue;
        if (frame.replied == std::chrono::steady_clock::time_point{} || frame.replied - start >= c.timeout / 2)
          return true;
      }
      return false;
    };
    // Halfway between the time-out and the late reply: an exchange that waited for the late
    // reply is beyond it.
    const auto bound = (c.timeout + c.late) / 2;
    int own_after_it = 0;
    for (int i = 1; own_after_it < 3; ++i) {
      ASSERT_LT(i, 60);
      const bool after_it = late_reply_sent();
      const int state = i % 3 + 1;
      const auto start = std::chrono::steady_clock::now();
      try {
        EXPECT_EQ(link.readUnsignedShort(states[state]), 11 + state) << i;
        if (after_it) ++own_after_it;
      } catch (const DeviceConnectionError& e) {
        EXPECT_TRUE(!after_it || answered_slowly_since(start)) << i << ": " << e.what();
      }
      EXPECT_LT(std::chrono::steady_clock::now() - start, bound) << i;
    }
  }
}

/// How many bytes wait on a line that nobody has read yet (a second opening of it).
class UnreadBytes {
 public:
  explicit UnreadBytes(const std::string& path)
      : fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
  ~UnreadBytes() {
    if (fd >= 0) ::close(fd);
  }
  UnreadBytes(const UnreadBytes&) = delete;
  UnreadBytes& operator=(const UnreadBytes&) = delete;
  int count() const {
    int waiting = 0;
    return fd >= 0 && ::ioctl(fd, FIONREAD, &waiting) == 0 ? waiting : 0;
  }

 private:
  int fd;
};

std::string frame_text(const std::vector<std::uint8_t>& frame) { return {frame.begin(), frame.end()}; }

/// A read reply of one register.
std::string one_register(std::uint16_t value) { return frame_text(rtu::read_response(1, &value, 1)); }

/// The identification reply of the text.
std::string identification_reply(const std::string& id) {
  const auto values = registers_from_text(id, 4);
  return frame_text(rtu::read_response(1, values.data(), 4));
}

// On a line in step (its opening's doubt run out), a foreign reply of the right shape taken
// first: whatever comes behind it within the pause after it, on the same chunk or later, refuses
// it, and a line hung up then is a lost freezer. Behind the pause, before the next request, it
// fails that next transaction, which says that the value taken before it may be foreign. The
// pause is held on the clock until what comes behind it has reached the line.
TEST(M127Device, ReplyWithAnotherBehindItIsRefused) {
  constexpr std::chrono::milliseconds timeout(100);
  // The doubt after an opening: twenty time-outs.
  constexpr int doubt_timeouts = 20;
  enum class Behind { same_chunk, in_the_pause, after_the_pause, hang_up_in_the_pause };
  const struct {
    const char* name;
    Behind behind;
    std::string first;
    std::string next;
  } cases[] = {
      {"own reply in the same chunk", Behind::same_chunk, "Reading register failed:Invalid data", "2"},
      {"own reply in the pause", Behind::in_the_pause, "Reading register failed:Invalid data", "2"},
      {"own reply after the pause", Behind::after_the_pause, "2989", "Reading register failed:Invalid data"},
      {"line hung up in the pause", Behind::hang_up_in_the_pause, "<closed>", "<closed>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    M127Simulator simulator;
    simulator.set_register(reg::fan1_state, 1);
    simulator.set_register(reg::fan2_state, 2);
    const UnreadBytes unread(simulator.path());
    auto clock = std::make_shared<kx::testsupport::SimulatedClock>();
    const auto opened = std::chrono::steady_clock::now();
    Connection link(simulator.path(), clock, timeout);
    const auto read = [&](int address) {
      try {
        return std::to_string(link.readUnsignedShort(address));
      } catch (const DeviceConnectionClosed&) {
        return std::string("<closed>");
      } catch (const DeviceConnectionError& e) {
        return std::string(e.what());
      }
    };
    {
      kx::testsupport::SimulatedClockDriver driver(clock);
      // A read that a loaded machine makes time out puts the line in doubt again: the doubt is
      // then waited out from it, three times at most.
      auto doubt_from = opened;
      int timed_out = 0;
      while (std::chrono::steady_clock::now() < doubt_from + (doubt_timeouts + 1) * timeout) {
        const std::string got = read(reg::fan1_state);
        if (got == "Reading register failed:Connection timed out" && ++timed_out <= 3) {
          doubt_from = std::chrono::steady_clock::now();
          continue;
        }
        ASSERT_EQ(got, "1");
      }
    }
    simulator.answer_next(-1, {one_register(0x0BAD), c.behind == Behind::same_chunk});
    const auto own_reply_arrives = [&] {
      simulator.line().write(one_register(1));
      ASSERT_TRUE(kx::testsupport::wait_for([&] { return unread.count() > 0; }));
    };
    auto first = std::async(std::launch::async, [&] { return read(reg::fan1_state); });
    if (c.behind != Behind::same_chunk) {
      // The foreign reply was taken: the link waits out the pause after it.
      ASSERT_TRUE(clock->wait_for_sleepers(1));
      if (c.behind == Behind::hang_up_in_the_pause) simulator.line().unplug();
      if (c.behind == Behind::in_the_pause) own_reply_arrives();
      clock->advance(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(first.get(), c.first);
    if (c.behind == Behind::after_the_pause) own_reply_arrives();
    kx::testsupport::SimulatedClockDriver driver(clock);
    EXPECT_EQ(read(reg::fan2_state), c.next);
    if (c.behind == Behind::hang_up_in_the_pause) continue;
    // Back in step, each request gets its own value.
    EXPECT_EQ(read(reg::fan1_state), "1");
    EXPECT_EQ(read(reg::fan2_state), "2");
    EXPECT_EQ(read(reg::fan1_state), "1");
  }
}

// On a line in doubt (a new one), a foreign reply of the right shape with the own one up to the
// window behind it is refused, watched in real time though the clock passes the pauses at once;
// the request after it gets its own value.
TEST(M127Device, InDoubtAReplyWithTheOwnOneWithinTheWindowBehindItIsRefused) {
  for (const auto behind : {std::chrono::milliseconds(0), std::chrono::milliseconds(40)}) {
    SCOPED_TRACE(behind.count());
    M127Simulator simulator;
    simulator.set_register(reg::fan1_state, 1);
    simulator.set_register(reg::fan2_state, 2);
    M127LinkTime time;
    Connection link(simulator.path(), time.clock);
    simulator.answer_next(-1, {one_register(0x0BAD), true, behind});
    EXPECT_EQ(error_of<DeviceConnectionError>([&] { link.readUnsignedShort(reg::fan1_state); }),
              "Reading register failed:Invalid data");
    EXPECT_EQ(link.readUnsignedShort(reg::fan2_state), 2);
    EXPECT_EQ(link.readUnsignedShort(reg::fan1_state), 1);
  }
}

// A late reply waiting on a line before its first request (a probe's that came after its try had
// given up) is drained: the request gets its own value, and the probe its answer.
TEST(M127Device, LateReplyWaitingOnANewLineIsDrained) {
  M127Simulator simulator;
  simulator.set_register(reg::fan1_state, 1);
  const UnreadBytes unread(simulator.path());
  Connection link(simulator.path());
  simulator.line().write(one_register(0x0BAD));
  ASSERT_TRUE(kx::testsupport::wait_for([&] { return unread.count() > 0; }));
  EXPECT_EQ(link.readUnsignedShort(reg::fan1_state), 1);
}

// The identification the device gave when it was asked for it is what puts the line back in
// step: a resynchronisation answered with another one asks again and never learns it, so later
// ones still get back in step.
TEST(M127Device, WrongIdentificationInAResynchronisationIsNeverTheKnownOne) {
  M127Simulator simulator("FRZ1");
  M127LinkTime time;
  Device device(simulator.path(), time.clock);
  EXPECT_EQ(device.get_type(), "FRZ1");
  const auto fail_once = [&] {
    simulator.set_muted(true);
    EXPECT_EQ(error_of<DeviceConnectionError>([&] { device.get_sw_version(); }),
              "Reading register failed:Connection timed out");
    simulator.set_muted(false);
  };
  fail_once();
  simulator.answer_next(reg::identification, {identification_reply("WXYZ")});
  EXPECT_EQ(device.get_sw_version(), "3.4");
  for (int i = 0; i < 2; ++i) {
    fail_once();
    EXPECT_EQ(device.get_sw_version(), "3.4") << i;
  }
}

// A resynchronisation that cannot get the line back in step within the time-out says why its
// last answer did not count.
TEST(M127Device, FailedResynchronisationSaysWhy) {
  std::string corrupted = identification_reply("FRZ1");
  corrupted.back() = static_cast<char>(corrupted.back() ^ 0x01);
  const struct {
    const char* name;
    /// Every reply after the failure; empty: none.
    std::string replies;
    std::string error;
  } cases[] = {
      {"checksum wrong on every answer", corrupted, "Reading register failed:Invalid CRC"},
      {"another identification on every answer", identification_reply("WXYZ"), "Reading register failed:Invalid data"},
      {"no answer", "", "Reading register failed:Connection timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    M127Simulator simulator("FRZ1");
    M127LinkTime time;
    Device device(simulator.path(), time.clock);
    EXPECT_EQ(device.get_type(), "FRZ1");
    simulator.set_muted(true);
    EXPECT_EQ(error_of<DeviceConnectionError>([&] { device.get_sw_version(); }),
              "Reading register failed:Connection timed out");
    simulator.set_muted(c.replies.empty());
    simulator.set_raw_reply(c.replies);
    EXPECT_EQ(error_of<DeviceConnectionError>([&] { device.get_sw_version(); }), c.error);
    simulator.set_muted(false);
    simulator.set_raw_reply("");
    EXPECT_EQ(device.get_sw_version(), "3.4");
  }
}

TEST(M127Device, HostileRepliesEndInTheFamilysError) {
  std::mt19937 random(127);
  std::string noise(512, '\0');
  for (char& c : noise) c = static_cast<char>(random() % 256);
  const std::string cases[] = {noise, std::string(64 * 1024, 'A'), std::string("\x01\x83\x02\x00\x00", 5),
                               std::string("\x01\x03\xFA", 3) + std::string(250, '\x11')};
  for (const auto& reply : cases) {
    M127Simulator simulator;
    Device device(simulator.path());
    simulator.set_raw_reply(reply);
    EXPECT_NE(error_of<DeviceConnectionError>([&] { device.get_sw_version(); }), "<no exception>");
  }
}

TEST(M127Device, OldFirmwareGetsOneRandomSerialCode) {
  M127Simulator simulator("FRZ1", "3.3", "0");
  M127LinkTime time;
  Device device(simulator.path(), time.clock);
  const std::string serial = device.get_serial_number();
  const auto code = (static_cast<std::uint32_t>(simulator.get_register(reg::serial_code)) << 16) |
                    simulator.get_register(reg::serial_code + 1);
  EXPECT_EQ(serial, "FREEZER" + std::to_string(code));
  EXPECT_EQ(writes_at(simulator, reg::serial_code).size(), 1u);
  EXPECT_EQ(device.get_serial_number(), serial);
  EXPECT_EQ(writes_at(simulator, reg::serial_code).size(), 1u);
  // set_serial_number sends nothing to an old firmware.
  device.set_serial_number("SN0123456789");
  EXPECT_TRUE(writes_at(simulator, reg::serial_number).empty());
}

TEST(M127Device, EventsComeOutInOrderEachAcknowledged) {
  M127Simulator simulator;
  M127LinkTime time;
  Device device(simulator.path(), time.clock);
  auto events = device.get_event_buffer();
  EXPECT_EQ(events->next_event_code(), std::nullopt);
  EXPECT_EQ(simulator.requests().size(), 1u);
  simulator.push_event(5);
  simulator.push_event(9);
  EXPECT_EQ(events->next_event_code(), 5u);
  EXPECT_EQ(events->next_event_code(), 9u);
  EXPECT_EQ(events->next_event_code(), std::nullopt);
  const auto acknowledgements = writes_at(simulator, reg::event_id);
  ASSERT_EQ(acknowledgements.size(), 2u);
  for (const auto& request : acknowledgements) EXPECT_EQ(request.values, (std::vector<std::uint16_t>{0, 0}));
}

TEST(M127Device, ComponentErrorStopsAtTheFirstStateTwo) {
  M127Simulator simulator;
  M127LinkTime time;
  Device device(simulator.path(), time.clock);
  EXPECT_FALSE(device.any_component_error());
  EXPECT_EQ(simulator.requests().size(), 9u);
  const struct {
    int state_register;
    std::size_t reads;
  } cases[] = {{reg::mains_supply_state, 1}, {reg::chamber_state, 3}, {reg::fan4_state, 9}};
  for (const auto& c : cases) {
    simulator.set_register(c.state_register, state_error);
    const auto before = simulator.requests().size();
    EXPECT_TRUE(device.any_component_error());
    EXPECT_EQ(simulator.requests().size() - before, c.reads);
    simulator.set_register(c.state_register, 1);
  }
}

}  // namespace
}  // namespace kx::device::freezer::M127
