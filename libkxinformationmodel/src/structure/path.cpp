/*
 * A Path holds its text, checked once at construction. Elements are separated by '/', and a
 * leading '/' forms a root element of its own. Most operations split that text into string_views,
 * rework the element list and join it back, building the result with Unchecked because its
 * elements come from valid text. Path::Iterator walks the same text by position and length without
 * copying, and compare does the same through ElementCursor. Equality compares the raw text, while
 * canonicalize removes "." and resolves "..".
 */
#include "kx/information_model/structure/path.hpp"

#include <algorithm>
#include <array>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include "kx/information_model/exceptions.hpp"

namespace kx::information_model {

const std::string Path::SELF_LINK = ".";
const std::string Path::PARENT_LINK = "..";

namespace {

// Literals instead of SELF_LINK/PARENT_LINK: paths are built during the static initialisation of
// other units, possibly before those constants exist.
constexpr std::string_view SELF = ".";
constexpr std::string_view PARENT = "..";
constexpr std::string_view ROOT = "/";

// The bytes of a path's elements by one lookup: name characters and the dot; the rest is refused.
enum : unsigned char { PATH_NAME_BYTE = 1, PATH_DOT_BYTE = 2 };

// Built at compile time; each byte that is neither a name character nor the dot stays 0 and is
// refused.
constexpr std::array<unsigned char, 256> PATH_BYTES = [] {
  std::array<unsigned char, 256> bytes{};
  for (int c = 0; c < 256; ++c) {
    if (Name::is_name_character(static_cast<char>(c))) {
      bytes[static_cast<std::size_t>(c)] = PATH_NAME_BYTE;
    }
  }
  bytes[static_cast<std::size_t>('.')] = PATH_DOT_BYTE;
  return bytes;
}();

// Every element "." or ".." or a non-empty name, in one pass over the text.
bool is_valid(std::string_view text) {
  // The empty path and the root are accepted as they are.
  if (text.empty() || text == ROOT) {
    return true;
  }
  const char* cur = text.data();
  const char* const end = cur + text.size();
  // Only one leading slash is skipped, so "//a" has an empty first element and fails, as does "a/"
  // with its empty last element.
  if (*cur == '/') {
    ++cur;
  }
  for (;;) {
    const char* const start = cur;
    bool after_dot = true; // as in Name::verify: a dot only between two name characters
    bool name = true;
    bool dots_only = true;
    for (; cur != end && *cur != '/'; ++cur) {
      const unsigned char kind = PATH_BYTES[static_cast<unsigned char>(*cur)];
      if (kind == PATH_NAME_BYTE) {
        after_dot = false;
        dots_only = false;
      } else if (kind == PATH_DOT_BYTE) {
        // A dot at the start of an element or after another dot makes the element no name, though
        // it may still be "." or "..".
        name = name && !after_dot;
        after_dot = true;
      } else {
        return false;
      }
    }
    const std::size_t size = static_cast<std::size_t>(cur - start);
    // Examples: "." and ".." pass as dots only, "..." is too long, "a.b" passes as a name, and
    // ".a" and "a." fail.
    if (size == 0 || !((dots_only && size <= PARENT.size()) || (name && !after_dot))) {
      return false;
    }
    if (cur == end) {
      return true;
    }
    ++cur;
  }
}

// The elements of a (valid) path text as views into it, "/" first for an absolute path.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> elements;
  if (text.empty()) {
    return elements;
  }
  // Example: "/a/b" gives "/", "a", "b", while "a/b" gives "a", "b".
  std::size_t start = 0;
  if (text.front() == '/') {
    elements.push_back(ROOT);
    start = 1;
  }
  while (start < text.size()) {
    const std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      elements.push_back(text.substr(start));
      break;
    }
    elements.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return elements;
}

// The text of the path made of these (valid) elements, as the list constructor would build it.
std::string join(const std::vector<std::string_view>& elements) {
  std::string text;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // Example: "/", "a", "b" joins to "/a/b" and "..", "a" to "../a"; no separator follows the
    // root.
    if (i == 0 && elements[0] == ROOT) {
      text = ROOT;
      continue;
    }
    if (!text.empty() && text != ROOT) {
      text += '/';
    }
    text += elements[i];
  }
  return text;
}

// Calls f(element) for each element of a (valid) path text, "/" first for an absolute path.
template <typename F>
void for_each_element(std::string_view text, F&& f) {
  std::size_t start = 0;
  if (!text.empty() && text.front() == '/') {
    f(ROOT);
    start = 1;
  }
  while (start < text.size()) {
    const std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      f(text.substr(start));
      return;
    }
    f(text.substr(start, slash - start));
    start = slash + 1;
  }
}

bool has_links(std::string_view text) {
  bool found = false;
  for_each_element(text, [&](std::string_view element) { found = found || element == SELF || element == PARENT; });
  return found;
}

