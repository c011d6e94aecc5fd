#pragma once

#include <string>
#include <string_view>

/// Hardware identity of the appliance, read from the device tree's model property.
namespace kx::gateway {

/// The device tree's model property: maker name, one blank, model text, ended by a NUL.
/// Opened through system_path().
inline constexpr std::string_view DEVICE_MODEL_PATH = "/proc/device-tree/model";

/// The model text after "Korvalune ", e.g. "Solvanta box 2"; "unknown" when the file cannot be read
/// or lacks the maker name. A found model is kept for the life of the process; "unknown" is not,
/// so the next call reads the file again.
std::string get_device_model();

/// Whether the model is "Solvanta box 1" (generation 1) or "Solvanta box 2" (generation 2).
/// Each answers from its first call for the life of the process, also when that was false.
bool is_ltbox1();
bool is_ltbox2();

/// "4773" (generation 1), "4770" (generation 2) or "unknown".
std::string get_device_type_id();
/// "4773 774.779", "4770 777.773" or "unknown".
std::string get_product_type_id();
/// Certificate common-name prefix: "4773-774-779-", "4770-777-773-" or "unknown".
std::string get_common_name_prefix();

namespace detail {
/// The model text of the model file at path (not cached); "unknown" as get_device_model().
std::string read_device_model(const std::string& path);
}  // namespace detail

}  // namespace kx::gateway
