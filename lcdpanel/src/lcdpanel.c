// SPDX-License-Identifier: GPL-2.0
/*
 * Panel driver for the 1280x800 parallel RGB display of the front panel: one supply
 * regulator, one GPIO switching the backlight.
 */
#include <linux/gpio/consumer.h>
#include <linux/media-bus-format.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/regulator/consumer.h>

#include <drm/drm_connector.h>
#include <drm/drm_modes.h>
#include <drm/drm_panel.h>
#include <drm/drm_print.h>

// base is embedded so to_wks_panel can recover the whole struct with container_of. The two flags
// make every callback idempotent, which lets remove and shutdown call disable and unprepare in any
// state.
struct wks_panel {
	struct drm_panel base;
	// The backlight line is requested low in probe, so the backlight stays off until enable.
	struct gpio_desc *blctr;
	struct regulator *vcc;
	bool prepared;
	bool enabled;
};

static const struct drm_display_mode default_mode = {
	.clock = 71100,
	.hdisplay = 1280,
	.hsync_start = 1280 + 70,
	.hsync_end = 1280 + 70 + 10,
	.htotal = 1280 + 70 + 10 + 80,
	.vdisplay = 800,
	.vsync_start = 800 + 10,
	.vsync_end = 800 + 10 + 3,
	.vtotal = 800 + 10 + 3 + 10,
	.flags = DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_NVSYNC,
	.width_mm = 217,
	.height_mm = 135,
};

// 18-bit RGB666 on the parallel bus; the pointer to this static array is handed to the connector
// in get_modes.
static const u32 wks_bus_formats[] = {
	MEDIA_BUS_FMT_RGB666_1X18,
};

static inline struct wks_panel *to_wks_panel(struct drm_panel *panel)
{
	return container_of(panel, struct wks_panel, base);
}

// Regulator enables are counted, so the flag keeps a repeated prepare from adding an enable that a
// single unprepare would not balance.
static int wks_panel_prepare(struct drm_panel *base)
{
	struct wks_panel *panel = to_wks_panel(base);
	int err;

	if (panel->prepared)
		return 0;

	err = regulator_enable(panel->vcc);
	if (err < 0) {
		dev_err(base->dev, "failed to enable vcc: %d\n", err);
		return err;
	}
	panel->prepared = true;
	return 0;
}

// The DRM core calls enable after prepare, so the backlight only comes on once the supply is up.
static int wks_panel_enable(struct drm_panel *base)
{
	struct wks_panel *panel = to_wks_panel(base);

	if (!panel->enabled) {
		gpiod_set_value_cansleep(panel->blctr, 1);
		panel->enabled = true;
	}
	return 0;
}

static int wks_panel_disable(struct drm_panel *base)
{
	struct wks_panel *panel = to_wks_panel(base);

	if (panel->enabled) {
		gpiod_set_value_cansleep(panel->blctr, 0);
		panel->enabled = false;
	}
	return 0;
}

static int wks_panel_unprepare(struct drm_panel *base)
{
	struct wks_panel *panel = to_wks_panel(base);

	if (panel->prepared) {
		regulator_disable(panel->vcc);
		panel->prepared = false;
	}
	return 0;
}

// Returns the number of modes added, which is always 1, or -ENOMEM when the copy fails.
static int wks_panel_get_modes(struct drm_panel *base, struct drm_connector *connector)
{
	struct drm_display_mode *mode;

	mode = drm_mode_duplicate(connector->dev, &default_mode);
	if (!mode) {
		DRM_DEV_ERROR(base->dev, "failed to add mode %ux%ux@%d\n",
			      default_mode.hdisplay, default_mode.vdisplay,
			      drm_mode_vrefresh(&default_mode));
		return -ENOMEM;
	}

	drm_mode_set_name(mode);
	mode->type = DRM_MODE_TYPE_DRIVER | DRM_MODE_TYPE_PREFERRED;
	drm_mode_probed_add(connector, mode);

	DRM_DEBUG_DRIVER("Mode flags: 0x%08X\n", mode->flags);

	// Data enable is active high and pixel data is driven on the falling clock edge, as the bus
	// flags state.
	connector->display_info.width_mm = mode->width_mm;
	connector->display_info.height_mm = mode->height_mm;
	connector->display_info.bus_flags = DRM_BUS_FLAG_DE_HIGH |
					    DRM_BUS_FLAG_PIXDATA_DRIVE_NEGEDGE;
	drm_display_info_set_bus_formats(&connector->display_info, wks_bus_formats,
					 ARRAY_SIZE(wks_bus_formats));
	return 1;
}

static const struct drm_panel_funcs wks_panel_funcs = {
	.prepare = wks_panel_prepare,
	.enable = wks_panel_enable,
	.disable = wks_panel_disable,
	.unprepare = wks_panel_unprepare,
	.get_modes = wks_panel_get_modes,
};

// Every allocation here is device-managed, so the early returns leak nothing; drvdata is set only
// once the panel is registered.
static int wks_panel_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct wks_panel *panel;
	int err;

	panel = devm_kzalloc(dev, sizeof(*panel), GFP_KERNEL);
	if (!panel)
		return -ENOMEM;

	// Any error from the regulator lookup is returned unchanged, without a log message.
	panel->vcc = devm_regulator_get(dev, "vcc");
	if (IS_ERR(panel->vcc))
		return PTR_ERR(panel->vcc);

	panel->blctr = devm_gpiod_get(dev, "blctr", GPIOD_OUT_LOW);
	if (IS_ERR(panel->blctr)) {
		err = PTR_ERR(panel->blctr);
		dev_err(dev, "Failed to get blctr gpio (%d)\n", err);
		return err;
	}

	drm_panel_init(&panel->base, dev, &wks_panel_funcs, DRM_MODE_CONNECTOR_DPI);
	drm_panel_add(&panel->base);

	platform_set_drvdata(pdev, panel);
	return 0;
}

static int wks_panel_remove(struct platform_device *pdev)
{
	struct wks_panel *panel = platform_get_drvdata(pdev);

	// The panel is taken out of DRM first, then the backlight is switched off before the supply.
	drm_panel_remove(&panel->base);
	wks_panel_disable(&panel->base);
	/* The regulator must be off before the driver core releases it. */
	wks_panel_unprepare(&panel->base);
	return 0;
}

static void wks_panel_shutdown(struct platform_device *pdev)
{
	struct wks_panel *panel = platform_get_drvdata(pdev);

	// Only the backlight is switched off at shutdown; the supply is left as it is.
	wks_panel_disable(&panel->base);
}

// The empty entry ends the match table.
static const struct of_device_id wks_of_match[] = {
	{ .compatible = "wks,101vi001" },
	{ }
};
MODULE_DEVICE_TABLE(of, wks_of_match);

static struct platform_driver wks_panel_platform_driver = {
	.driver = {
		.name = "lcdpanel",
		/* Set directly: of_match_ptr() drops the table on kernels without CONFIG_OF. */
		.of_match_table = wks_of_match,
	},
	.probe = wks_panel_probe,
	.remove = wks_panel_remove,
	.shutdown = wks_panel_shutdown,
};
module_platform_driver(wks_panel_platform_driver);

MODULE_DESCRIPTION("Front panel 1280x800 RGB display");
MODULE_LICENSE("GPL v2");