std::vector<std::string_view> canonical_elements(std::string_view text) {
  std::vector<std::string_view> result;
  result.reserve(8);
  const bool absolute = !text.empty() && text.front() == '/';
  for_each_element(text, [&](std::string_view element) {
    if (element == SELF) {
      return;
    }
    if (element == PARENT) {
      // An absolute path never climbs above its root, so "/a/../.." becomes "/". A relative path
      // keeps each ".." it cannot cancel, so "a/../../b" becomes "../b". A text made only of "."
      // elements yields no elements.
      if (absolute) {
        if (result.size() > 1) {
          result.pop_back();
        }
      } else if (!result.empty() && result.back() != PARENT) {
        result.pop_back();
      } else {
        result.push_back(element);
      }
      return;
    }
    result.push_back(element); // including the root "/"
  });
  return result;
}

// Walks the elements of a (valid) path text without allocating, "/" first for an absolute path.
class ElementCursor {
public:
  // An absolute text starts on the root element and reads on from index 1, while a relative one
  // reads its first element at once.
  explicit ElementCursor(std::string_view text) : text_(text) {
    if (!text_.empty() && text_.front() == '/') {
      element_ = ROOT;
      next_ = 1;
      valid_ = true;
    } else {
      next_ = 0;
      advance();
    }
  }

  bool has_element() const { return valid_; }
  std::string_view element() const { return element_; }

  void advance() {
    // Example: "/" gives the root, then next_ 1 lies past the text and the walk ends.
    if (next_ >= text_.size()) {
      valid_ = false;
      return;
    }
    const std::size_t slash = text_.find('/', next_);
    const std::size_t end = slash == std::string_view::npos ? text_.size() : slash;
    element_ = text_.substr(next_, end - next_);
    next_ = end + 1;
    valid_ = true;
  }

private:
  std::string_view text_;
  std::string_view element_;
  std::size_t next_ = 0;
  bool valid_ = false;
};

} // namespace

// ---- Iterator ---------------------------------------------------------------------------------

Path::Iterator::Iterator(std::uint64_t position, std::uint64_t length, const std::string& text)
  : position_(position), length_(length), text_(text) {}

// An iterator is a position and a length in the path's text; NPOS as length means up to the end of
// the text, and NPOS for both marks end().
std::string Path::Iterator::operator*() const {
  const std::string& text = text_.get();
  return text.substr(position_, length_ == NPOS ? std::string::npos : length_);
}

std::string_view Path::Iterator::view() const {
  return std::string_view(text_.get()).substr(position_, length_ == NPOS ? std::string_view::npos : length_);
}

Path::Iterator& Path::Iterator::operator++() {
  std::tie(position_, length_) = get_next();
  return *this;
}

Path::Iterator Path::Iterator::operator++(int) {
  Iterator previous = *this;
  ++*this;
  return previous;
}

std::pair<std::uint64_t, std::uint64_t> Path::Iterator::get_next() const {
  if (length_ == NPOS) {
    return {NPOS, NPOS};
  }
  const std::string& text = text_.get();
  // The root element of an absolute path is (0, 1) and has no separator after it to skip. Example
  // "/ab/c": (0, 1), then (1, 2), then (4, NPOS), then end.
  const bool at_root = position_ == 0 && length_ == 1 && !text.empty() && text.front() == '/';
  const std::uint64_t start = at_root ? 1 : position_ + length_ + 1;
  if (start < text.size()) {
    const std::size_t slash = text.find('/', start);
    if (slash != std::string::npos) {
      return {start, slash - start};
    }
    return {start, NPOS};
  }
  return {NPOS, NPOS};
}

bool operator==(const Path::Iterator& a, const Path::Iterator& b) {
  if (a.position_ != b.position_ || a.length_ != b.length_) {
    return false;
  }
  const std::string& ta = a.text_.get();
  const std::string& tb = b.text_.get();
  // Iterators over equal texts held by different paths also compare equal.
  return &ta == &tb || ta == tb;
}

// ---- Path -------------------------------------------------------------------------------------

Path::Path(std::string text) : text_(std::move(text)) {
  if (!is_valid(text_)) {
    throw InvalidPathException(text_);
  }
}

Path::Path(const char* text) : Path(std::string(text)) {}

Path::Path(std::string_view text) : text_(text) {
  if (!is_valid(text_)) {
    throw InvalidPathException(text_);
  }
}

// No is_valid check is needed, because every text Name accepts is also a valid path text.
Path::Path(const Name& name) : text_(name.as_string()) {}

// Each element is validated on its own and appended with /=, so "/" is accepted only as the first
// element.
Path::Path(const std::vector<std::string>& elements) {
  for (const std::string& element : elements) {
    *this /= Path(element);
  }
}

// Appending an empty path changes nothing, and no separator follows the root, so "/" with "a"
// gives "/a".
Path& Path::operator/=(const Path& other) {
  if (other.is_empty()) {
    return *this;
  }
  if (!is_empty() && other.is_absolute()) {
    throw std::invalid_argument("Only the root path has a trailing slash.");
  }
  if (!is_empty() && !is_root()) {
    text_ += '/';
  }
  text_ += other.text_;
  return *this;
}

