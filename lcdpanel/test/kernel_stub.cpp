// Recording stand-ins for the kernel functions the panel driver calls.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "stub/kernel_stub.h"
#include "stub_record.hpp"

namespace kx::lcdpanel {
namespace {

// A deleter for the calloc blocks that devm_kzalloc hands out.
struct Free {
  void operator()(void* p) const { std::free(p); }
};
// Owns every devm_kzalloc block until stub_reset, much as the driver core frees device-managed
// memory. Being a function-local static, it exists before any test uses it.
std::vector<std::unique_ptr<void, Free>>& managed() {
  static std::vector<std::unique_ptr<void, Free>> memory;
  return memory;
}

// Distinct non-null handles for the one regulator and the one GPIO line.
char regulator_handle;
// Only the addresses of these handles are used, never their values.
char gpio_handle;

}  // namespace

StubRecord& stub_record() {
  static StubRecord record;
  return record;
}

void stub_reset() {
  // Both the record and every managed block go, so a panel pointer left in the old record would
  // point into freed memory.
  stub_record() = StubRecord{};
  managed().clear();
}

}  // namespace kx::lcdpanel

using kx::lcdpanel::stub_record;

extern "C" {

void* devm_kzalloc(struct device*, size_t size, int) {
  // Setting fail_allocation lets tests reach the driver's -ENOMEM path. calloc zeroes the block,
  // as kzalloc does.
  if (stub_record().fail_allocation) return nullptr;
  void* memory = std::calloc(1, size);
  kx::lcdpanel::managed().emplace_back(memory);
  return memory;
}

struct regulator* devm_regulator_get(struct device*, const char* id) {
  stub_record().calls.push_back(std::string("regulator_get ") + id);
  // A nonzero error comes back as ERR_PTR, so the driver's IS_ERR and PTR_ERR recover the same
  // value.
  if (stub_record().regulator_get_error != 0)
    return static_cast<struct regulator*>(ERR_PTR(stub_record().regulator_get_error));
  return reinterpret_cast<struct regulator*>(&kx::lcdpanel::regulator_handle);
}

int regulator_enable(struct regulator* regulator) {
  // Aborting on any other pointer catches the driver passing a handle it never got.
  if (regulator != reinterpret_cast<struct regulator*>(&kx::lcdpanel::regulator_handle)) std::abort();
  stub_record().calls.push_back("regulator_enable");
  return stub_record().regulator_enable_error;
}

int regulator_disable(struct regulator* regulator) {
  if (regulator != reinterpret_cast<struct regulator*>(&kx::lcdpanel::regulator_handle)) std::abort();
  stub_record().calls.push_back("regulator_disable");
  return 0;
}

struct gpio_desc* devm_gpiod_get(struct device*, const char* con_id, enum gpiod_flags flags) {
  stub_record().calls.push_back(std::string("gpiod_get ") + con_id +
                                (flags == GPIOD_OUT_LOW ? " out-low" : " other"));
  if (stub_record().gpio_get_error != 0)
    return static_cast<struct gpio_desc*>(ERR_PTR(stub_record().gpio_get_error));
  return reinterpret_cast<struct gpio_desc*>(&kx::lcdpanel::gpio_handle);
}

void gpiod_set_value_cansleep(struct gpio_desc* desc, int value) {
  if (desc != reinterpret_cast<struct gpio_desc*>(&kx::lcdpanel::gpio_handle)) std::abort();
  stub_record().calls.push_back("gpiod_set " + std::to_string(value));
}

void stub_log(const char* kind, const char* format, ...) {
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  // Messages longer than 255 characters are cut off.
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  stub_record().log.push_back(std::string(kind) + " " + text);
}

struct drm_display_mode* drm_mode_duplicate(struct drm_device*,
                                            const struct drm_display_mode* mode) {
  if (stub_record().fail_mode_duplicate) return nullptr;
  // The copy lives in managed memory and is freed by stub_reset.
  auto* copy = static_cast<struct drm_display_mode*>(devm_kzalloc(nullptr, sizeof *mode, 0));
  *copy = *mode;
  return copy;
}

void drm_mode_set_name(struct drm_display_mode* mode) {
  std::snprintf(mode->name, sizeof mode->name, "%dx%d", mode->hdisplay, mode->vdisplay);
}

int drm_mode_vrefresh(const struct drm_display_mode* mode) {
  if (mode->htotal == 0 || mode->vtotal == 0) return 0;
  const unsigned long long pixels_per_frame =
      static_cast<unsigned long long>(mode->htotal) * mode->vtotal;
  // For example, with the driver's mode: (71100000 + 592560) / 1185120 gives 60, the half frame
  // count added first so that the division rounds to nearest.
  return static_cast<int>((mode->clock * 1000ULL + pixels_per_frame / 2) / pixels_per_frame);
}

void drm_mode_probed_add(struct drm_connector* connector, struct drm_display_mode* mode) {
  // Adding more than STUB_MAX_MODES modes aborts the test.
  if (connector->num_probed_modes >= STUB_MAX_MODES) std::abort();
  connector->probed_modes[connector->num_probed_modes++] = mode;
}

int drm_display_info_set_bus_formats(struct drm_display_info* info, const u32* formats,
                                     unsigned int num_formats) {
  // Only the pointer is stored, so the formats must outlive info; the driver's array is static.
  info->bus_formats = formats;
  info->num_bus_formats = num_formats;
  return 0;
}

void drm_panel_init(struct drm_panel* panel, struct device* dev,
                    const struct drm_panel_funcs* funcs, int connector_type) {
  panel->dev = dev;
  panel->funcs = funcs;
  panel->connector_type = connector_type;
  // The panel is kept in the record so tests can call its funcs directly.
  stub_record().panel = panel;
  stub_record().calls.push_back("panel_init " + std::to_string(connector_type));
}

void drm_panel_add(struct drm_panel*) { stub_record().calls.push_back("panel_add"); }

void drm_panel_remove(struct drm_panel*) { stub_record().calls.push_back("panel_remove"); }

}  // extern "C"
