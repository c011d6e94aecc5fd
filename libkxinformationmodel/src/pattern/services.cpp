/*
 * Defines Service, a domain with an enabled flag and a list of URL strings, and Services, a
 * COLLECTION_ANY collection that keeps named Service entries in its own domain. The collection
 * methods delegate to the Collection base, converting elements to Service.
 */
#include "kx/information_model/pattern/services.hpp"

#include <utility>

namespace kx::information_model::pattern {

const Path Service::PATH_ENABLED("Enabled");
const Path Service::PATH_URLS("URLs");

// Both variables are created with the given initial values and empty descriptions.
Service::Service(bool enabled, std::vector<std::string> urls) : Pattern(pattern_type::ANY, "", std::nullopt) {
  Domain& domain = get_domain();
  domain.put_variable(PATH_ENABLED, Var<bool>(enabled, "").get_variable(), std::nullopt);
  domain.put_variable(PATH_URLS, Var<std::vector<std::string>>(std::move(urls), "").get_variable(), std::nullopt);
}

// The default is disabled with no URLs.
Service::Service() : Service(false, {}) {}

// std::nullopt skips the type check, so any domain is accepted as a Service.
Service::Service(Domain& domain) : Pattern(domain, std::nullopt) {}

Var<bool> Service::get_enabled() { return Var<bool>(get_domain().get_variable(PATH_ENABLED)); }

// Writes through get_enabled, so the value lands in the variable stored in the domain.
void Service::set_enabled(bool enabled) { get_enabled().set(enabled); }

Var<std::vector<std::string>> Service::get_urls() {
  return Var<std::vector<std::string>>(get_domain().get_variable(PATH_URLS));
}

void Service::set_urls(std::vector<std::string> urls) { get_urls().set(std::move(urls)); }

// The collection is typed COLLECTION_ANY, so its elements are not tied to a specific pattern type.
Services::Services() : Pattern(pattern_type::COLLECTION_ANY, "", std::nullopt), Collection(get_domain(), ".") {}

Services::Services(Domain& domain) : Pattern(domain, pattern_type::COLLECTION_ANY), Collection(get_domain(), ".") {}

bool Services::has_service(const Name& name) const { return has_element(name); }

Service Services::get_service(const Name& name) { return get_element(name); }

Service Services::put_service(const Name& name, const Service& service) { return put_element(name, service); }

void Services::remove_service(const Name& name) { remove_element(name); }

} // namespace kx::information_model::pattern
