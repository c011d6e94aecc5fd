#pragma once

#include <memory>

#include "kx/information_model/structure/information_model.hpp"

namespace kx::information_model::opc::test {

/// Stand-in for the sample model: "Types" (one variable per encodable type) and "Units/U1".
std::shared_ptr<InformationModel> make_types_model();

} // namespace kx::information_model::opc::test
