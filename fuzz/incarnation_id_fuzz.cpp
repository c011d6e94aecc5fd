// The stored incarnation id: a first line in UUID form (8-4-4-4-12 hexadecimal digits) is kept; any
// other content gives a new version-4 UUID in lower-case text, stored so that the next read gives
// it again.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "fuzz_check.hpp"
#include "kx/gateway/incarnation.hpp"

KX_FUZZ_TARGET(incarnation_id) {
  const std::string path = kx::fuzz::write_input("/data/incarnation_id", data, size);
  const std::string text = kx::fuzz::text_of(data, size);
  static const std::regex uuid_form("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  static const std::regex new_uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string id = kx::gateway::obtain_incarnation_id(path);
  const std::string first_line = text.substr(0, text.find('\n'));
  if (std::regex_match(first_line, uuid_form)) {
    kx::fuzz::check(id == first_line, "a stored id is kept");
  } else {
    kx::fuzz::check(std::regex_match(id, new_uuid), "a new id is a version-4 UUID in lower-case text");
  }
  kx::fuzz::check(kx::gateway::obtain_incarnation_id(path) == id, "the id reads back");
  return 0;
}
