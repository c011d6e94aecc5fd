/*
 * Wraps a domain holding a single mandatory Duration, the current offset from UTC, stored at
 * CurrentOffsetUTC and read and written through a Var.
 */
#include "kx/information_model/pattern/component/time.hpp"

#include <utility>

namespace kx::information_model::pattern::component {

const Path Time::PATH_CURRENT_OFFSET_UTC("CurrentOffsetUTC");

// The offset variable is created with a default-constructed Duration.
Time::Time() : Pattern(pattern_type::ANY, "", std::nullopt) {
  get_domain().put_variable(PATH_CURRENT_OFFSET_UTC, Var<Duration>().get_variable(), std::nullopt);
}

// Unlike some siblings that pass std::nullopt, this constructor checks the adopted domain against
// ANY.
Time::Time(Domain& domain) : Pattern(domain, pattern_type::ANY) {}

Var<Duration> Time::get_current_offset_utc() { return Var<Duration>(get_domain().get_variable(PATH_CURRENT_OFFSET_UTC)); }

void Time::set_current_offset_utc(Duration current_offset_utc) { get_current_offset_utc().set(std::move(current_offset_utc)); }

} // namespace kx::information_model::pattern::component
