/*
 * An Identity either stores the text it is given or is derived from a pattern type and two
 * strings. The strings are joined with an underscore and a letter chosen by the pattern type. That
 * name is then hashed into a name-based SHA-1 UUID under a fixed namespace, so equal inputs always
 * yield equal text. Identities compare by their text.
 */
#include "kx/information_model/structure/identity.hpp"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <utility>

namespace kx::information_model {

namespace {

constexpr const char* NAMESPACE_TEXT = "d26abf98-813b-4c6d-9cd1-e186a56fc422";

// Compared by literal name, so that identities can be derived during the static
// initialisation of other units too.
char letter_of(const pattern_type::PatternType& pattern_type) {
  const std::string& name = pattern_type.get_name();
  if (name == "common.Unit") {
    return 'u';
  }
  if (name == "common.Device") {
    return 'd';
  }
  if (name == "common.Component") {
    return 'c';
  }
  if (name == "common.System") {
    return 's';
  }
  throw pattern_type::InapplicablePattern(name);
}

} // namespace

const std::string IDENTITY_NAMESPACE = NAMESPACE_TEXT;

Identity::Identity(std::string text) : text_(std::move(text)) {}

Identity::Identity(pattern_type::PatternType pattern_type, const std::string& a, const std::string& b) {
  // Example: a "x", pattern type common.Device and b "7" give the name "x_d7".
  const std::string name = a + "_" + letter_of(pattern_type) + b;
  // Parsed once, on first use.
  static const boost::uuids::uuid namespace_uuid = boost::uuids::string_generator()(NAMESPACE_TEXT);
  const boost::uuids::name_generator_sha1 generate(namespace_uuid);
  text_ = boost::uuids::to_string(generate(name.data(), name.size()));
}

bool operator==(const Identity& a, const Identity& b) { return a.as_string() == b.as_string(); }

bool operator!=(const Identity& a, const Identity& b) { return !(a == b); }

} // namespace kx::information_model
