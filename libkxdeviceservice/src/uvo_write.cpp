// Cloud write requests on the variables of the device's model.
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kx/gateway/cloud_requests.hpp"
#include "kx/gateway/connection.hpp"
#include "kx/gateway/device_service.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/identity_not_found_exception.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/identity.hpp"
#include "kx/information_model/structure/item_type.hpp"
#include "kx/information_model/structure/symbol_list.hpp"
#include "kx/information_model/utility/iso8601.hpp"

namespace kx::gateway {

namespace im = information_model;
namespace serialization = information_model::serialization;

namespace {

// Property selection for reading the request's state into the variable; RESULT_PROPERTIES picks
// what is read back into the reply.
constexpr std::uint32_t VALUE_ONLY = 16;
constexpr std::uint32_t RESULT_PROPERTIES = 432;  // value, timestamp, quality, limit

// Marks a copy of result with an outcome and a message; any path already in it stays.
nlohmann::json failed(nlohmann::json result, const char* result_text, const char* message) {
  result["result"] = result_text;
  result["message"] = message;
  return result;
}

// A variable is the device name when its absolute path equals that of the name variable of any
// device; having no device list means it is not.
bool is_device_name(im::pattern::System& system, const im::Variable& variable) {
  auto devices = system.get_devices();
  if (!devices.has_value()) {
    return false;
  }
  const im::AbsolutePath path = variable.get_absolute_path();
  for (auto device : *devices) {
    auto name = device.get_name();
    if (name.has_value() && (*name).get_variable().get_absolute_path() == path) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Answers one request with an entry per variable, in request order. The system stays locked from
// the identity lookup through the last write, and the lock is released before publishing. A
// missing operationId, UVOIdentity or variables key, or any other exception escaping here, is only
// logged at debug and gets no response. An unknown identity ends the request with neither a log
// line nor a response.
void DeviceService::process_uvo_write_request(im::pattern::System& system, const nlohmann::json& request) {
  nlohmann::json response;
  try {
    response = nlohmann::json{{"operationId", request.at("operationId")},
                              {"UVOIdentity", request.at("UVOIdentity")},
                              {"variables", nlohmann::json::array()}};
    const std::string identity = request.at("UVOIdentity").get<std::string>();
    const nlohmann::json& variables = request.at("variables");
    const std::lock_guard<im::pattern::System> tree_lock(system);
    im::Domain& item = system.get_item(im::Identity(identity));
    for (const auto& element : variables) {
      response["variables"].push_back(process_uvo_write_variable(system, item, element));
    }
  } catch (const im::IdentityNotFoundException&) {
    return;
  } catch (const std::exception& e) {
    MqttLogger::get()->debug("invalid variable write request: {}", e.what());
    return;
  }
  MqttLogger::check_published(connection.publish(std::string(TOPIC_CLOUD_WRITE_UVO_VARIABLES_RESPONSE), response),
                              std::string(TOPIC_CLOUD_WRITE_UVO_VARIABLES_RESPONSE));
}

// Writes one element and logs its diagnostic, if any, at debug; a device-name write also renames
// the device through set_nickname_in_uvo.
nlohmann::json DeviceService::process_uvo_write_variable(im::pattern::System& system, im::Item& item,
                                                         const nlohmann::json& element) {
  std::string diagnostic;
  nlohmann::json result = write_uvo_variable(
      system, item, element, [this, &system](const std::string& nickname) { set_nickname_in_uvo(system, nickname); },
      diagnostic);
  if (!diagnostic.empty()) {
    MqttLogger::get()->debug(diagnostic);
  }
  return result;
}

// Returns an object holding the path and a result of Successful, ValueChanged, NewerValueAvailable
// or Failed. It sets diagnostic only when the write is refused or throws.
nlohmann::json write_uvo_variable(im::pattern::System& system, im::Item& item, const nlohmann::json& element,
                                  const std::function<void(const std::string&)>& rename, std::string& diagnostic) {
  nlohmann::json result = nlohmann::json::object();
  try {
    // The path is echoed first so every later failure reply carries it; without a path, the reply
    // has only result and message.
    result["path"] = element.at("path");
    const std::string path_text = element.at("path").get<std::string>();
    im::Item& target = item.get_item(im::Path(path_text), true);
    if (target.get_item_type() != im::ITEM_TYPE::VARIABLE) {
      diagnostic = fmt::format("requested item {} is not a variable", path_text);
      return failed(result, "Failed", "Requested item is not a variable");
    }
    auto& variable = static_cast<im::Variable&>(target);
    // A variable that does not state that it is writable counts as not writable.
    if (!variable.get_writable().value_or(false)) {
      diagnostic = fmt::format("requested variable {} is not writable", path_text);
      return failed(result, "Failed", "Not writeable");
    }
    const nlohmann::json& state = element.at("value");
    if (!state.is_object() || !state.contains("value")) {
      diagnostic = "no value provided";
      return failed(result, "Failed", "No value provided");
    }
    if (!state.contains("timestamp")) {
      diagnostic = "no timestamp provided";
      return failed(result, "Failed", "No timestamp provided");
    }
    // Quality and limit are optional in the request; missing ones keep the variable's current
    // values.
    const im::symbol_list::QUALITY quality =
        state.contains("quality")
            ? im::symbol_list::symbol_from_name<im::symbol_list::QUALITY>(state.at("quality").get<std::string>())
            : variable.get_quality();
    const im::symbol_list::LIMIT limit =
        state.contains("limit")
            ? im::symbol_list::symbol_from_name<im::symbol_list::LIMIT>(state.at("limit").get<std::string>())
            : variable.get_limit();
    const im::TimePoint timestamp = im::date_time_from_iso8601_string(state.at("timestamp").get<std::string>());
    // Only a strictly newer timestamp is accepted, so a request stamped with the same time as the
    // current value gets NewerValueAvailable.
    if (!(variable.get_timestamp() < timestamp)) {
      diagnostic = "timestamp older than current value";
      return failed(result, "NewerValueAvailable", "Timestamp older than current value");
    }
    // The state is wrapped under the variable's own path key and deserialised with VALUE_ONLY;
    // quality, limit and timestamp are then set directly.
    const std::string key = variable.get_path().as_string();
    {
      serialization::SerializationHandler writer;
      writer.set_json(nlohmann::json{{key, state}});
      writer.deserialize(variable, serialization::PROPERTIES(VALUE_ONLY), 0);
    }
    variable.set_quality(quality);
    variable.set_limit(limit);
    variable.set_timestamp(timestamp);
    // Reads the variable back. If the stored value differs from the requested one, the reply says
    // ValueChanged, and it carries the stored state either way.
    serialization::SerializationHandler reader;
    reader.serialize(variable, serialization::PROPERTIES(RESULT_PROPERTIES), std::nullopt);
    const nlohmann::json stored = reader.get_json().at(key);
    result["result"] = stored.contains("value") && stored.at("value") == state.at("value") ? "Successful"
                                                                                           : "ValueChanged";
    result["value"] = stored;
    // Renaming uses the requested value, after the write has been applied, and expects that value
    // to be a string.
    if (is_device_name(system, variable)) {
      rename(state.at("value").get<std::string>());
    }
    return result;
  } catch (const im::PathNotFoundException& e) {
    diagnostic = fmt::format("variable to be written not found: {}", e.what());
    return failed(result, "Failed", "Requested item not found");
  } catch (const std::exception& e) {
    diagnostic = fmt::format("invalid variable write request: {}", e.what());
    return failed(result, "Failed", "Invalid variable write request");
  }
}

}  // namespace kx::gateway
