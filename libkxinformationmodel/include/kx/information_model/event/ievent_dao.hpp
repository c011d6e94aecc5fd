#pragma once

namespace kx::information_model::event {

/// The event store of one device's model. The model only keeps and hands out a shared handle to
/// it; the store's operations belong to the event components.
class IEventDAO {
public:
  virtual ~IEventDAO();
};

} // namespace kx::information_model::event
