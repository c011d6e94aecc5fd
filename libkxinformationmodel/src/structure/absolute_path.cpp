#include "kx/information_model/structure/absolute_path.hpp"

#include <regex>
#include <utility>

#include "kx/information_model/exceptions.hpp"

namespace kx::information_model {

namespace {

constexpr const char* SCHEME = "solvanta:///";
constexpr const char* VERSION_TEXT = "v2";

// std::regex recurses per character; longer texts are refused before the pattern runs.
constexpr std::size_t MAX_TEXT_LENGTH = 4096;

const std::regex& address_pattern() {
  static const std::regex pattern(std::string(SCHEME) + "(.+)/" + VERSION_TEXT + "/items/([^/]+)/?(.*)",
                                  std::regex::ECMAScript);
  return pattern;
}

// Compiled at library load rather than on the first parse.
[[maybe_unused]] const std::regex& compiled_at_load = address_pattern();

Path checked(Path path) {
  if (path.is_absolute()) {
    throw InvalidPathException(path.as_string());
  }
  Path canonical = path.canonicalize();
  if (canonical.has_parent_links()) {
    throw InvalidPathException(canonical.as_string());
  }
  return canonical;
}

} // namespace

const std::string AbsolutePath::VERSION = VERSION_TEXT;

AbsolutePath::AbsolutePath(Identity identity, pattern_type::PatternType pattern_type, Path path)
    : identity_(std::move(identity)), pattern_type_(std::move(pattern_type)), path_(checked(std::move(path))) {}

AbsolutePath::AbsolutePath(std::string text) : identity_(std::string()), pattern_type_(std::string()) {
  if (text.empty() || text.size() > MAX_TEXT_LENGTH) {
    throw InvalidPathException(text);
  }
  std::smatch match;
  if (!std::regex_search(text, match, address_pattern())) {
    throw InvalidPathException(text);
  }
  Path relative(match[3].str());
  *this = AbsolutePath(Identity(match[1].str()), pattern_type::PatternType(match[2].str()), std::move(relative));
}

AbsolutePath AbsolutePath::get_uniquely_identified_pattern() const { return AbsolutePath(identity_, pattern_type_, Path()); }

std::string AbsolutePath::as_string() const {
  std::string text = SCHEME;
  text += identity_.as_string();
  text += '/';
  text += VERSION_TEXT;
  text += "/items/";
  text += pattern_type_.get_name();
  text += '/';
  text += path_.as_string();
  return text;
}

bool operator==(const AbsolutePath& a, const AbsolutePath& b) { return a.as_string() == b.as_string(); }

bool operator!=(const AbsolutePath& a, const AbsolutePath& b) { return !(a == b); }

} // namespace kx::information_model
