/*
 * Tests LegacyCentrifugeDevice against a LegacySimulator that plays one centrifuge model. Each
 * test calls open() to get a fresh simulator and device, changes the simulator's state with set(),
 * and checks both the device's results and the telegrams it sent, read back with sent(). The tests
 * cover setter telegrams and their range checks, the model table, readings and their failures,
 * range caching, the error list, the lid, start/stop and the bit rate.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>

#include "kx/device/centrifuge/legacy_device.hpp"
#include "kx/testsupport/error_text.hpp"
#include "kx/testsupport/wait.hpp"
#include "legacy_simulator.hpp"

namespace kx::device::centrifuge {
namespace {

class LegacyDeviceTest : public ::testing::Test {
 protected:
  // The connection needs a bus address in the environment before any device opens; with "none" or
  // no value the line tests show it refusing to connect.
  void SetUp() override { ::setenv("KX_FAKEMODEM_ADDRESS", "41", 1); }
  // Unset so the address does not leak into later tests in the same process.
  void TearDown() override { ::unsetenv("KX_FAKEMODEM_ADDRESS"); }

  // The simulator answers a request at once and in one write: the line's pauses would only
  // stretch the tests, and no test here waits for a missing reply, so a late one on a loaded
  // machine gets more time. The line tests and the program tests run the production timings.
  void open(const std::string& model, const std::string& sw = "01.5") {
    // The old device goes first, while its simulator still exists, so the telegrams it writes on
    // closing still reach the port that served it.
    device.reset();
    sim = std::make_unique<sim::LegacySimulator>(model, sw);
    const auto pause = std::chrono::milliseconds(2);
    device = std::make_unique<LegacyCentrifugeDevice>(
        sim->port(), LegacyLineTimings{pause, pause, pause, std::chrono::seconds(3)});
    // Drops the identification telegrams of opening, so the first sent() holds only the test's own
    // requests.
    sim->clear_requests();
  }
  template <typename Change>
  void set(Change change) {
    // The simulator's lock is held for the whole change, so a reply never sees it half made.
    auto guard = sim->lock();
    change(sim->state());
  }
  // Hands back the requests since the last call and forgets them; a call whose result is ignored
  // just discards earlier traffic.
  std::vector<std::string> sent() {
    auto seen = sim->requests();
    sim->clear_requests();
    return seen;
  }

  std::unique_ptr<sim::LegacySimulator> sim;
  std::unique_ptr<LegacyCentrifugeDevice> device;
};

using Requests = std::vector<std::string>;

TEST_F(LegacyDeviceTest, SetPointsOnTheWire) {
  open("009272");
  EXPECT_TRUE(device->setRpm(12000));
  // Length byte 0x07, then 12000 as big-endian 00 00 2e e0, then the XOR of all earlier bytes:
  // 91^07^01^04^2e^e0 = 5d.
  EXPECT_EQ(sent(), Requests{"91 07 01 04 00 00 2e e0 5d"});
  EXPECT_TRUE(device->setRuntime(std::chrono::seconds(600)));
  EXPECT_EQ(sent(), Requests{"91 07 03 06 00 00 02 58 c9"});
  EXPECT_TRUE(device->setRcf(4464));
  EXPECT_EQ(sent(), Requests{"91 07 02 04 00 00 11 70 f1"});
  struct TempCase {
    double value;
    std::string byte;
  };
  // Temperatures are truncated toward zero into a signed byte: -4.7 gives -4 (fc), -128.9 gives
  // -128 (80), 0.9 gives 0.
  for (const auto& c : std::vector<TempCase>{{-4.7, "fc"}, {127.9, "7f"}, {-128.9, "80"}, {0.9, "00"}}) {
    EXPECT_TRUE(device->setTemp(c.value));
    const auto seen = sent();
    ASSERT_EQ(seen.size(), 1u);
    // 23 characters are the first eight bytes, so the checksum is left out of the comparison.
    EXPECT_EQ(seen[0].substr(0, 23), "91 07 04 01 00 00 00 " + c.byte) << c.value;
  }
  // Refused without a telegram.
  EXPECT_FALSE(device->setRpm(70000));
  // The limits shown: 70000 is above 65535, 2^32 seconds is above a 32-bit count, 128.0 and -129.0
  // are outside a signed byte, and a serial must be exactly 12 characters.
  EXPECT_FALSE(device->setRpm(-1));
  EXPECT_FALSE(device->setRcf(70000));
  EXPECT_FALSE(device->setRcf(-1));
  EXPECT_FALSE(device->setRuntime(std::chrono::seconds(-1)));
  EXPECT_FALSE(device->setRuntime(std::chrono::seconds(4294967296LL)));
  EXPECT_FALSE(device->setTemp(128.0));
  EXPECT_FALSE(device->setTemp(-129.0));
  EXPECT_FALSE(device->setTemp(std::nan("")));
  EXPECT_FALSE(device->setSerial("12345678901"));
  EXPECT_FALSE(device->setSerial("1234567890123"));
  // None of the refused calls above wrote a telegram.
  EXPECT_TRUE(sent().empty());
  // Not accepted: false.
  set([](auto& s) { s.accept = false; });
  // When the simulator refuses a well-formed request, the setter returns false.
  EXPECT_FALSE(device->setRpm(100));
}

TEST_F(LegacyDeviceTest, SerialWriteRestoresOnRefusal) {
  open("009272");
  EXPECT_EQ(device->getSerial(), "SN0000000001");
  EXPECT_TRUE(device->setSerial("SN0000000002"));
  EXPECT_EQ(device->getSerial(), "SN0000000002");
  set([](auto& s) { s.accept = false; });
  // Discards the serial reads made so far.
  sent();
  EXPECT_FALSE(device->setSerial("SN0000000003"));
  const auto seen = sent();
  // A refused write brings three telegrams: the read of the current serial, the refused write, and
  // a write of the serial just read.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "37 01 36");
  EXPECT_EQ(seen[1].substr(0, 6), "38 0d ");
  EXPECT_EQ(seen[2].substr(0, 41), "38 0d 53 4e 30 30 30 30 30 30 30 30 30 32");  // SN0000000002
}

TEST_F(LegacyDeviceTest, IdentityAndModelTable) {
  struct Case {
    std::string model, typename_, device_class;
    bool temperature;
  };
  // A four-character model is not in the table: it gets "unknown type" but still the micro class
  // and temperature support.
  for (const auto& c : std::vector<Case>{{"009272", "Centrifuge 9282 R", "micro", true},
                                         {"009520", "Centrifuge 9587 R", "multi-purpose", true},
                                         {"009528", "Centrifuge 9547 R", "multi-purpose", true},
                                         {"009281", "Centrifuge 9267", "micro", false},
                                         {"009285", "Centrifuge 9281 R", "micro", true},
                                         {"9267", "unknown type", "micro", true}}) {
    SCOPED_TRACE(c.model);
    open(c.model, "02.2");
    EXPECT_EQ(device->getType(), c.model);
    EXPECT_EQ(device->getTypename(), c.typename_);
    EXPECT_EQ(device->getDeviceClass(), c.device_class);
    EXPECT_EQ(device->featureTemperatureEnabled(), c.temperature);
    // For a four-character model the device reports only "02." of the revision "02.2".
    EXPECT_EQ(device->getSwRevision(), c.model.size() == 4 ? "02." : "02.2");
    EXPECT_EQ(device->getHwRevision(), "3");
  }
}

TEST_F(LegacyDeviceTest, ActualValuesAndStates) {
  open("009272");
  set([](auto& s) {
    s.rpm = 40000;
    s.rcf = 12000;
    s.lid_open = true;
    s.rcf_mode = true;
    s.fast_cool = true;
  });
  EXPECT_EQ(device->getSpeed(), (SpeedPair{40000, 12000}));
  // The targets are the simulator's defaults, which set() left unchanged.
  EXPECT_EQ(device->getSpeedTarget(), (SpeedPair{4000, 1200}));
  EXPECT_EQ(device->getSpeedMode(), kModeRcf);
  EXPECT_EQ(device->getLidStatus(), kLidOpen);
  EXPECT_TRUE(device->isFastCoolActive());
  EXPECT_TRUE(device->getOpenLedState());
  set([](auto& s) { s.open_led_off = true; });
  EXPECT_FALSE(device->getOpenLedState());

  // The pairs mark the bands: state codes 0 and 5 give 0, 6 and 10 give 2, and 11 and 255 give 3.
  for (const auto& [code, state] : std::vector<std::pair<int, int>>{{0, 0}, {5, 0}, {6, 2}, {10, 2}, {11, 3}, {255, 3}}) {
    set([code = code](auto& s) { s.state_code = static_cast<std::uint8_t>(code); });
    EXPECT_EQ(device->getMachineState(), state) << code;
  }
  set([](auto& s) { s.running = true; });
  sent();
  // The running flag wins over the state code, and the reading costs one 0x11 telegram.
  EXPECT_EQ(device->getMachineState(), kStateRunning);
  EXPECT_EQ(sent(), Requests{"11 01 10"});

  set([](auto& s) { s.runtime = 321; });
  EXPECT_EQ(device->getRuntime(), std::chrono::seconds(321));
  set([](auto& s) { s.running = false; });
  sent();
  // A stopped machine reports a runtime of zero even though the simulator still holds 321.
  EXPECT_EQ(device->getRuntime(), std::chrono::seconds(0));
  EXPECT_EQ(sent(), Requests{"11 01 10"});

  EXPECT_EQ(device->getRuntimeTarget(), std::chrono::seconds(600));
  set([](auto& s) { s.target_runtime = 0; });
  // A target of zero reads as no time limit.
  EXPECT_EQ(device->getRuntimeTarget(), kNoTimeLimit);
  set([](auto& s) {
    s.target_runtime = 60;
    s.unlimited = true;
  });
  // The unlimited flag also gives no limit, even with a target of 60 seconds.
  EXPECT_EQ(device->getRuntimeTarget(), kNoTimeLimit);
  EXPECT_EQ(device->getTotalOperationTime(), std::chrono::seconds(36000));
  EXPECT_EQ(device->getTotalOperationCycles(), 1234u);
  EXPECT_FALSE(device->getErrorStatus());
  set([](auto& s) { s.error = true; });
  EXPECT_TRUE(device->getErrorStatus());
  // With the error flag set, start is refused.
  EXPECT_FALSE(device->startExecution());
}

TEST_F(LegacyDeviceTest, TemperatureCorrection) {
  struct Case {
    std::string model, sw;
    std::int16_t correction;
    double expected;
  };
  // Only model 009272 on revision 02.2 with correction -6 lowers the reading, from 4.0 to 3.0. The
  // target stays 4.0 in every case.
  for (const auto& c : std::vector<Case>{{"009272", "02.2", -6, 3.0},
                                         {"009272", "02.2", -5, 4.0},
                                         {"009272", "02.3", -6, 4.0},
                                         {"009273", "02.2", -6, 4.0}}) {
    SCOPED_TRACE(c.model + " " + c.sw + " " + std::to_string(c.correction));
    open(c.model, c.sw);
    set([&c](auto& s) { s.correction = c.correction; });
    EXPECT_DOUBLE_EQ(device->getTemp(), c.expected);
    EXPECT_DOUBLE_EQ(device->getTempTarget(), 4.0);
  }
  set([](auto& s) {
    s.temp = -12;
    s.target_temp = -8;
  });
  EXPECT_DOUBLE_EQ(device->getTemp(), -12.0);
  EXPECT_DOUBLE_EQ(device->getTempTarget(), -8.0);
}

// A reading without a valid reply raises, never a number that stands for the failure; commands
// report it in their results.
TEST_F(LegacyDeviceTest, FailedExchangesRaiseForReadingsAndFailCommands) {
  open("009272", "02.2");
  set([](auto& s) {
    s.correction = -6;
    // The count is large enough that every reply in this test is corrupt.
    s.corrupt_replies = 1000000;
  });
  const struct {
    const char* reading;
    std::function<void()> read;
    const char* request;
  } readings[] = {
      {"getTemp", [&] { device->getTemp(); }, "0x80"},
      {"getTempTarget", [&] { device->getTempTarget(); }, "0x81"},
      {"getSpeed", [&] { device->getSpeed(); }, "0x80"},
      {"getSpeedTarget", [&] { device->getSpeedTarget(); }, "0x81"},
      {"getSpeedMode", [&] { device->getSpeedMode(); }, "0x80"},
      {"getLidStatus", [&] { device->getLidStatus(); }, "0x80"},
      {"isMachineRunning", [&] { device->isMachineRunning(); }, "0x11"},
      {"getErrorStatus", [&] { device->getErrorStatus(); }, "0x11"},
      {"getMachineState", [&] { device->getMachineState(); }, "0x11"},
      {"getRuntime", [&] { device->getRuntime(); }, "0x11"},
      {"getRuntimeTarget", [&] { device->getRuntimeTarget(); }, "0x81"},
      {"getTotalOperationTime", [&] { device->getTotalOperationTime(); }, "0x57"},
      {"getTotalOperationCycles", [&] { device->getTotalOperationCycles(); }, "0x55"},
      {"isFastCoolActive", [&] { device->isFastCoolActive(); }, "0x80"},
      {"getOpenLedState", [&] { device->getOpenLedState(); }, "0x80"},
  };
  // Each reading must raise ProtocolErrorException naming its request, never
  // FieldMissingException.
  for (const auto& r : readings) {
    SCOPED_TRACE(r.reading);
    try {
      r.read();
      ADD_FAILURE() << "no exception";
    } catch (const FieldMissingException& e) {
      ADD_FAILURE() << "a failed exchange taken for a missing field: " << e.what();
    } catch (const ProtocolErrorException& e) {
      EXPECT_EQ(e.what(), std::string("no valid reply to request ") + r.request);
    }
  }
  EXPECT_EQ(device->openLid(), kLidFailed);  // the lid status failed as well
  EXPECT_FALSE(device->startExecution());
  EXPECT_FALSE(device->stopExecution());
  EXPECT_FALSE(device->setRpm(100));
  // The type reads as an empty string instead of raising.
  EXPECT_EQ(device->getType(), "");
}

TEST_F(LegacyDeviceTest, ShortRepliesOfTheSmallModel) {
  // The replies of this model are shorter, as its protocol definition lists.
  open("9267");
  // Fields at or beyond the checksum byte are not read: the reading has no value.
  EXPECT_EQ(testsupport::error_of<FieldMissingException>([&] { device->getTotalOperationTime(); }),
            "the reply to request 0x57 holds no field at byte 2");
  // Request 0x81 has an 11-byte reply for this model, so byte 10 is its checksum. The speed and
  // runtime targets below lie before it and still read.
  EXPECT_EQ(testsupport::error_of<FieldMissingException>([&] { device->getTempTarget(); }),
            "the reply to request 0x81 holds no field at byte 10");
  EXPECT_EQ(device->getSpeedTarget(), (SpeedPair{4000, 1200}));
  EXPECT_EQ(device->getRuntimeTarget(), std::chrono::seconds(600));
  EXPECT_EQ(device->getRPMRange(), (RangeU16{100, 15000}));
  EXPECT_EQ(device->getRuntimeRange(), (RuntimeRange{std::chrono::seconds(10), std::chrono::seconds(359940)}));
  EXPECT_EQ(device->getTemperatureRange(), (RangeS16{-10, 40}));
  // This model's reply carries no radius, so the range is 0 to 0.
  EXPECT_EQ(device->getRadiusRange(), (RangeU16{0, 0}));
}

TEST_F(LegacyDeviceTest, RangesAreCachedForASecond) {
  open("009272");
  EXPECT_EQ(device->getRPMRange(), (RangeU16{100, 15000}));
  EXPECT_EQ(device->getRCFRange(), (RangeU16{10, 21000}));
  EXPECT_EQ(device->getRadiusRange(), (RangeU16{60, 200}));
  // All three ranges come from a single 0x84 reply, which is then kept in the cache.
  EXPECT_EQ(sent(), Requests{"84 01 85"});
  set([](auto& s) { s.ranges[1] = 14000; });
  // The changed maximum shows up only after the cache expires; the three seconds leave a loaded
  // machine time.
  EXPECT_TRUE(testsupport::wait_for([&] { return device->getRPMRange().maximum == 14000; },
                                    std::chrono::seconds(3)));
}

TEST_F(LegacyDeviceTest, ErrorListAndLid) {
  open("009272");
  set([](auto& s) { s.errors = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}; });
  const auto errors = device->getLastErrors();
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], (ErrorEntry{1, 2, 3}));
  EXPECT_EQ(errors[3], (ErrorEntry{10, 11, 12}));
  open("009520");
  EXPECT_EQ(device->getLastErrors().size(), 5u);
  open("009528");
  EXPECT_TRUE(device->getLastErrors().empty());
  // For 009528 the list is empty, and request 0x47 is never sent.
  EXPECT_EQ(sim->count(0x47), 0u);

  set([](auto& s) { s.lid_open = true; });
  EXPECT_EQ(device->openLid(), kLidAlready);
  // A lid already open is reported without sending request 0x90.
  EXPECT_EQ(sim->count(0x90), 0u);
  EXPECT_EQ(device->closeLid(), kLidDone);
  EXPECT_EQ(device->closeLid(), kLidAlready);
  EXPECT_EQ(device->openLid(), kLidDone);
  set([](auto& s) { s.accept = false; s.lid_open = false; });
  // A refused lid command gives kLidRefused.
  EXPECT_EQ(device->openLid(), kLidRefused);
}

TEST_F(LegacyDeviceTest, StartStopAndBitRate) {
  open("009272");
  EXPECT_FALSE(device->stopExecution());
  // Stopping an idle machine returns false without sending request 0x90.
  EXPECT_EQ(sim->count(0x90), 0u);
  EXPECT_TRUE(device->startExecution());
  EXPECT_TRUE(device->isMachineRunning());
  EXPECT_FALSE(device->startExecution());  // already running
  EXPECT_TRUE(device->stopExecution());
  EXPECT_FALSE(device->setBaudrate(0));
  // Codes 0 and 6 are refused; code 2 puts the peer at 19200 baud.
  EXPECT_FALSE(device->setBaudrate(6));
  EXPECT_TRUE(device->setBaudrate(2));
  EXPECT_EQ(sim->peer().baud_rate(), 19200u);
}

}  // namespace
}  // namespace kx::device::centrifuge
