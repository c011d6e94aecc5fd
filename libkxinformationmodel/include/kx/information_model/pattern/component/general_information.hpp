#pragma once

#include <optional>
#include <string>

#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/path.hpp"

namespace kx::information_model::pattern::component {

/// The identifying data of a component (its child "General"): nine optional fields, none of
/// which the pattern creates; each setter creates its field on first write and removes it when
/// given no value.
class GeneralInformation : public Pattern {
public:
  static const Path PATH_MODEL;
  static const Path PATH_MANUFACTURER;
  static const Path PATH_TYPE_ID;
  static const Path PATH_SERIAL_NUMBER;
  static const Path PATH_REGISTRATION_NUMBER;
  static const Path PATH_HARDWARE_REVISION;
  static const Path PATH_SOFTWARE_REVISION;
  static const Path PATH_MANUFACTURING_DATE;
  static const Path PATH_INSTALLATION_DATE;

  /// A new domain of type common.Any without children.
  GeneralInformation();
  /// A view; InapplicablePattern "Inapplicable pattern: common.Any" for a type the inheritance
  /// table does not know.
  GeneralInformation(Domain& domain);

  Optional<Var<std::string>> get_model();
  void set_model(std::optional<std::string> model);
  Optional<Var<std::string>> get_manufacturer();
  void set_manufacturer(std::optional<std::string> manufacturer);
  Optional<Var<std::string>> get_type_id();
  void set_type_id(std::optional<std::string> type_id);
  Optional<Var<std::string>> get_serial_number();
  void set_serial_number(std::optional<std::string> serial_number);
  Optional<Var<std::string>> get_registration_number();
  void set_registration_number(std::optional<std::string> registration_number);
  Optional<Var<std::string>> get_hardware_revision();
  void set_hardware_revision(std::optional<std::string> hardware_revision);
  Optional<Var<std::string>> get_software_revision();
  void set_software_revision(std::optional<std::string> software_revision);
  Optional<Var<TimePoint>> get_manufacturing_date();
  void set_manufacturing_date(std::optional<TimePoint> manufacturing_date);
  Optional<Var<TimePoint>> get_installation_date();
  void set_installation_date(std::optional<TimePoint> installation_date);
};

} // namespace kx::information_model::pattern::component
