#pragma once

#include <string>

#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/information_model/structure/identity.hpp"
#include "kx/information_model/structure/path.hpp"

namespace kx::information_model {

/// The address of an item from anywhere: the identity and pattern type of the nearest
/// identified domain and the relative path from that domain to the item. Its text is
/// "solvanta:///<identity>/v2/items/<pattern type>/<relative path>".
class AbsolutePath {
public:
  /// The version segment of the text form, "v2".
  static const std::string VERSION;

  /// Stores the canonical form of the path. Throws InvalidPathException for an absolute path
  /// and for one that keeps a ".." after canonicalisation.
  AbsolutePath(Identity identity, pattern_type::PatternType pattern_type, Path path);
  /// Parses the text form; InvalidPathException when it does not fit.
  explicit AbsolutePath(std::string text);

  Identity get_identity() const { return identity_; }
  Path get_relative_path() const { return path_; }
  /// The address of the identified domain itself (the empty relative path).
  AbsolutePath get_uniquely_identified_pattern() const;

  std::string as_string() const;

private:
  Identity identity_;
  pattern_type::PatternType pattern_type_;
  Path path_;
};

bool operator==(const AbsolutePath& a, const AbsolutePath& b);
bool operator!=(const AbsolutePath& a, const AbsolutePath& b);

} // namespace kx::information_model
