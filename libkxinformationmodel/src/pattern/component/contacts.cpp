/*
 * Models contact records and a collection of them on top of the domain tree. A default-built
 * Contact creates its six string variables. A default-built Contacts stores the element domain
 * under "Contacts" and adds an "Ordering" path list. The Domain& constructors only wrap an
 * existing subtree and add nothing. Each Contact getter returns a Var bound to the variable at its
 * path, and each setter writes through that getter, so it relies on the variable already being in
 * the domain.
 */
#include "kx/information_model/pattern/component/contacts.hpp"

#include <utility>

namespace kx::information_model::pattern::component {

const Path Contact::PATH_NAME("Name");
const Path Contact::PATH_ROLE("Role");
const Path Contact::PATH_ORGANIZATION("Organization");
const Path Contact::PATH_PHONE_1("Phone1");
const Path Contact::PATH_PHONE_2("Phone2");
const Path Contact::PATH_EMAIL_ADDRESS("EMailAddress");

const Path Contacts::PATH_CONTACTS("Contacts");
const Path Contacts::PATH_ORDERING("Ordering");

// Each of the six paths receives a string variable built from two empty strings, so every getter
// below finds its variable on a freshly built contact.
Contact::Contact() : Pattern(pattern_type::CONTACT, "", std::nullopt) {
  for (const Path* path : {&PATH_NAME, &PATH_ROLE, &PATH_ORGANIZATION, &PATH_PHONE_1, &PATH_PHONE_2, &PATH_EMAIL_ADDRESS}) {
    get_domain().put_variable(*path, Var<std::string>("", "").get_variable(), std::nullopt);
  }
}

// Adds no variables; the getters look them up by path, so they depend on the wrapped domain
// already holding all six.
Contact::Contact(Domain& domain) : Pattern(domain, pattern_type::CONTACT) {}

Var<std::string> Contact::get_name() { return Var<std::string>(get_domain().get_variable(PATH_NAME)); }

void Contact::set_name(std::string name) { get_name().set(std::move(name)); }

Var<std::string> Contact::get_role() { return Var<std::string>(get_domain().get_variable(PATH_ROLE)); }

void Contact::set_role(std::string role) { get_role().set(std::move(role)); }

Var<std::string> Contact::get_organization() { return Var<std::string>(get_domain().get_variable(PATH_ORGANIZATION)); }

void Contact::set_organization(std::string organization) { get_organization().set(std::move(organization)); }

Var<std::string> Contact::get_primary_phone_number() { return Var<std::string>(get_domain().get_variable(PATH_PHONE_1)); }

void Contact::set_primary_phone_number(std::string phone_number) { get_primary_phone_number().set(std::move(phone_number)); }

Var<std::string> Contact::get_secondary_phone_number() { return Var<std::string>(get_domain().get_variable(PATH_PHONE_2)); }

void Contact::set_secondary_phone_number(std::string phone_number) { get_secondary_phone_number().set(std::move(phone_number)); }

Var<std::string> Contact::get_email_address() { return Var<std::string>(get_domain().get_variable(PATH_EMAIL_ADDRESS)); }

void Contact::set_email_address(std::string email_address) { get_email_address().set(std::move(email_address)); }

namespace {

// The owned domain with the element domain stored, before the collection base looks for it.
Domain& with_element_domain(Domain& own) {
  // Stores an empty domain typed as a contact collection under "Contacts" and returns the same
  // owned domain, so the call can feed the Collection base initializer directly.
  own.put_domain(Contacts::PATH_CONTACTS, Domain(pattern_type::COLLECTION_CONTACT, "", std::nullopt), std::nullopt);
  return own;
}

} // namespace

// Pattern is initialized before Collection, so get_domain() already yields the owned domain when
// with_element_domain runs; Ordering is added only after both bases exist.
Contacts::Contacts()
    : Pattern(pattern_type::CONTACTS, "", std::nullopt), Collection(with_element_domain(get_domain()), PATH_CONTACTS) {
  get_domain().put_variable(PATH_ORDERING, Var<std::vector<Path>>().get_variable(), std::nullopt);
}

Contacts::Contacts(Domain& domain) : Pattern(domain, pattern_type::CONTACTS), Collection(get_domain(), PATH_CONTACTS) {}

// Ordering is a plain list of paths kept beside the collection; none of the put or remove methods
// here touch it.
Var<std::vector<Path>> Contacts::get_ordering() { return Var<std::vector<Path>>(get_domain().get_variable(PATH_ORDERING)); }

bool Contacts::has_contact(const Name& name) const { return has_element(name); }

Contact Contacts::get_contact(const Name& name) { return get_element(name); }

Contact Contacts::put_contact(const Name& name, const Contact& contact) { return put_element(name, contact); }

void Contacts::remove_contact(const Name& name) { remove_element(name); }

} // namespace kx::information_model::pattern::component
