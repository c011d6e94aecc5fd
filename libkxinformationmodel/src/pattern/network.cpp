/*
 * Builds the network part of the model. Network holds a RemoteAccess subdomain, which in turn
 * holds a Services collection. The default constructors create this nested chain of domains, and
 * the getters rewrap the stored subdomain on each call.
 */
#include "kx/information_model/pattern/network.hpp"

namespace kx::information_model::pattern {

const Path RemoteAccess::PATH_SERVICES("Services");
const Path Network::PATH_REMOTE_ACCESS("RemoteAccess");

// A temporary Services supplies the empty collection domain that is stored under Services.
RemoteAccess::RemoteAccess() : Pattern(pattern_type::ANY, "", std::nullopt) {
  get_domain().put_domain(PATH_SERVICES, Services().get_domain(), std::nullopt);
}

// std::nullopt skips the type check, so any domain is accepted here.
RemoteAccess::RemoteAccess(Domain& domain) : Pattern(domain, std::nullopt) {}

Services RemoteAccess::get_services() { return Services(get_domain().get_domain(PATH_SERVICES)); }

Network::Network() : Pattern(pattern_type::ANY, "", std::nullopt) {
  // Constructing RemoteAccess here also creates its Services child, so a new Network always has
  // the full two-level chain.
  get_domain().put_domain(PATH_REMOTE_ACCESS, RemoteAccess().get_domain(), std::nullopt);
}

Network::Network(Domain& domain) : Pattern(domain, pattern_type::ANY) {}

RemoteAccess Network::get_remote_access() { return RemoteAccess(get_domain().get_domain(PATH_REMOTE_ACCESS)); }

} // namespace kx::information_model::pattern
