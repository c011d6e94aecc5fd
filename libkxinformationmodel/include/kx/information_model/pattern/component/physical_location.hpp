/*
 * Wraps a domain that holds the eleven address texts, with one static path per child and one
 * getter and setter pair per child; each pair reads and writes the child at its matching path. All
 * fields are mandatory here: getters return a plain Var rather than an Optional, and setters take
 * a std::string rather than a std::optional, so no setter can remove a child.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/path.hpp"

namespace kx::information_model::pattern::component {

/// A postal address extended by site, building, room and position: eleven texts. Its domain
/// has the type common.Any; its wrap refuses only types the inheritance table does not know.
class PhysicalLocation : public Pattern {
public:
  // Relative paths of the children below the wrapped domain; each accessor pair below goes through
  // the path of the same name.
  static const Path PATH_COUNTRY_CODE;
  static const Path PATH_STATE;
  static const Path PATH_LOCALITY;
  static const Path PATH_POSTAL_CODE;
  static const Path PATH_STREET_1;
  static const Path PATH_STREET_2;
  static const Path PATH_ORGANIZATION;
  static const Path PATH_SITE;
  static const Path PATH_BUILDING;
  static const Path PATH_ROOM;
  static const Path PATH_POSITION;

  PhysicalLocation();
  PhysicalLocation(Domain& domain);

  Var<std::string> get_country_code();
  void set_country_code(std::string country_code);
  Var<std::string> get_state();
  void set_state(std::string state);
  Var<std::string> get_locality();
  void set_locality(std::string locality);
  Var<std::string> get_postal_code();
  void set_postal_code(std::string postal_code);
  Var<std::string> get_street_1();
  void set_street_1(std::string street_1);
  Var<std::string> get_street_2();
  void set_street_2(std::string street_2);
  Var<std::string> get_organization();
  void set_organization(std::string organization);
  Var<std::string> get_site();
  void set_site(std::string site);
  Var<std::string> get_building();
  void set_building(std::string building);
  Var<std::string> get_room();
  void set_room(std::string room);
  Var<std::string> get_position();
  void set_position(std::string position);
};

} // namespace kx::information_model::pattern::component
