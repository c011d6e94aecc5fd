// What single udev events do to the known adapters, through devices of the test's own making
// (a udev testbed cannot remove a tty's USB ancestors before the tty's removal arrives).
#include "kx/kxdisserial/serial_discovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"

namespace kx::gateway {
namespace {

// Holds a name, an action and an optional ancestor and returns them unchanged from each query.
class FakeDevice : public UdevDevice {
 public:
  FakeDevice(std::string name, std::string event, std::optional<UsbAncestor> usb)
      : name(std::move(name)), event(std::move(event)), usb(std::move(usb)) {}
  std::string sysname() const override { return name; }
  std::string action() const override { return event; }
  std::optional<UsbAncestor> usb_device_ancestor() const override { return usb; }

 private:
  std::string name;
  std::string event;
  std::optional<UsbAncestor> usb;
};

// An ancestor with a serial attribute, used wherever the ancestor's contents do not matter.
const UsbAncestor HUB_PORT{"1-1.2", std::string("A1B2C3")};

class SerialDeviceListTest : public ::testing::Test {
 protected:
  // make_serial_device_info logs its warnings through MqttLogger::get(), so each test creates the
  // logger against its own broker first.
  void SetUp() override {
    broker.use_as_root();
    MqttLogger::create("serial_discovery");
  }

  std::vector<std::string> calls;
  kx::testsupport::MosquittoBroker broker;
  // Each callback records its call as one text, so a test checks order and content in one
  // comparison.
  SerialDeviceList list{
      [this](SerialDeviceInfo info) {
        calls.push_back("added " + info.device_file + " " + info.usb_path + " " + info.serial_number);
      },
      [this](SerialDeviceInfo info) {
        calls.push_back("removed " + info.device_file + " " + info.usb_path + " " + info.serial_number);
      }};
};

TEST_F(SerialDeviceListTest, RemovalIsMatchedByDeviceFileAlone) {
  list.add_present({"/dev/ttyUSB0", "1-1.2", "A1B2C3"});
  list.add_present({"/dev/ttyUSB1", "1-1.3", ""});
  // Drops the two add reports so only the events below are counted.
  calls.clear();
  // The ancestors are gone already; an unknown or on-board tty's removal does nothing.
  list.handle_event(FakeDevice("ttyS0", "remove", std::nullopt));
  list.handle_event(FakeDevice("ttyUSB7", "remove", HUB_PORT));
  list.handle_event(FakeDevice("ttyUSB0", "remove", std::nullopt));
  // The two trailing spaces are the empty usb_path and serial_number: the removal reports the
  // event's info, not the stored entry.
  EXPECT_EQ(calls, (std::vector<std::string>{"removed /dev/ttyUSB0  "}));
  EXPECT_EQ(list.get_devices(), (std::vector<SerialDeviceInfo>{{"/dev/ttyUSB1", "1-1.3", ""}}));
  // A second removal of the same tty finds nothing.
  list.handle_event(FakeDevice("ttyUSB0", "remove", std::nullopt));
  EXPECT_EQ(calls.size(), 1U);
}

TEST_F(SerialDeviceListTest, EventsOtherThanAddAndRemoveAndTtysWithoutUsbDeviceChangeNothing) {
  list.add_present({"/dev/ttyUSB0", "1-1.2", "A1B2C3"});
  calls.clear();
  // Includes the empty action of an enumerated device; only add and remove are acted on.
  for (const std::string action : {"change", "bind", "unbind", "move", "online", ""}) {
    list.handle_event(FakeDevice("ttyUSB0", action, HUB_PORT));
  }
  // An add without USB ancestor is dropped as well.
  list.handle_event(FakeDevice("ttyS0", "add", std::nullopt));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(list.get_devices().size(), 1U);
}

TEST_F(SerialDeviceListTest, RepeatedAddReplacesTheEntryOfItsDeviceFile) {
  list.add_present({"/dev/ttyUSB0", "1-1.2", "A1B2C3"});
  list.handle_event(FakeDevice("ttyUSB1", "add", UsbAncestor{"1-1.3", std::nullopt}));
  // The second add of ttyUSB0 brings a new ancestor: the entry keeps first place with the new path
  // and serial, and the callback fires again.
  list.handle_event(FakeDevice("ttyUSB0", "add", UsbAncestor{"1-1.4", std::string("Q7")}));
  EXPECT_EQ(calls, (std::vector<std::string>{"added /dev/ttyUSB0 1-1.2 A1B2C3",
                                             "added /dev/ttyUSB1 1-1.3 ",
                                             "added /dev/ttyUSB0 1-1.4 Q7"}));
  EXPECT_EQ(list.get_devices(), (std::vector<SerialDeviceInfo>{{"/dev/ttyUSB0", "1-1.4", "Q7"},
                                                              {"/dev/ttyUSB1", "1-1.3", ""}}));
}

TEST(SerialDeviceInfoTest, BuiltFromTheDeviceAndItsUsbAncestor) {
  kx::testsupport::MosquittoBroker broker;
  broker.use_as_root();
  MqttLogger::create("serial_discovery");
  struct Case {
    FakeDevice device;
    SerialDeviceInfo expected;
  };
  // Cases: a full ancestor, an ancestor without serial, a removal that ignores its ancestor, a tty
  // without ancestor, and a nameless device whose device file stays empty.
  const Case cases[] = {
      {FakeDevice("ttyUSB0", "", HUB_PORT), {"/dev/ttyUSB0", "1-1.2", "A1B2C3"}},
      {FakeDevice("ttyACM2", "add", UsbAncestor{"2-1", std::nullopt}), {"/dev/ttyACM2", "2-1", ""}},
      {FakeDevice("ttyUSB0", "remove", HUB_PORT), {"/dev/ttyUSB0", "", ""}},
      {FakeDevice("ttyS0", "", std::nullopt), {"/dev/ttyS0", "", ""}},
      {FakeDevice("", "", HUB_PORT), {"", "1-1.2", "A1B2C3"}},
  };
  for (const auto& item : cases) {
    // The device file is streamed on failure to tell the cases apart, though two cases share
    // /dev/ttyUSB0.
    EXPECT_EQ(make_serial_device_info(item.device), item.expected) << item.expected.device_file;
  }
}

}  // namespace
}  // namespace kx::gateway
