// The panel driver's logic against recording stand-ins of the kernel interfaces.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stub/kernel_stub.h"
#include "stub_record.hpp"

namespace kx::lcdpanel {
namespace {

using Calls = std::vector<std::string>;

class LcdPanelTest : public ::testing::Test {
 protected:
  // Resetting before and after each test keeps injected failures, recorded calls and
  // device-managed memory from leaking into the next test; the reset after also frees the memory
  // of the last probe.
  void SetUp() override { stub_reset(); }
  void TearDown() override { stub_reset(); }

  // The driver record comes from stub_platform_driver, which the module_platform_driver macro
  // defines to return the driver's own platform_driver.
  platform_driver& driver() { return *stub_platform_driver(); }

  // Probes a device successfully and forgets the calls of the probe.
  drm_panel& probed() {
    EXPECT_EQ(driver().probe(&device), 0);
    EXPECT_NE(stub_record().panel, nullptr);
    // Only the calls are cleared, so later expectations see just the operation under test; the
    // panel pointer stays, and the log is expected to be empty after a good probe.
    stub_record().calls.clear();
    return *stub_record().panel;
  }

  // Probe is expected to store the panel in driver_data and to tie the panel to &device.dev, as
  // ProbeRegistersAnOffPanel checks.
  platform_device device{{"panel"}, nullptr};
};

TEST_F(LcdPanelTest, DriverRecordMatchesTheDeviceTreeNode) {
  EXPECT_STREQ(driver().driver.name, "lcdpanel");
  const of_device_id* table = stub_of_device_table();
  ASSERT_EQ(driver().driver.of_match_table, table);
  EXPECT_STREQ(table[0].compatible, "wks,101vi001");
  // The second entry is the empty terminator, so the table matches exactly one compatible string.
  EXPECT_STREQ(table[1].compatible, "");
  EXPECT_NE(driver().probe, nullptr);
  EXPECT_NE(driver().remove, nullptr);
  EXPECT_NE(driver().shutdown, nullptr);
}

TEST_F(LcdPanelTest, ProbeRegistersAnOffPanel) {
  ASSERT_EQ(driver().probe(&device), 0);
  // The supply and the backlight line are looked up before the panel is initialised as connector
  // type 17 (DRM_MODE_CONNECTOR_DPI) and added; the line is requested low, so the backlight starts
  // off.
  EXPECT_EQ(stub_record().calls,
            (Calls{"regulator_get vcc", "gpiod_get blctr out-low", "panel_init 17", "panel_add"}));
  drm_panel* panel = stub_record().panel;
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->dev, &device.dev);
  EXPECT_EQ(device.driver_data, static_cast<void*>(panel));
  ASSERT_NE(panel->funcs, nullptr);
  EXPECT_TRUE(stub_record().log.empty());
}

TEST_F(LcdPanelTest, ProbeFailuresReturnTheLookupError) {
  struct Case {
    bool fail_allocation;
    long regulator_error;
    long gpio_error;
    int result;
    Calls calls;
    std::vector<std::string> log;
  };
  // Each case makes one step fail, and the recorded calls stop at that step: an allocation failure
  // gives -ENOMEM with no calls; regulator errors, -EPROBE_DEFER included, pass through without a
  // log; only the GPIO failure logs, with -ENOENT printed as -2.
  const std::vector<Case> cases = {
      {true, 0, 0, -ENOMEM, {}, {}},
      {false, -EPROBE_DEFER, 0, -EPROBE_DEFER, {"regulator_get vcc"}, {}},
      {false, -ENODEV, 0, -ENODEV, {"regulator_get vcc"}, {}},
      {false, 0, -ENOENT, -ENOENT, {"regulator_get vcc", "gpiod_get blctr out-low"},
       {"err Failed to get blctr gpio (-2)\n"}},
  };
  for (const auto& c : cases) {
    // Resetting inside the loop is needed because the fixture resets only once per test.
    stub_reset();
    stub_record().fail_allocation = c.fail_allocation;
    stub_record().regulator_get_error = c.regulator_error;
    stub_record().gpio_get_error = c.gpio_error;
    EXPECT_EQ(driver().probe(&device), c.result);
    EXPECT_EQ(stub_record().calls, c.calls);
    EXPECT_EQ(stub_record().log, c.log);
    EXPECT_EQ(stub_record().panel, nullptr);
  }
}

TEST_F(LcdPanelTest, PanelOperationsActOnceEach) {
  drm_panel& panel = probed();
  const drm_panel_funcs& funcs = *panel.funcs;
  // Disabling or unpreparing a panel that was never prepared records nothing.
  EXPECT_EQ(funcs.unprepare(&panel), 0);
  EXPECT_EQ(funcs.disable(&panel), 0);
  EXPECT_TRUE(stub_record().calls.empty());
  // Every operation is called twice in a row and only the first call of each acts, so each round
  // records one four-call cycle, eight calls over both rounds.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(funcs.prepare(&panel), 0);
    EXPECT_EQ(funcs.prepare(&panel), 0);
    EXPECT_EQ(funcs.enable(&panel), 0);
    EXPECT_EQ(funcs.enable(&panel), 0);
    EXPECT_EQ(funcs.disable(&panel), 0);
    EXPECT_EQ(funcs.disable(&panel), 0);
    EXPECT_EQ(funcs.unprepare(&panel), 0);
    EXPECT_EQ(funcs.unprepare(&panel), 0);
  }
  // Supply on at prepare, backlight on at enable, backlight off at disable, supply off at
  // unprepare.
  const Calls cycle = {"regulator_enable", "gpiod_set 1", "gpiod_set 0", "regulator_disable"};
  Calls both = cycle;
  both.insert(both.end(), cycle.begin(), cycle.end());
  EXPECT_EQ(stub_record().calls, both);
  EXPECT_TRUE(stub_record().log.empty());
}

