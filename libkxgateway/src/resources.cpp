/*
 * Converts resource lists, suspended resources and resource commands between JSON payloads and C++
 * values, and builds the topics they travel on. A resource is a non-empty array of strings under a
 * "resource" key. read_resource checks one such object, and both the list parser and the
 * suspended-resource parser rely on it. Any malformed payload throws std::invalid_argument. A
 * command is an object with a "command" string and a "parameter" array whose first two strings are
 * host and port.
 */
#include "kx/gateway/resources.hpp"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "kx/gateway/topics.hpp"

namespace kx::gateway {

namespace {

using Json = nlohmann::json;

// Rejects, in this order: a non-object, a missing or non-array "resource" member, an empty array,
// and any argument that is not a string or holds a NUL character. For example,
// {"resource":["a",1]} fails on its second argument.
Resource read_resource(const Json& element) {
  if (!element.is_object()) {
    throw std::invalid_argument("resource element is no object");
  }
  const auto member = element.find("resource");
  if (member == element.end() || !member->is_array()) {
    throw std::invalid_argument("resource element has no \"resource\" array");
  }
  if (member->empty()) {
    throw std::invalid_argument("resource without arguments");
  }
  Resource resource;
  resource.reserve(member->size());
  for (const auto& argument : *member) {
    if (!argument.is_string()) {
      throw std::invalid_argument("resource argument is no string");
    }
    const auto& text = argument.get_ref<const std::string&>();
    if (text.find('\0') != std::string::npos) {
      throw std::invalid_argument("resource argument holds NUL");
    }
    resource.push_back(text);
  }
  return resource;
}

}  // namespace

std::string resource_list_topic(const std::string& type) {
  return std::string(TOPIC_RESOURCES) + "/" + type;
}

std::string suspended_resource_topic(const std::string& type) {
  return resource_list_topic(type) + std::string(SUFFIX_RESOURCES_SUSPENDED);
}

std::vector<Resource> parse_resource_list(const Json& payload) {
  if (!payload.is_array()) {
    throw std::invalid_argument("resource list is no array");
  }
  std::vector<Resource> resources;
  for (const auto& element : payload) {
    Resource resource = read_resource(element);
    // Keeps the first occurrence of each resource in input order, so [["a"],["b"],["a"]] yields
    // two resources. A malformed element anywhere throws, and nothing from the list is returned.
    if (std::find(resources.begin(), resources.end(), resource) == resources.end()) {
      resources.push_back(std::move(resource));
    }
  }
  return resources;
}

Json make_resource_list(const std::vector<Resource>& resources) {
  Json list = Json::array();
  for (const auto& resource : resources) {
    list.push_back({{"resource", resource}});
  }
  return list;
}

Resource parse_suspended_resource(const Json& payload) { return read_resource(payload); }

Json make_suspended_resource(const Resource& resource) { return {{"resource", resource}}; }

Json make_add_resource_command(const std::string& address, const std::string& port,
                               const std::string& serial_number) {
  Json parameter = Json::array({address, port});
  // An empty serial number is left out, so the parameter array has two or three strings.
  // parse_resource_command reads the third only when it is present.
  if (!serial_number.empty()) {
    parameter.push_back(serial_number);
  }
  return {{"command", RESOURCE_COMMAND_ADD}, {"parameter", std::move(parameter)}};
}

Json make_remove_resource_command(const std::string& address, const std::string& port) {
  return {{"command", RESOURCE_COMMAND_REMOVE}, {"parameter", Json::array({address, port})}};
}

Json make_deselect_resource_command(const Json& resource) {
  return {{"command", RESOURCE_COMMAND_DESELECT}, {"parameter", resource}};
}

ResourceCommand parse_resource_command(const Json& payload) {
  if (!payload.is_object()) {
    throw std::invalid_argument("resource command is no object");
  }
  const auto parameter = payload.find("parameter");
  // The parameter array is checked before the verb. Entries after the first two are allowed, and a
  // third entry that is not a string is ignored rather than rejected.
  if (parameter == payload.end() || !parameter->is_array() || parameter->size() < 2 ||
      !(*parameter)[0].is_string() || !(*parameter)[1].is_string()) {
    throw std::invalid_argument("resource command without host and port");
  }
  const auto command = payload.find("command");
  if (command == payload.end() || !command->is_string()) {
    throw std::invalid_argument("resource command without verb");
  }
  ResourceCommand result;
  result.command = command->get<std::string>();
  result.host = (*parameter)[0].get<std::string>();
  result.port = (*parameter)[1].get<std::string>();
  if (parameter->size() > 2 && (*parameter)[2].is_string()) {
    result.serial_number = (*parameter)[2].get<std::string>();
  }
  return result;
}

}  // namespace kx::gateway
