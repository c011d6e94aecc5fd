#pragma once

#include <string_view>

/// The local MQTT topic tree, the engineering-unit texts and the configuration and certificate
/// paths shared by every program.
///
/// Every constant is a `constexpr std::string_view` over a string literal: constant-initialised,
/// so it may be used from static initialisers of any translation unit, and NUL-terminated, so
/// `data()` is a valid C string. A string_view does not concatenate with "+"; build topics at the
/// point of use from a std::string:
///
///   std::string(TOPIC_PROC) + "/" + std::to_string(pid) + std::string(SUFFIX_PROC_HEARTBEAT)
///   std::string(TOPIC_USB_AVAILABLE) + port_name          // already ends with "/"
///   connection.publish(std::string(TOPIC_SYSTEM_STATUS), payload);
///
/// Each text is written out in full; the comment after a constant names the constant it extends.
namespace kx::gateway {

// Root and cloud branch
inline constexpr std::string_view TOPIC_ROOT = "com/korvalune/gateway";
inline constexpr std::string_view TOPIC_CLOUD = "com/korvalune/gateway/cloud";  // TOPIC_ROOT
inline constexpr std::string_view TOPIC_CLOUD_CMD = "com/korvalune/gateway/cloud/cmd";  // TOPIC_CLOUD
inline constexpr std::string_view TOPIC_CLOUD_CONFIGURATION = "com/korvalune/gateway/cloud/configuration";
inline constexpr std::string_view TOPIC_CLOUD_CONNECTION_STATE = "com/korvalune/gateway/cloud/connection_state";
inline constexpr std::string_view TOPIC_CLOUD_ENVIRONMENT = "com/korvalune/gateway/cloud/environment";
inline constexpr std::string_view TOPIC_CLOUD_REGISTRATION_STATE =
    "com/korvalune/gateway/cloud/registration_state";
inline constexpr std::string_view TOPIC_CLOUD_TENANT_ID = "com/korvalune/gateway/cloud/tenant_id";
inline constexpr std::string_view TOPIC_CLOUD_WRITE_UVO_VARIABLES =
    "com/korvalune/gateway/cloud/write_uvo_variables";
inline constexpr std::string_view TOPIC_CLOUD_WRITE_UVO_VARIABLES_RESPONSE =
    "com/korvalune/gateway/cloud/write_uvo_variables_response";

// Devices and I/O branches
inline constexpr std::string_view TOPIC_DEVICES = "com/korvalune/gateway/devices";  // TOPIC_ROOT
inline constexpr std::string_view TOPIC_DEVICES_AVAILABLE = "com/korvalune/gateway/devices/available";
inline constexpr std::string_view TOPIC_DEVICES_DATA = "com/korvalune/gateway/devices/data";
inline constexpr std::string_view TOPIC_DEVICES_EVENTS = "com/korvalune/gateway/devices/events";
inline constexpr std::string_view TOPIC_DEVICES_RECENT = "com/korvalune/gateway/devices/recent";
inline constexpr std::string_view TOPIC_DEVICES_SELECTED = "com/korvalune/gateway/devices/selected";
inline constexpr std::string_view SUFFIX_DEVICES_CMD = "/cmd";
inline constexpr std::string_view TOPIC_IO = "com/korvalune/gateway/io";  // TOPIC_ROOT
inline constexpr std::string_view TOPIC_IO_LED = "com/korvalune/gateway/io/led";  // TOPIC_IO
inline constexpr std::string_view TOPIC_IO_BUTTON = "com/korvalune/gateway/io/button";  // TOPIC_IO
inline constexpr std::string_view TOPIC_IO_BUTTON_EVENT = "com/korvalune/gateway/io/button/event";  // TOPIC_IO

// Log branch and log record keys
inline constexpr std::string_view TOPIC_LOG = "com/korvalune/gateway/log";  // TOPIC_ROOT
inline constexpr std::string_view TOPIC_LOG_LIVE = "com/korvalune/gateway/log/live";  // TOPIC_LOG
inline constexpr std::string_view TOPIC_LOG_CMD = "com/korvalune/gateway/log/cmd";  // TOPIC_LOG
inline constexpr std::string_view TOPIC_LOG_HISTORY = "com/korvalune/gateway/log/history";  // TOPIC_LOG
inline constexpr std::string_view LOG_KEY_MESSAGE = "message";
inline constexpr std::string_view LOG_KEY_ORIGIN = "origin";
inline constexpr std::string_view LOG_KEY_SEVERITY = "severity";
inline constexpr std::string_view LOG_KEY_TIMESTAMP = "timestamp";

// Process and resource branches
/// Parent of TOPIC_PROC + "/" + process id.
inline constexpr std::string_view TOPIC_PROC = "com/korvalune/gateway/proc";  // TOPIC_ROOT
inline constexpr std::string_view SUFFIX_PROC_HEARTBEAT = "/heartbeat";
inline constexpr std::string_view SUFFIX_PROC_DATA = "/data";
inline constexpr std::string_view SUFFIX_PROC_CMD = "/cmd";
/// Parent of TOPIC_RESOURCES + "/" + resource type.
inline constexpr std::string_view TOPIC_RESOURCES = "com/korvalune/gateway/resources";  // TOPIC_ROOT
inline constexpr std::string_view TOPIC_RESOURCES_CMD = "com/korvalune/gateway/resources/cmd";
inline constexpr std::string_view SUFFIX_RESOURCES_SUSPENDED = "/suspended";
inline constexpr std::string_view TOPIC_SELFTEST = "com/korvalune/gateway/selftest";  // TOPIC_ROOT
inline constexpr std::string_view SUFFIX_SELFTEST_CMD = "/cmd";
inline constexpr std::string_view SUFFIX_SELFTEST_STATUS = "/status";

// Settings, system, update and USB branches
inline constexpr std::string_view TOPIC_SETTINGS = "com/korvalune/gateway/settings";  // TOPIC_ROOT
inline constexpr std::string_view TOPIC_SETTINGS_CMD = "com/korvalune/gateway/settings/cmd";
inline constexpr std::string_view TOPIC_SETTINGS_DATETIME = "com/korvalune/gateway/settings/datetime";
inline constexpr std::string_view TOPIC_SETTINGS_GENERAL = "com/korvalune/gateway/settings/general";
inline constexpr std::string_view TOPIC_SETTINGS_PASSWORD = "com/korvalune/gateway/settings/password";
inline constexpr std::string_view TOPIC_SETTINGS_UPDATE = "com/korvalune/gateway/settings/update";
inline constexpr std::string_view TOPIC_SETTINGS_WLAN = "com/korvalune/gateway/settings/wlan";
inline constexpr std::string_view TOPIC_SETTINGS_NETWORK = "com/korvalune/gateway/settings/network";
inline constexpr std::string_view TOPIC_SETTINGS_NETWORK_ETHERNET =
    "com/korvalune/gateway/settings/network/ethernet";  // TOPIC_SETTINGS_NETWORK
inline constexpr std::string_view TOPIC_SETTINGS_NETWORK_WLAN =
    "com/korvalune/gateway/settings/network/wlan";  // TOPIC_SETTINGS_NETWORK
inline constexpr std::string_view TOPIC_SYSTEM = "com/korvalune/gateway/system";  // TOPIC_ROOT
inline constexpr std::string_view TOPIC_SYSTEM_CMD = "com/korvalune/gateway/system/cmd";
inline constexpr std::string_view TOPIC_SYSTEM_INFO = "com/korvalune/gateway/system/info";
inline constexpr std::string_view TOPIC_SYSTEM_STATUS = "com/korvalune/gateway/system/status";
inline constexpr std::string_view TOPIC_UPDATE = "com/korvalune/gateway/update";  // TOPIC_ROOT
inline constexpr std::string_view TOPIC_UPDATE_AVAILABLE = "com/korvalune/gateway/update/available";
inline constexpr std::string_view TOPIC_UPDATE_CHANNELS = "com/korvalune/gateway/update/channels";
inline constexpr std::string_view TOPIC_UPDATE_CMD = "com/korvalune/gateway/update/cmd";
inline constexpr std::string_view TOPIC_UPDATE_NETWORK = "com/korvalune/gateway/update/network";
inline constexpr std::string_view TOPIC_UPDATE_STATUS = "com/korvalune/gateway/update/status";
inline constexpr std::string_view TOPIC_USB = "com/korvalune/gateway/usb";  // TOPIC_ROOT
/// The three USB topics end with "/": append the USB port name directly.
inline constexpr std::string_view TOPIC_USB_AVAILABLE = "com/korvalune/gateway/usb/available/";  // TOPIC_USB
inline constexpr std::string_view TOPIC_USB_ACQUIRE = "com/korvalune/gateway/usb/acquire/";  // TOPIC_USB
inline constexpr std::string_view TOPIC_USB_RELEASE = "com/korvalune/gateway/usb/release/";  // TOPIC_USB
/// Appended to TOPIC_USB_AVAILABLE for the read-only list.
inline constexpr std::string_view SUFFIX_USB_RO = "ro";

// Engineering-unit texts of model variables (UTF-8)
inline constexpr std::string_view UNIT_CELSIUS = "\xC2\xB0" "C";  // degree sign, then C
inline constexpr std::string_view UNIT_RCF = "rcf";
inline constexpr std::string_view UNIT_RELATIVE_HUMIDITY = "%rH";
inline constexpr std::string_view UNIT_RPM = "rpm";
inline constexpr std::string_view UNIT_PERCENT = "%";

// Configuration and certificate paths. These are the paths on the box; open them through
// kx::gateway::system_path (kx/gateway/system_path.hpp).
inline constexpr std::string_view CONFIG_PATH = "/etc/korvalune/gateway/";
inline constexpr std::string_view MQTT_CONFIG_PATH = "/etc/korvalune/gateway/mqtt.conf";  // CONFIG_PATH
inline constexpr std::string_view CERT_PATH = "/cert/";
inline constexpr std::string_view CERT_KEY_PATH = "/cert/private.key";  // CERT_PATH
inline constexpr std::string_view CERT_CERTIFICATE_PATH = "/cert/certificate.pem";  // CERT_PATH
inline constexpr std::string_view CERT_CHAIN_PATH = "/cert/chain.pem";  // CERT_PATH

}  // namespace kx::gateway
