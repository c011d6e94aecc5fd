#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kx/information_model/structure/name.hpp"

namespace kx::information_model {

/// A relative or absolute sequence of names separated by "/", with the links "." and "..".
/// The text is stored as given; canonicalize() folds the links.
class Path {
public:
  static const std::string SELF_LINK;   // "."
  static const std::string PARENT_LINK; // ".."

  /// Forward iterator over the elements; an absolute path yields "/" first.
  /// It refers to the path's text, so the path must outlive it.
  class Iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string;

    static constexpr std::uint64_t NPOS = ~std::uint64_t{0};

    Iterator(std::uint64_t position, std::uint64_t length, const std::string& text);

    /// The current element; a length of NPOS reads to the end of the text.
    std::string operator*() const;
    /// The current element without a copy; valid while the path's text is.
    std::string_view view() const;
    Iterator& operator++();
    Iterator operator++(int);
    /// Position and length of the next element, (NPOS, NPOS) at the end.
    std::pair<std::uint64_t, std::uint64_t> get_next() const;

    friend bool operator==(const Iterator& a, const Iterator& b);
    friend bool operator!=(const Iterator& a, const Iterator& b) { return !(a == b); }

  private:
    std::uint64_t position_;
    std::uint64_t length_;
    std::reference_wrapper<const std::string> text_;
  };

  /// The empty relative path.
  Path() = default;
  /// Throws InvalidPathException with the whole text when it is not a valid path.
  Path(std::string text);
  Path(const char* text);
  /// The same of a view, copied once.
  explicit Path(std::string_view text);
  /// A one-element relative path (the empty name gives the empty path).
  Path(const Name& name);
  /// Joins the path of each text in order with operator/=.
  Path(const std::vector<std::string>& elements);

  const std::string& as_string() const noexcept { return text_; }
  bool is_empty() const noexcept { return text_.empty(); }
  bool is_root() const noexcept { return text_ == "/"; }
  bool is_relative() const noexcept { return text_.empty() || text_.front() != '/'; }
  bool is_absolute() const noexcept { return !is_relative(); }

  /// Appends another path. Throws std::invalid_argument when this path is not empty and the
  /// other is absolute; this path is then unchanged.
  Path& operator/=(const Path& other);
  Path operator/(const Path& other) const;

  Iterator begin() const;
  Iterator end() const;
  std::vector<std::string> as_vector() const;

  bool has_parent_links() const;

  /// Removes "." and folds ".." into the element before it (never above the root of an
  /// absolute path; a relative path keeps its leading "..").
  Path canonicalize() const;
  /// The root for the root, otherwise the canonical form of this path joined with "..".
  Path get_parent() const;
  /// The path leading from this absolute path to the other absolute one ("." for the same).
  Path get_relative_to(const Path& other) const;
  /// Resolves the argument against this absolute path.
  Path get_absolute_from(const Path& other) const;
  /// The last element of the canonical form ("/" for the root, "" when it has none).
  std::string get_last_element() const;

  /// Element-wise ordering: negative, zero or positive.
  int compare(const Path& other) const;

private:
  friend class Tree;
  struct Unchecked {};
  Path(std::string text, Unchecked) : text_(std::move(text)) {}

  std::string text_;
};

bool operator==(const Path& a, const Path& b);
bool operator!=(const Path& a, const Path& b);
bool operator<(const Path& a, const Path& b);
bool operator<=(const Path& a, const Path& b);
bool operator>(const Path& a, const Path& b);
bool operator>=(const Path& a, const Path& b);
std::ostream& operator<<(std::ostream& os, const Path& path);

} // namespace kx::information_model
