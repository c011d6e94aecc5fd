#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/path.hpp"

namespace kx::information_model::pattern::component {

/// The time information of a device: the offset of its clock from UTC (device time minus UTC).
/// Its domain has the type common.Any; its wrap refuses only types the inheritance table does
/// not know.
class Time : public Pattern {
public:
  static const Path PATH_CURRENT_OFFSET_UTC;

  Time();
  Time(Domain& domain);

  Var<Duration> get_current_offset_utc();
  void set_current_offset_utc(Duration current_offset_utc);
};

} // namespace kx::information_model::pattern::component
