/*
 * The kernel interfaces the panel driver uses, reduced to what a user-space test needs: every
 * call is recorded in stub_record and failures can be injected through it.
 */
#ifndef KX_LCDPANEL_KERNEL_STUB_H
#define KX_LCDPANEL_KERNEL_STUB_H

#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t u16;
typedef uint32_t u32;

#define GFP_KERNEL 0
#define EPROBE_DEFER 517
#define BIT(n) (1U << (n))
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
/* It subtracts the member's offset from the member's address, so container_of(&s.m, S, m) yields
   &s. */
#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

/* An error code from -4095 to -1 is carried in the pointer value itself; IS_ERR tests for that top
   range, so ERR_PTR(-ENOENT) passes IS_ERR with PTR_ERR -2, while NULL does not count as an error. */
static inline void *ERR_PTR(long error) { return (void *)(intptr_t)error; }
static inline long PTR_ERR(const void *ptr) { return (long)(intptr_t)ptr; }
static inline bool IS_ERR(const void *ptr) { return (uintptr_t)ptr >= (uintptr_t)-4095; }

/* Devices and the platform bus. */
struct device {
	const char *name;
};

/* dev is embedded rather than pointed to, so &pdev->dev is the address the panel and the devm
   calls get; driver_data holds what probe stores. */
struct platform_device {
	struct device dev;
	void *driver_data;
};

static inline void platform_set_drvdata(struct platform_device *pdev, void *data)
{
	pdev->driver_data = data;
}

static inline void *platform_get_drvdata(const struct platform_device *pdev)
{
	return pdev->driver_data;
}

/* Fixed-size text fields; a table ends with an entry whose compatible string is empty. */
struct of_device_id {
	char name[32];
	char type[32];
	char compatible[128];
	const void *data;
};

struct device_driver {
	const char *name;
	const struct of_device_id *of_match_table;
};

/* The test calls these callbacks directly, as the bus would. */
struct platform_driver {
	int (*probe)(struct platform_device *pdev);
	int (*remove)(struct platform_device *pdev);
	void (*shutdown)(struct platform_device *pdev);
	struct device_driver driver;
};

/* Device-managed memory, freed by stub_reset(). */
void *devm_kzalloc(struct device *dev, size_t size, int gfp);

/* Regulators and GPIO lines. */
struct regulator;
struct gpio_desc;

enum gpiod_flags {
	GPIOD_ASIS = 0,
	GPIOD_IN,
	GPIOD_OUT_LOW,
	GPIOD_OUT_HIGH,
};

struct regulator *devm_regulator_get(struct device *dev, const char *id);
int regulator_enable(struct regulator *regulator);
int regulator_disable(struct regulator *regulator);
struct gpio_desc *devm_gpiod_get(struct device *dev, const char *con_id, enum gpiod_flags flags);
void gpiod_set_value_cansleep(struct gpio_desc *desc, int value);

/* Logging: every message lands in the record, prefixed by its kind. */
void stub_log(const char *kind, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* dev is evaluated and discarded; DRM_DEV_ERROR prepends *ERROR* by string-literal concatenation,
   so the format must be a literal, and ##__VA_ARGS__ drops the comma when no arguments follow. */
#define dev_err(dev, format, ...) ((void)(dev), stub_log("err", format, ##__VA_ARGS__))
#define DRM_DEV_ERROR(dev, format, ...) \
	((void)(dev), stub_log("err", "*ERROR* " format, ##__VA_ARGS__))
#define DRM_DEBUG_DRIVER(format, ...) stub_log("debug", format, ##__VA_ARGS__)

/* Display modes and connectors. */
#define DRM_DISPLAY_MODE_LEN 32
/* NHSYNC | NVSYNC = 2 | 8 = 0x0A; the bus flags below use the same two bit numbers. */
#define DRM_MODE_FLAG_NHSYNC BIT(1)
#define DRM_MODE_FLAG_NVSYNC BIT(3)
#define DRM_MODE_TYPE_PREFERRED BIT(3)
#define DRM_MODE_TYPE_DRIVER BIT(6)
#define DRM_MODE_CONNECTOR_DPI 17
#define DRM_BUS_FLAG_DE_HIGH BIT(1)
#define DRM_BUS_FLAG_PIXDATA_DRIVE_NEGEDGE BIT(3)
#define MEDIA_BUS_FMT_RGB666_1X18 0x1009

struct drm_device;

struct drm_display_mode {
	int clock;
	u16 hdisplay, hsync_start, hsync_end, htotal, hskew;
	u16 vdisplay, vsync_start, vsync_end, vtotal, vscan;
	u32 flags;
	int width_mm, height_mm;
	u32 type;
	char name[DRM_DISPLAY_MODE_LEN];
};

struct drm_display_info {
	unsigned int width_mm, height_mm;
	u32 bus_flags;
	const u32 *bus_formats;
	unsigned int num_bus_formats;
};

/* probed_modes is a fixed array, so a connector holds at most four modes. */
#define STUB_MAX_MODES 4

struct drm_connector {
	struct drm_device *dev;
	struct drm_display_info display_info;
	struct drm_display_mode *probed_modes[STUB_MAX_MODES];
	int num_probed_modes;
};

/* A copy in device-managed memory, or NULL when the record says so. */
struct drm_display_mode *drm_mode_duplicate(struct drm_device *dev,
					    const struct drm_display_mode *mode);
void drm_mode_set_name(struct drm_display_mode *mode);
int drm_mode_vrefresh(const struct drm_display_mode *mode);
void drm_mode_probed_add(struct drm_connector *connector, struct drm_display_mode *mode);
int drm_display_info_set_bus_formats(struct drm_display_info *info, const u32 *formats,
				     unsigned int num_formats);

/* Panels. */
struct drm_panel;

struct drm_panel_funcs {
	int (*prepare)(struct drm_panel *panel);
	int (*enable)(struct drm_panel *panel);
	int (*disable)(struct drm_panel *panel);
	int (*unprepare)(struct drm_panel *panel);
	int (*get_modes)(struct drm_panel *panel, struct drm_connector *connector);
};

struct drm_panel {
	struct device *dev;
	const struct drm_panel_funcs *funcs;
	int connector_type;
};

void drm_panel_init(struct drm_panel *panel, struct device *dev,
		    const struct drm_panel_funcs *funcs, int connector_type);
void drm_panel_add(struct drm_panel *panel);
void drm_panel_remove(struct drm_panel *panel);

/* Module records: the driver and the device table become reachable from the test. */
struct platform_driver *stub_platform_driver(void);
const struct of_device_id *stub_of_device_table(void);
/* Instead of registering a module, these macros define the accessors the test calls:
   stub_platform_driver returns the driver, and MODULE_DEVICE_TABLE(of, ...) defines
   stub_of_device_table. */
#define module_platform_driver(drv) \
	struct platform_driver *stub_platform_driver(void) { return &(drv); }
#define MODULE_DEVICE_TABLE(type, table) \
	const struct of_device_id *stub_##type##_device_table(void) { return (table); }
/* Description and licence expand to nothing. */
#define MODULE_DESCRIPTION(text)
#define MODULE_LICENSE(text)

#ifdef __cplusplus
}
#endif

#endif
