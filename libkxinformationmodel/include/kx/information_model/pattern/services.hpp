#pragma once

#include <string>
#include <vector>

#include "kx/information_model/pattern/collection.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/name.hpp"
#include "kx/information_model/structure/path.hpp"

namespace kx::information_model::pattern {

/// One way of reaching the system over the network (a domain of type common.Any): whether it is
/// enabled and the URLs under which it answers. Its wrap accepts any domain.
class Service : public Pattern {
public:
  static const Path PATH_ENABLED;
  static const Path PATH_URLS;

  /// A new domain holding the flag and the URLs in the given order.
  Service(bool enabled, std::vector<std::string> urls);
  /// Disabled, no URLs.
  Service();
  Service(Domain& domain);

  Var<bool> get_enabled();
  void set_enabled(bool enabled);
  Var<std::vector<std::string>> get_urls();
  /// Replaces the whole list.
  void set_urls(std::vector<std::string> urls);
};

/// The services of the system (type common.Collection[common.Any]), each a direct child of the
/// collection's domain under its key, beside the counter.
class Services : public Pattern, public Collection<Services, Service> {
public:
  Services();
  /// A view; InapplicablePattern unless the type is a collection type. Adds the counter when it is
  /// missing.
  Services(Domain& domain);

  bool has_service(const Name& name) const;
  Service get_service(const Name& name);
  /// Advances the counter, then stores a copy under the name (replacing one of that name).
  Service put_service(const Name& name, const Service& service);
  /// Advances the counter, then removes the element (PathNotFoundException when absent).
  void remove_service(const Name& name);
};

} // namespace kx::information_model::pattern