Path Path::operator/(const Path& other) const {
  Path result = *this;
  result /= other;
  return result;
}

Path::Iterator Path::begin() const {
  if (text_.empty()) {
    return end();
  }
  if (text_.front() == '/') {
    return Iterator(0, 1, text_);
  }
  const std::size_t slash = text_.find('/');
  return Iterator(0, slash == std::string::npos ? Iterator::NPOS : slash, text_);
}

Path::Iterator Path::end() const { return Iterator(Iterator::NPOS, Iterator::NPOS, text_); }

std::vector<std::string> Path::as_vector() const {
  const std::vector<std::string_view> elements = split(text_);
  return std::vector<std::string>(elements.begin(), elements.end());
}

// Checks the literal text without canonicalizing it.
bool Path::has_parent_links() const {
  const std::vector<std::string_view> elements = split(text_);
  return std::find(elements.begin(), elements.end(), PARENT) != elements.end();
}

// A path with no "." or ".." comes back unchanged. Otherwise the canonical elements are joined,
// e.g. "a/./b" becomes "a/b" and "./." becomes the empty path.
Path Path::canonicalize() const {
  if (!has_links(text_)) {
    return *this;
  }
  return Path(join(canonical_elements(text_)), Unchecked{});
}

// Appends ".." and canonicalizes: "/a/b" gives "/a", "a" gives the empty path, and ".." gives
// "../..".
Path Path::get_parent() const {
  if (is_root()) {
    return *this;
  }
  return (*this / Path(std::string(PARENT), Unchecked{})).canonicalize();
}

// Both paths must be absolute. Example: from "/a/b" to "/a/c/d", the first two elements match, so
// one ".." climbs out of "b", then "c" and "d" follow, giving "../c/d".
Path Path::get_relative_to(const Path& other) const {
  if (is_relative() || other.is_relative()) {
    throw std::invalid_argument("Paths cannot be relative!");
  }
  const Path from = canonicalize();
  const Path to = other.canonicalize();
  if (from.text_ == to.text_) {
    return Path(std::string(SELF), Unchecked{});
  }
  const std::vector<std::string_view> a = split(from.text_);
  const std::vector<std::string_view> b = split(to.text_);
  std::size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) {
    ++common;
  }
  std::vector<std::string_view> result(a.size() - common, PARENT);
  result.insert(result.end(), b.begin() + static_cast<std::ptrdiff_t>(common), b.end());
  return Path(join(result), Unchecked{});
}

// This path is the base and must be absolute, and an absolute argument is returned as the result.
// Example: base "/a/b" with "../c" gives "/a/c"; ".." never removes the root.
Path Path::get_absolute_from(const Path& other) const {
  if (is_relative()) {
    throw std::invalid_argument("This path cannot be relative!");
  }
  const Path argument = other.canonicalize();
  if (argument.is_absolute()) {
    return argument;
  }
  const Path base = canonicalize();
  std::vector<std::string_view> result = split(base.text_);
  for (const std::string_view element : split(argument.text_)) {
    if (element == PARENT && result.size() > 1) {
      result.pop_back();
    } else {
      result.push_back(element);
    }
  }
  return Path(join(result), Unchecked{});
}

// Taken after canonicalizing: "a/b/.." gives "a", "/" gives "/", and a path with no elements left
// gives the empty string.
std::string Path::get_last_element() const {
  const std::vector<std::string_view> elements = canonical_elements(text_);
  return elements.empty() ? std::string() : std::string(elements.back());
}

// Compares element by element, not by canonical form; a path that is a prefix of the other sorts
// first, e.g. "a" before "a/b".
int Path::compare(const Path& other) const {
  ElementCursor a(text_);
  ElementCursor b(other.text_);
  while (a.has_element() && b.has_element() && a.element() == b.element()) {
    a.advance();
    b.advance();
  }
  if (!a.has_element() && !b.has_element()) {
    return 0;
  }
  if (!a.has_element()) {
    return -1;
  }
  if (!b.has_element()) {
    return 1;
  }
  // std::string_view::compare uses char_traits<char>, which compares as unsigned char.
  return a.element().compare(b.element()) < 0 ? -1 : 1;
}

// Equality compares the text, so "a/./b" and "a/b" differ.
bool operator==(const Path& a, const Path& b) { return a.as_string() == b.as_string(); }
bool operator!=(const Path& a, const Path& b) { return !(a == b); }
bool operator<(const Path& a, const Path& b) { return a.compare(b) < 0; }
// The remaining orderings are derived from operator<.
bool operator<=(const Path& a, const Path& b) { return !(b < a); }
bool operator>(const Path& a, const Path& b) { return b < a; }
bool operator>=(const Path& a, const Path& b) { return !(a < b); }

std::ostream& operator<<(std::ostream& os, const Path& path) { return os << path.as_string(); }

} // namespace kx::information_model
