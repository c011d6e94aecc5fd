#pragma once

#include <optional>
#include <string>

#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/path.hpp"

namespace kx::information_model::pattern {

/// Names the catalog of event definitions of its owner (type common.EventCatalog): an identifier
/// and a version text. Both are created empty and are optional afterwards.
class EventCatalog : public Pattern {
public:
  static const Path PATH_EVENT_CATALOG_ID;
  static const Path PATH_EVENT_CATALOG_VERSION;

  EventCatalog();
  EventCatalog(Domain& domain);

  Optional<Var<std::string>> get_id();
  void set_id(std::optional<std::string> id);
  Optional<Var<std::string>> get_version();
  void set_version(std::optional<std::string> version);
  /// set_id, then set_version; a failure of the first leaves the version untouched.
  void set_id_and_version(std::optional<std::string> id, std::optional<std::string> version);
};

extern template class detail::OptionalBase<EventCatalog>;
extern template class Optional<EventCatalog>;

} // namespace kx::information_model::pattern
