// The mixer front: operation results and the commands they send over a scripted exchange, the
// message rules, and the whole stack against the simulator program on the fake bus.

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "kx/device/mixer/mixer_command.hpp"
#include "kx/device/mixer/mixer_device.hpp"
#include "kx/device/mixer/usb_mixer_discovery.hpp"
#include "kx/testsupport/error_text.hpp"
#include "mixer_rig.hpp"
#include "scripted_mixer.hpp"

namespace kx::device::mixer {
namespace {

using seconds = std::chrono::seconds;

using test::failing;
using test::f32;
using test::ScriptedMixer;
using test::serial;
using test::steps;
using test::u16;
using test::u32;

// Answers a character request: byte 4 of the request holds the index, and the reply puts that
// character at byte 5, or 0 once the index passes the end of the text, which ends the name.
ScriptedMixer::Handler text(const std::string& characters) {
  return [=](CMessageMixerCommand& m) {
    const std::size_t index = m.getU8(4);
    m.setU8(5, index < characters.size() ? static_cast<unsigned char>(characters[index]) : 0);
  };
}
ScriptedMixer::Handler firmware(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
  return [=](CMessageMixerCommand& m) {
    m.setU16(4, a);
    m.setU16(6, b);
    m.setU16(8, c);
    m.setU16(10, d);
  };
}
// Runs two handlers on one reply, for replies that need fields set by both.
ScriptedMixer::Handler both(ScriptedMixer::Handler first, ScriptedMixer::Handler second) {
  return [=](CMessageMixerCommand& m) {
    first(m);
    second(m);
  };
}
// seconds::max stands for an unlimited time and prints as "unlimited"; an empty optional prints as
// "not read".
std::string show(seconds value) { return value == seconds::max() ? "unlimited" : std::to_string(value.count()); }
std::string show(const std::optional<seconds>& value) { return value ? show(*value) : "not read"; }
template <typename T>
std::string show(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}
// An error pair prints as (first, second), and no error prints as "empty".
std::string show(const std::optional<std::pair<unsigned, unsigned>>& error) {
  return error ? "(" + std::to_string(error->first) + ", " + std::to_string(error->second) + ")" : "empty";
}
// One character per flag, 1 for set, so five flags read like "10001".
std::string show(const StepParameterVisibility& visibility) {
  std::string flags;
  for (bool flag : visibility.flags) {
    flags += flag ? '1' : '0';
  }
  return flags;
}

// One row of the table: script maps command numbers to reply handlers, call runs the operation and
// renders its result, and commands is the exact order of commands the device must send.
struct Operation {
  const char* name;
  std::map<std::uint16_t, ScriptedMixer::Handler> script;
  std::function<std::string(CMixerDevice&)> call;
  std::string result;
  std::vector<std::uint16_t> commands;
};

// Status: command 37 answering 3 gives 4 without asking run state 24; otherwise 24 decides, with 5
// becoming 4 and 3 staying 3. Start while running sends nothing more and returns 0, while stop
// sends 28 and returns 1. Maintenance code 4 gives 0 and code 2 gives 3600000. With 152 reporting
// no lid, the lid type is 255 and the name is empty; with 1, "Lid" takes four 320 requests, the
// fourth answered with the ending 0.
TEST(MixerDeviceOperations, ResultsAndCommandsSent) {
  // Times: 0xFFFFFFFF from 17 means unlimited, while 0xFFFFFFFE stays a count; step 0 gives 0 with
  // no command. An idle run state makes the time left 0, and state 2 makes the target unlimited.
  // Programme targets add the 313 durations for the count from 314 and stop at an unlimited step,
  // as in 60 + 30 = 90. The runtime for current step 1, with steps of 60 and 50 and 20 from 17, is
  // 60 + (50 - 20) = 90. Temperatures round half away from zero, 36.5 to 37 and -0.5 to -1, but
  // the target stays 36.5.
  const std::vector<Operation> operations{
      {"fault device state", {{37, u16(4, 3)}}, [](CMixerDevice& d) { return show(d.getStatus()); }, "4", {37}},
      {"fault run state", {{24, u16(4, 5)}}, [](CMixerDevice& d) { return show(d.getStatus()); }, "4", {37, 24}},
      {"paused", {{24, u16(4, 3)}}, [](CMixerDevice& d) { return show(d.getStatus()); }, "3", {37, 24}},
      {"start while running", {{24, u16(4, 1)}}, [](CMixerDevice& d) { return show(d.startExecution()); }, "0",
       {37, 24}},
      {"stop while running", {{24, u16(4, 1)}}, [](CMixerDevice& d) { return show(d.stopExecution()); }, "1",
       {37, 24, 28}},
      {"select programme 20", {}, [](CMixerDevice& d) { return show(d.setCurrentMixingProgrammeId(20)); }, "1",
       {37, 24, 14, 293, 294}},
      {"maintenance code 4", {{35, u16(4, 4)}}, [](CMixerDevice& d) { return show(d.getMaintenanceInterval()); }, "0",
       {35}},
      {"maintenance code 2", {{35, u16(4, 2)}}, [](CMixerDevice& d) { return show(d.getMaintenanceInterval()); },
       "3600000", {35}},
      {"step time unlimited", {{17, u32(6, 0xFFFFFFFF)}}, [](CMixerDevice& d) { return show(d.getStepRuntime(3)); },
       "unlimited", {17}},
      {"step time largest", {{17, u32(6, 0xFFFFFFFE)}}, [](CMixerDevice& d) { return show(d.getStepRuntime(3)); },
       "4294967294", {17}},
      {"step 0", {}, [](CMixerDevice& d) { return show(d.getStepRuntimeTarget(0)); }, "0", {}},
      {"time left when idle", {{15, u32(4, 99)}}, [](CMixerDevice& d) { return show(d.getCurrentStepRuntimeLeft()); },
       "0", {15, 37, 24}},
      {"target in state 2", {{311, u32(6, 99)}, {24, u16(4, 2)}},
       [](CMixerDevice& d) { return show(d.getCurrentStepRuntimeTarget()); }, "unlimited", {311, 37, 24}},
      {"programme target", {{314, u16(4, 3)}, {313, steps({60, 0xFFFFFFFF, 30})}},
       [](CMixerDevice& d) { return show(d.getProgrammeRuntimeTarget()); }, "unlimited", {314, 313, 313}},
      {"programme target sum", {{314, u16(4, 2)}, {313, steps({60, 30})}},
       [](CMixerDevice& d) { return show(d.getProgrammeRuntimeTarget()); }, "90", {314, 313, 313}},
      {"programme runtime after an unlimited step", {{16, u16(4, 2)}, {313, steps({60, 0xFFFFFFFF, 30})}},
       [](CMixerDevice& d) { return show(d.getProgrammeRuntime()); }, "unlimited", {16, 313, 313}},
      {"programme runtime", {{16, u16(4, 1)}, {313, steps({60, 50})}, {17, u32(6, 20)}},
       [](CMixerDevice& d) { return show(d.getProgrammeRuntime()); }, "90", {16, 313, 313, 313, 17}},
      {"block temperature 36.5", {{310, f32(4, 36.5f)}}, [](CMixerDevice& d) { return show(d.getBlockTemperature()); },
       "37", {310}},
      {"block temperature -0.5", {{310, f32(4, -0.5f)}}, [](CMixerDevice& d) { return show(d.getBlockTemperature()); },
       "-1", {310}},
      {"block target unrounded", {{122, f32(4, 36.5f)}},
       [](CMixerDevice& d) { return show(d.getBlockTargetTemperature()); }, "36.5", {122}},
      {"lid type without lid", {}, [](CMixerDevice& d) { return show(int{d.getLidType()}); }, "255", {152}},
      {"temperature range", {{58, f32(4, 4)}, {57, f32(4, 99)}},
       [](CMixerDevice& d) {
         // The minimum comes from command 58 and the maximum from 57, asked in that order.
         const auto [minimum, maximum] = d.getTemperatureRange();
         return show(minimum) + "-" + show(maximum);
       },
       "4-99", {58, 57}},
      {"rpm of the current step", {{267, u16(4, 1)}, {16, u16(4, 2)}, {21, u16(6, 1200)}},
       [](CMixerDevice& d) { return show(d.getRpm()); }, "1200", {267, 16, 21}},
      {"serial 9608XY1234 type", {{43, serial("9608XY1234")}}, [](CMixerDevice& d) { return d.getType(); }, "9608",
       {43}},
      {"serial 9608XY1234 type name", {{43, serial("9608XY1234")}}, [](CMixerDevice& d) { return d.getTypename(); },
       "Pallumer C", {43}},
      {"serial 960 type name", {{43, serial("960")}}, [](CMixerDevice& d) { return d.getTypename(); }, "invalid",
       {43}},
      {"serial blank 12 type name", {{43, serial(" 12X")}}, [](CMixerDevice& d) { return d.getTypename(); },
       "invalid", {43}},
      {"serial of 16 characters", {{43, serial("ABCDEFGHIJKLMNOP")}}, [](CMixerDevice& d) { return d.getSerial(); },
       "ABCDEFGHIJKLMNOP", {43}},
      {"firmware text", {{1, firmware(3, 5, 0, 0)}}, [](CMixerDevice& d) { return d.getSwRevision(); }, "3.5.0.0",
       {1}},
      {"programme name cut, degree sign", {{315, text("Mix 37\xB0" "C abcdefghijklmnopq")}},
       [](CMixerDevice& d) { return d.getCurrentMixingProgramName(); }, "Mix 37\xC2\xB0" "C abcdefghijkl",
       std::vector<std::uint16_t>(21, 315)},
      {"block name ended by status 2", {{168, u16(2, 2)}}, [](CMixerDevice& d) { return d.getBlockName(); }, "",
       {168}},
      {"lid name without lid", {}, [](CMixerDevice& d) { return d.getLidName(); }, "", {152}},
      {"lid name", {{152, u16(4, 1)}, {320, text("Lid")}}, [](CMixerDevice& d) { return d.getLidName(); }, "Lid",
       {152, 320, 320, 320, 320}},
      {"system error before 3.5", {{1, firmware(3, 4, 9, 9)}, {367, u32(4, 12)}},
       [](CMixerDevice& d) { return show(d.getCurrentSystemError()); }, "empty", {1}},
      {"system error", {{1, firmware(3, 5, 0, 0)}, {367, both(u32(4, 12), u32(8, 5))}},
       [](CMixerDevice& d) { return show(d.getCurrentSystemError()); }, "(5, 12)", {1, 367}},
      {"no system error", {{1, firmware(3, 5, 0, 0)}, {367, both(u32(4, 12), u16(2, 1))}},
       [](CMixerDevice& d) { return show(d.getCurrentSystemError()); }, "empty", {1, 367}},
      {"visibility before 3.5", {{1, firmware(3, 4, 9, 9)}},
       [](CMixerDevice& d) { return show(d.getProgramStepParameterVisibility(1, 2)); }, "11111", {1}},
      {"visibility", {{1, firmware(4, 0, 0, 0)}, {358, both(u16(8, 1), u16(11, 0x0100))}},
       [](CMixerDevice& d) { return show(d.getProgramStepParameterVisibility(1, 2)); }, "10001", {1, 358}},
      {"error log", {{46, u32(4, 2)}, {47, [](CMessageMixerCommand& m) { m.setU16(6, 100 + m.getU16(4)); }}},
       [](CMixerDevice& d) {
         // Command 46 gives the count, 2 here, and each entry is one 47 request whose index at
         // offset 4 the script answers with 100 plus that index at offset 6. Component errors take
         // one 48 request per id, 13 in all.
         std::string codes;
         for (auto code : d.getChronologicErrors()) codes += show(code) + " ";
         return codes;
       },
       "100 101 ", {46, 47, 47}},
      {"component errors", {}, [](CMixerDevice& d) { return show(d.getLatestErrorsByComponents().size()); }, "13",
       std::vector<std::uint16_t>(13, 48)},
  };
  // In the rows above, the type is the first four serial characters, and "960" or " 12X" gives the
  // type name "invalid". A programme name stops after 21 characters, with byte 0xB0 turned into
  // UTF-8 C2 B0, and status 2 at offset 2 ends a name empty. System error and step visibility are
  // asked only from firmware 3.5 on; older firmware gives no error and all five flags set. The
  // error pair is the word at offset 8, then the one at offset 4, and status 1 means none.
  for (const Operation& operation : operations) {
    SCOPED_TRACE(operation.name);
    auto script = std::make_unique<ScriptedMixer>();
    // The reference stays usable after the move below: moving the unique_ptr hands this same
    // ScriptedMixer to the device, which keeps it alive while the row is checked.
    ScriptedMixer& mixer = *script;
    mixer.handlers = operation.script;
    CMixerDevice device(std::move(script));
    EXPECT_EQ(operation.call(device), operation.result);
    // The commands are compared as a whole sequence, so extra, missing or reordered requests all
    // fail.
    EXPECT_EQ(mixer.commands(), operation.commands);
  }
}

TEST(MixerDeviceOperations, RequestFields) {
  auto script = std::make_unique<ScriptedMixer>();
  ScriptedMixer& mixer = *script;
  // The reply to 16 reports current step 2 and writes 0xAE to 0xB3 into bytes 14 to 19, which the
  // next request must still carry.
  mixer.handlers[16] = [](CMessageMixerCommand& m) {
    m.setU16(4, 2);
    for (int i = 14; i < 20; ++i) m.setU8(i, static_cast<unsigned char>(0xA0 + i));
  };
  CMixerDevice device(std::move(script));
  device.getCurrentStepId();
  device.getStepRuntime(3);
  // The request for step 3 holds 17 (0x11) in byte 0 and 2 in byte 4, with bytes 1 to 13 otherwise
  // zero; bytes 14 to 19 are left from the previous reply because Create does not clear them.
  const auto& request = mixer.requests.back().m_Bytes;
  EXPECT_EQ(std::vector<unsigned char>(request.begin(), request.end()),
            (std::vector<unsigned char>{0x11, 0x00, 0x00, 0x00, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0xAE, 0xAF, 0xB0,
                                        0xB1, 0xB2, 0xB3}));
  // Sent as command 20 with the current step, 2, at offset 4 and the temperature as a float at
  // offset 6.
  device.setCurrentStepTargetTemperature(37.5);
  EXPECT_EQ(mixer.requests.back().getCommand(), 20);
  EXPECT_EQ(mixer.requests.back().getU16(4), 2);
  EXPECT_EQ(mixer.requests.back().getF32(6), 37.5f);
  // 0x100000005 seconds does not fit 32 bits; only the low 32 bits, 5, are sent.
  device.setCurrentStepRuntimeTarget(seconds(0x100000005));
  EXPECT_EQ(mixer.requests.back().getU32(6), 5u);
}

TEST(MixerDeviceOperations, Failures) {
  auto script = std::make_unique<ScriptedMixer>();
  ScriptedMixer& mixer = *script;
  CMixerDevice device(std::move(script));
  // Programme 20 is accepted elsewhere, but 21 and -1 are refused, as is component 13; each throws
  // before any request is made.
  for (const int id : {21, -1}) {
    EXPECT_EQ(testsupport::error_of<std::invalid_argument>([&] { device.setCurrentMixingProgrammeId(id); }),
              "invalid programme id");
  }
  EXPECT_EQ(testsupport::error_of<std::invalid_argument>([&] { device.getErrorByComponent(13); }),
            "invalid component id");
  EXPECT_TRUE(mixer.requests.empty());
  // With the run state reporting 1, changing the programme throws DeviceConnectionClosed.
  mixer.handlers[24] = u16(4, 1);
  EXPECT_EQ(testsupport::error_of<DeviceConnectionClosed>([&] { device.setCurrentMixingProgrammeId(3); }),
            "device disconnected or couldn't be claimed");
  // Serials "960" and "" throw from getType, "" also throws from getTypename, and "X123" throws
  // from getTypename, unlike " 12X", which the table shows as "invalid".
  for (const std::string& shortSerial : {std::string("960"), std::string("")}) {
    mixer.handlers[43] = serial(shortSerial);
    EXPECT_EQ(testsupport::error_of<std::runtime_error>([&] { device.getType(); }), "Invalid response.");
  }
  EXPECT_EQ(testsupport::error_of<std::runtime_error>([&] { device.getTypename(); }), "Invalid response.");
  mixer.handlers[43] = serial("X123");
  EXPECT_EQ(testsupport::error_of<std::runtime_error>([&] { device.getTypename(); }), "Invalid response.");

  // A strict exchange that fails raises; a lenient one reports its status, or its time as not read.
  mixer.status = 6;
  EXPECT_EQ(testsupport::error_of<std::runtime_error>([&] { device.getBlockName(); }), "Invalid response.");
  EXPECT_EQ(device.enableSafeCommuncation(true), 6u);
  mixer.handlers[17] = u32(6, 42);
  EXPECT_EQ(device.getStepRuntime(1), std::nullopt);
  mixer.status = 0;
  EXPECT_EQ(device.getStepRuntime(1), seconds(42));
}

// A lenient exchange that fails keeps its place: every exchange of the operation is made, and
// its time is not read unless the run state alone decides it.
TEST(MixerDeviceOperations, FailedLenientExchangesLeaveTheTimeUnread) {
  struct Row {
    const char* name;
    std::map<std::uint16_t, ScriptedMixer::Handler> script;
    ScriptedMixer::Failing fails;
    std::function<std::optional<seconds>(CMixerDevice&)> call;
    std::string result;
    std::vector<std::uint16_t> commands;
  };
  // Run state 1 at offset 4 in the reply to 24.
  const auto running = u16(4, 1);
  // Each row fails replies picked by failing. The command list shows that the operation's later
  // exchanges still run, and the result is "not read" unless the run state alone settles it: idle
  // gives 0 time left and state 2 an unlimited duration. In a programme sum a failed step ends the
  // sum at once: failing the second 313 leaves 314 and two 313 requests, and failing the first
  // leaves only one.
  const std::vector<Row> rows{
      {"step runtime", {{17, u32(6, 42)}}, failing(17), [](CMixerDevice& d) { return d.getStepRuntime(3); },
       "not read", {17}},
      {"step duration", {{313, u32(6, 42)}}, failing(313), [](CMixerDevice& d) { return d.getStepRuntimeTarget(2); },
       "not read", {313}},
      {"time left", {{24, running}}, failing(15), [](CMixerDevice& d) { return d.getCurrentStepRuntimeLeft(); },
       "not read", {15, 37, 24}},
      {"time left when idle", {}, failing(15), [](CMixerDevice& d) { return d.getCurrentStepRuntimeLeft(); }, "0",
       {15, 37, 24}},
      {"current duration", {{24, running}}, failing(311),
       [](CMixerDevice& d) { return d.getCurrentStepRuntimeTarget(); }, "not read", {311, 37, 24}},
      {"current duration in state 2", {{24, u16(4, 2)}}, failing(311),
       [](CMixerDevice& d) { return d.getCurrentStepRuntimeTarget(); }, "unlimited", {311, 37, 24}},
      {"current runtime", {{24, running}, {311, u32(6, 60)}, {15, u32(4, 20)}}, failing(312),
       [](CMixerDevice& d) { return d.getCurrentStepRuntime(); }, "not read", {37, 24, 312, 311, 37, 24, 15, 37, 24}},
      {"current runtime, its duration failed", {{24, running}, {312, u32(6, 40)}, {15, u32(4, 20)}}, failing(311),
       [](CMixerDevice& d) { return d.getCurrentStepRuntime(); }, "not read", {37, 24, 312, 311, 37, 24, 15, 37, 24}},
      {"current runtime, the time left failed", {{24, running}, {312, u32(6, 40)}, {311, u32(6, 60)}}, failing(15),
       [](CMixerDevice& d) { return d.getCurrentStepRuntime(); }, "not read", {37, 24, 312, 311, 37, 24, 15, 37, 24}},
      // A step not read ends the sum: the steps after it are not asked for.
      {"programme duration", {{314, u16(4, 3)}, {313, steps({60, 50, 40})}}, failing(313, 1),
       [](CMixerDevice& d) { return d.getProgrammeRuntimeTarget(); }, "not read", {314, 313, 313}},
      {"programme duration, a later step unlimited", {{314, u16(4, 3)}, {313, steps({60, 0xFFFFFFFF, 40})}},
       failing(313, 0), [](CMixerDevice& d) { return d.getProgrammeRuntimeTarget(); }, "not read", {314, 313}},
      {"programme runtime, an earlier step failed", {{16, u16(4, 1)}, {313, steps({60, 50})}, {17, u32(6, 20)}},
       failing(313, 0), [](CMixerDevice& d) { return d.getProgrammeRuntime(); }, "not read", {16, 313}},
      // The current step unlimited, its first duration read lost: the reads after it find the
      // duration unlimited, and what they make of it rests on nothing.
      {"programme runtime, the current step's first duration failed",
       {{16, u16(4, 1)}, {313, steps({60, 0xFFFFFFFF})}, {17, u32(6, 20)}}, failing(313, 1, 1),
       [](CMixerDevice& d) { return d.getProgrammeRuntime(); }, "not read", {16, 313, 313, 313, 17}},
      {"programme runtime, the step's runtime failed", {{16, u16(4, 1)}, {313, steps({60, 50})}}, failing(17),
       [](CMixerDevice& d) { return d.getProgrammeRuntime(); }, "not read", {16, 313, 313, 313, 17}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto script = std::make_unique<ScriptedMixer>();
    ScriptedMixer& mixer = *script;
    mixer.handlers = row.script;
    // The failures are set before the device takes ownership of the script.
    mixer.fails = row.fails;
    CMixerDevice device(std::move(script));
    EXPECT_EQ(show(row.call(device)), row.result);
    EXPECT_EQ(mixer.commands(), row.commands);
  }
}

// A step count or current step beyond the most a programme has is no reading: its times are not
// read, no step is asked, and the value is warned about once.
TEST(MixerDeviceOperations, StepsBeyondTheLimitAreNotRead) {
  struct Row {
    const char* name;
    std::uint16_t command;
    std::uint16_t reported;
    std::function<std::optional<seconds>(CMixerDevice&)> call;
    std::string result;
  };
  const std::vector<Row> rows{
      {"step count", 314, 60000, [](CMixerDevice& d) { return d.getProgrammeRuntimeTarget(); }, "not read"},
      {"step count at the limit", 314, 99, [](CMixerDevice& d) { return d.getProgrammeRuntimeTarget(); },
       std::to_string(99 * 60)},
      {"current step", 16, 65534, [](CMixerDevice& d) { return d.getProgrammeRuntime(); }, "not read"},
      // The last id does not count round to step 0.
      {"current step 65535", 16, 65535, [](CMixerDevice& d) { return d.getProgrammeRuntime(); }, "not read"},
      // Steps 1 to 98 before, then step 99 as the current one: its target less its runtime.
      {"current step at the limit", 16, 98, [](CMixerDevice& d) { return d.getProgrammeRuntime(); },
       std::to_string(98 * 60 + 50)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto script = std::make_unique<ScriptedMixer>();
    ScriptedMixer& mixer = *script;
    // The count or current step comes from the row; every step lasts 60 from 313 and has run 10
    // from 17.
    mixer.handlers[row.command] = u16(4, row.reported);
    mixer.handlers[313] = u32(6, 60);
    mixer.handlers[17] = u32(6, 10);
    CMixerDevice device(std::move(script));
    std::vector<std::string> warnings;
    device.setWarningSink([&](const std::string& text) { warnings.push_back(text); });
    // Two polls of the same value must both give the result, yet at most one warning is raised.
    for (int poll = 0; poll < 2; ++poll) {
      EXPECT_EQ(show(row.call(device)), row.result);
    }
    const auto commands = mixer.commands();
    // The limit is 99 steps, as the warning text shows; a current step counts the steps before it,
    // so 98 still fits: 98 full steps, then step 99 giving 98 * 60 + (60 - 10), and 99 or more is
    // beyond.
    const bool beyond = row.reported > CMixerDevice::MAX_PROGRAMME_STEPS - (row.command == 16 ? 1 : 0);
    if (beyond) {
      // Beyond the limit, only the reads of the count or current step are sent, one per poll.
      EXPECT_EQ(commands, std::vector<std::uint16_t>(2, row.command)) << "no step asked";
      ASSERT_EQ(warnings.size(), 1u) << "one warning for the value, not one per poll";
      EXPECT_NE(warnings[0].find(std::to_string(row.reported) + ", beyond the 99 steps"), std::string::npos)
          << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST(MixerCommandMessage, CreateKeepsTheReplyTail) {
  CMessageMixerCommand message;
  // A new message starts all zero.
  EXPECT_EQ(message.m_Bytes, (std::array<unsigned char, 20>{}));
  message.m_Bytes.fill(0x77);
  // Create sets byte 0 to the command, 25 for CMD_START, and clears bytes 1 to 13, but bytes 14 to
  // 19 keep their 0x77.
  message.Create(CMD_START);
  std::array<unsigned char, 20> expected{};
  expected[0] = 25;
  for (int i = 14; i < 20; ++i) expected[static_cast<std::size_t>(i)] = 0x77;
  EXPECT_EQ(message.m_Bytes, expected);
}


}  // namespace
}  // namespace kx::device::mixer
