#pragma once

#include "kx/information_model/pattern/component/physical_location.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/structure/path.hpp"

namespace kx::information_model::pattern::component {

/// The location record of a device (type common.Location), holding its physical location.
class Location : public Pattern {
public:
  static const Path PATH_PHYSICAL_LOCATION;

  Location();
  Location(Domain& domain);

  PhysicalLocation get_physical_location();
};

} // namespace kx::information_model::pattern::component
