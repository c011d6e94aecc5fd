#include "kx/information_model/structure/absolute_path.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "kx/information_model/exceptions.hpp"

namespace kx::information_model {

namespace {

constexpr std::string_view SCHEME = "solvanta:///";
constexpr const char* VERSION_TEXT = "v2";
constexpr std::string_view VERSION_SEGMENT = "/v2/items/";

// Longest text read. Parsing a text of 4096 characters and printing it may add the slash
// after the pattern type, and what is printed must read back.
constexpr std::size_t MAX_TEXT_LENGTH = 4096 + 1;

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

struct AddressParts {
  std::string_view identity;
  std::string_view pattern_type;
  std::string_view path;
};

// Finds "solvanta:///<identity>/v2/items/<pattern type>[/]<path>" anywhere in the text: the
// first scheme whose line holds a version segment behind at least one identity character, the
// last such segment (the identity is the longest possible), the pattern type up to the next
// slash (or the end), the path up to the end of the line. None of identity, segment and path
// spans a line end; the pattern type may.
std::optional<AddressParts> find_address(std::string_view text) {
  std::size_t scheme = text.find(SCHEME);
  while (scheme != std::string_view::npos) {
    const std::size_t identity = scheme + SCHEME.size();
    std::size_t line_end = identity;
    while (line_end < text.size() && !is_line_end(text[line_end])) {
      ++line_end;
    }
    if (line_end >= identity + 1 + VERSION_SEGMENT.size()) {
      std::size_t segment = line_end - VERSION_SEGMENT.size();
      while (true) {
        segment = text.rfind(VERSION_SEGMENT, segment);
        if (segment == std::string_view::npos || segment < identity + 1) {
          break;
        }
        const std::size_t type = segment + VERSION_SEGMENT.size();
        if (type < text.size() && text[type] != '/') {
          std::size_t type_end = text.find('/', type);
          if (type_end == std::string_view::npos) {
            type_end = text.size();
          }
          std::size_t path = type_end < text.size() ? type_end + 1 : type_end;
          std::size_t path_end = path;
          while (path_end < text.size() && !is_line_end(text[path_end])) {
            ++path_end;
          }
          return AddressParts{text.substr(identity, segment - identity), text.substr(type, type_end - type),
                              text.substr(path, path_end - path)};
        }
        if (segment == 0) {
          break;
        }
        --segment;
      }
    }
    // A later scheme on the same line offers only a subset of the same segments.
    scheme = line_end < text.size() ? text.find(SCHEME, line_end + 1) : std::string_view::npos;
  }
  return std::nullopt;
}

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
  const std::optional<AddressParts> parts = find_address(text);
  if (!parts) {
    throw InvalidPathException(text);
  }
  Path relative{std::string(parts->path)};
  *this = AbsolutePath(Identity(std::string(parts->identity)), pattern_type::PatternType(std::string(parts->pattern_type)),
                       std::move(relative));
  // Dropping "." and ".." segments can form a version segment in the path, which the printed text
  // would read as part of the identity: such a text names no address that reads back.
  const std::string printed = as_string();
  const std::optional<AddressParts> again = find_address(printed);
  if (!again || again->identity != identity_.as_string() || again->pattern_type != pattern_type_.get_name()) {
    throw InvalidPathException(text);
  }
}

AbsolutePath AbsolutePath::get_uniquely_identified_pattern() const { return AbsolutePath(identity_, pattern_type_, Path()); }

std::string AbsolutePath::as_string() const {
  std::string text(SCHEME);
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
