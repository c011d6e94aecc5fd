#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/information_model/structure/identity.hpp"
#include "kx/information_model/structure/item.hpp"

namespace kx::information_model {

class Link;
class Variable;

/// An inner node of a model, typed by a pattern type; a domain with an identity anchors
/// absolute addresses. Paths are relative to the domain or, when absolute, to its root.
class Domain : public Item {
public:
  Domain(pattern_type::PatternType pattern_type, std::string description, std::optional<Identity> identity);
  Domain(const Domain& other) = default;

  std::shared_ptr<Tree> clone() const override;

  const pattern_type::PatternType& get_pattern_type() const noexcept { return pattern_type_; }
  void set_pattern_type(pattern_type::PatternType pattern_type) { pattern_type_ = std::move(pattern_type); }
  const std::optional<Identity>& get_identity() const noexcept { return identity_; }
  void set_identity(Identity identity) { identity_ = std::move(identity); }

  bool is_empty() const;

  /// Whether a node of that kind is at the path; std::invalid_argument for the empty path.
  bool has_domain(const Path& path) const;
  bool has_variable(const Path& path) const;
  bool has_link(const Path& path) const;

  /// The node at the path: PathNotFoundException when there is none, std::bad_cast when it is
  /// of another kind.
  Domain& get_domain(const Path& path);
  const Domain& get_domain(const Path& path) const;
  Variable& get_variable(const Path& path);
  const Variable& get_variable(const Path& path) const;
  Link& get_link(const Path& path);
  const Link& get_link(const Path& path) const;

  /// Remove the node of that kind at the path, failing as the getters do.
  void remove_domain(const Path& path);
  void remove_variable(const Path& path);
  void remove_link(const Path& path);

  /// Store a copy at the path, creating missing intermediate domains, and return the copy.
  Domain& put_domain(const Path& path, const Domain& domain, std::optional<int> order);
  Variable& put_variable(const Path& path, const Variable& variable, std::optional<int> order);
  Link& put_link(const Path& path, const Link& link, int order);

  /// Creates the missing domains (pattern type common.Any) along the path, up to but not
  /// including its last element. std::bad_cast when an existing element is no domain.
  void fill_domain(const Path& path);

private:
  pattern_type::PatternType pattern_type_;
  std::optional<Identity> identity_;
};

} // namespace kx::information_model
