#pragma once

#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/services.hpp"
#include "kx/information_model/structure/path.hpp"

namespace kx::information_model::pattern {

/// The remote-access description of the network (a domain of type common.Any) holding the
/// services. Its wrap accepts any domain.
class RemoteAccess : public Pattern {
public:
  static const Path PATH_SERVICES;

  /// A new domain with an empty "Services".
  RemoteAccess();
  RemoteAccess(Domain& domain);

  Services get_services();
};

/// The network description of the system (a domain of type common.Any) holding the remote access.
class Network : public Pattern {
public:
  static const Path PATH_REMOTE_ACCESS;

  /// A new domain with a new "RemoteAccess".
  Network();
  /// A view; InapplicablePattern unless the type is common.Any or derives from it.
  Network(Domain& domain);

  RemoteAccess get_remote_access();
};

} // namespace kx::information_model::pattern
