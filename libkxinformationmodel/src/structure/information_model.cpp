/*
 * Stores a clone of the given root domain as the model's tree, next to the shared event DAO.
 */
#include "kx/information_model/structure/information_model.hpp"

namespace kx::information_model {

InformationModel::InformationModel(const Domain& root, std::shared_ptr<event::IEventDAO> event_dao)
    : information_tree_(std::static_pointer_cast<Domain>(root.clone())), event_dao_(std::move(event_dao)) {}

} // namespace kx::information_model