TEST_F(LcdPanelTest, FailedSupplyLeavesThePanelUnprepared) {
  drm_panel& panel = probed();
  // The failed enable returns -EIO (-5) and logs it, and the panel must not count as prepared:
  // unprepare records no regulator_disable, and the next prepare enables again, giving exactly two
  // regulator_enable calls.
  stub_record().regulator_enable_error = -EIO;
  EXPECT_EQ(panel.funcs->prepare(&panel), -EIO);
  EXPECT_EQ(stub_record().log, std::vector<std::string>{"err failed to enable vcc: -5\n"});
  EXPECT_EQ(panel.funcs->unprepare(&panel), 0);
  stub_record().regulator_enable_error = 0;
  EXPECT_EQ(panel.funcs->prepare(&panel), 0);
  EXPECT_EQ(stub_record().calls, (Calls{"regulator_enable", "regulator_enable"}));
}

TEST_F(LcdPanelTest, GetModesReportsThePreferredMode) {
  drm_panel& panel = probed();
  drm_connector connector{};
  // get_modes returns the number of modes it added to the connector.
  ASSERT_EQ(panel.funcs->get_modes(&panel, &connector), 1);
  ASSERT_EQ(connector.num_probed_modes, 1);
  const drm_display_mode& mode = *connector.probed_modes[0];
  EXPECT_STREQ(mode.name, "1280x800");
  EXPECT_EQ(mode.clock, 71100);
  EXPECT_EQ(std::vector<int>({mode.hdisplay, mode.hsync_start, mode.hsync_end, mode.htotal}),
            std::vector<int>({1280, 1350, 1360, 1440}));
  EXPECT_EQ(std::vector<int>({mode.vdisplay, mode.vsync_start, mode.vsync_end, mode.vtotal}),
            std::vector<int>({800, 810, 813, 823}));
  // 0x0A is DRM_MODE_FLAG_NHSYNC (bit 1) with DRM_MODE_FLAG_NVSYNC (bit 3); the bus flags reuse
  // bits 1 and 3 as DE_HIGH and PIXDATA_DRIVE_NEGEDGE.
  EXPECT_EQ(mode.flags, 0x0Au);
  EXPECT_EQ(mode.type, static_cast<u32>(DRM_MODE_TYPE_DRIVER | DRM_MODE_TYPE_PREFERRED));
  EXPECT_EQ(mode.width_mm, 217);
  EXPECT_EQ(mode.height_mm, 135);
  // 71100 kHz over 1440 × 823 = 1,185,120 pixels per frame is about 59.99 Hz, reported as 60.
  EXPECT_EQ(drm_mode_vrefresh(&mode), 60);
  EXPECT_EQ(connector.display_info.width_mm, 217u);
  EXPECT_EQ(connector.display_info.height_mm, 135u);
  EXPECT_EQ(connector.display_info.bus_flags, 0x0Au);
  ASSERT_EQ(connector.display_info.num_bus_formats, 1u);
  // 0x1009 is MEDIA_BUS_FMT_RGB666_1X18.
  EXPECT_EQ(connector.display_info.bus_formats[0], 0x1009u);
  EXPECT_EQ(stub_record().log, std::vector<std::string>{"debug Mode flags: 0x0000000A\n"});
  EXPECT_EQ(panel.connector_type, 17);
}

TEST_F(LcdPanelTest, GetModesWithoutMemoryAddsNoMode) {
  drm_panel& panel = probed();
  stub_record().fail_mode_duplicate = true;
  drm_connector connector{};
  // The failed duplicate makes get_modes return -ENOMEM without adding a mode or setting any bus
  // format, and it logs the mode's size and refresh rate.
  EXPECT_EQ(panel.funcs->get_modes(&panel, &connector), -ENOMEM);
  EXPECT_EQ(connector.num_probed_modes, 0);
  EXPECT_EQ(connector.display_info.num_bus_formats, 0u);
  EXPECT_EQ(stub_record().log,
            std::vector<std::string>{"err *ERROR* failed to add mode 1280x800x@60\n"});
}

TEST_F(LcdPanelTest, ShutdownAndRemoveSwitchTheBacklightOff) {
  struct Case {
    bool on;
    bool remove;
    Calls calls;
  };
  // Shutdown only switches an enabled backlight off; removal first unregisters the panel and then
  // also undoes the prepared state.
  const std::vector<Case> cases = {
      {true, false, {"gpiod_set 0"}},
      {false, false, {}},
      // Removal also switches the supply off: the driver core then releases a disabled regulator.
      {true, true, {"panel_remove", "gpiod_set 0", "regulator_disable"}},
      {false, true, {"panel_remove"}},
  };
  for (const auto& c : cases) {
    stub_reset();
    drm_panel& panel = probed();
    if (c.on) {
      // Prepare then enable puts the panel fully on; the calls are cleared afterwards so only the
      // shutdown or removal steps are compared.
      panel.funcs->prepare(&panel);
      panel.funcs->enable(&panel);
      stub_record().calls.clear();
    }
    if (c.remove) {
      EXPECT_EQ(driver().remove(&device), 0);
    } else {
      driver().shutdown(&device);
    }
    // on and remove are printed with a failure, so the failing case can be identified.
    EXPECT_EQ(stub_record().calls, c.calls) << c.on << c.remove;
  }
}

}  // namespace
}  // namespace kx::lcdpanel
