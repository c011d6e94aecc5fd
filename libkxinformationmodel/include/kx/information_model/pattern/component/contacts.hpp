#pragma once

#include <string>
#include <vector>

#include "kx/information_model/pattern/collection.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/name.hpp"
#include "kx/information_model/structure/path.hpp"

namespace kx::information_model::pattern::component {

/// One person to contact about a device (type common.Contact): six text fields.
class Contact : public Pattern {
public:
  static const Path PATH_NAME;
  static const Path PATH_ROLE;
  static const Path PATH_ORGANIZATION;
  static const Path PATH_PHONE_1;
  static const Path PATH_PHONE_2;
  static const Path PATH_EMAIL_ADDRESS;

  /// A new domain with the six fields, all empty.
  Contact();
  /// A view; InapplicablePattern unless the type is common.Contact or derives from it.
  Contact(Domain& domain);

  Var<std::string> get_name();
  void set_name(std::string name);
  Var<std::string> get_role();
  void set_role(std::string role);
  Var<std::string> get_organization();
  void set_organization(std::string organization);
  Var<std::string> get_primary_phone_number();
  void set_primary_phone_number(std::string phone_number);
  Var<std::string> get_secondary_phone_number();
  void set_secondary_phone_number(std::string phone_number);
  Var<std::string> get_email_address();
  void set_email_address(std::string email_address);
};

/// The contacts of a device (type common.Contacts): the collection "Contacts" and "Ordering", a
/// list of paths that callers keep themselves; the collection never reads or writes it.
class Contacts : public Pattern, public Collection<Contacts, Contact> {
public:
  static const Path PATH_CONTACTS;
  static const Path PATH_ORDERING;

  Contacts();
  /// A view; InapplicablePattern unless the type is common.Contacts or derives from it,
  /// PathNotFoundException without the element domain. Adds a missing counter.
  Contacts(Domain& domain);

  Var<std::vector<Path>> get_ordering();

  bool has_contact(const Name& name) const;
  Contact get_contact(const Name& name);
  /// Advances the counter, then stores a copy under the name, replacing one of that name.
  Contact put_contact(const Name& name, const Contact& contact);
  /// Advances the counter, then removes the contact (PathNotFoundException when absent).
  void remove_contact(const Name& name);
};

} // namespace kx::information_model::pattern::component
