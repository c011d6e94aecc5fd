/*
 * Gives the names under which the model building and each polling pass find the centrifuge's
 * functions and modes, and turns device seconds into model milliseconds: one hour, 3600 s, becomes
 * 3600000.
 */
#pragma once

#include <chrono>

#include "kx/information_model/structure/name.hpp"
#include "kx/information_model/utility/duration.hpp"

namespace kx::gateway::centrifuge_model {

// Each pass looks up the functions and modes by these names, and the tests look them up by the
// same literal strings and paths such as Modes/RCF, so a change here must reach both.
inline const information_model::Name CENTRIFUGE("Centrifuge");
inline const information_model::Name TEMPERATURE("Temperature");
inline const information_model::Name LID("Lid");
inline const information_model::Name TIMER("TimerFunction");
inline const information_model::Name RCF("RCF");
inline const information_model::Name RPM("RPM");

/// Seconds as model milliseconds, saturated to the 64-bit range.
inline information_model::Duration to_duration(std::chrono::seconds seconds) {
  return information_model::saturated_duration(seconds);
}

}  // namespace kx::gateway::centrifuge_model
