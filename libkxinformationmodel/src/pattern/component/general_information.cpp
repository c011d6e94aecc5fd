/*
 * Describes a component's general identifying data as string fields plus two TimePoint dates.
 * Every field is optional, so the default constructor adds no variables. Each getter returns an
 * Optional wrapper that make_optional builds for its path, and each setter passes a std::optional
 * to that wrapper's assign. Both constructors use the ANY pattern type.
 */
#include "kx/information_model/pattern/component/general_information.hpp"

#include <utility>

namespace kx::information_model::pattern::component {

const Path GeneralInformation::PATH_MODEL("Model");
const Path GeneralInformation::PATH_MANUFACTURER("Manufacturer");
const Path GeneralInformation::PATH_TYPE_ID("TypeId");
const Path GeneralInformation::PATH_SERIAL_NUMBER("SerialNumber");
const Path GeneralInformation::PATH_REGISTRATION_NUMBER("RegistrationNumber");
const Path GeneralInformation::PATH_HARDWARE_REVISION("HardwareRevision");
const Path GeneralInformation::PATH_SOFTWARE_REVISION("SoftwareRevision");
const Path GeneralInformation::PATH_MANUFACTURING_DATE("ManufacturingDate");
const Path GeneralInformation::PATH_INSTALLATION_DATE("InstallationDate");

// Starts with an empty domain under the ANY type; none of the fields is created here.
GeneralInformation::GeneralInformation() : Pattern(pattern_type::ANY, "", std::nullopt) {}

// Wraps an existing domain under the ANY pattern type; since every field is optional, it may hold
// any subset of them.
GeneralInformation::GeneralInformation(Domain& domain) : Pattern(domain, pattern_type::ANY) {}

Optional<Var<std::string>> GeneralInformation::get_model() { return make_optional<Var<std::string>>(*this, PATH_MODEL); }

// The optional is taken by value and passed on unchanged, so a std::nullopt from the caller
// reaches assign as is.
void GeneralInformation::set_model(std::optional<std::string> model) { get_model().assign(model); }

Optional<Var<std::string>> GeneralInformation::get_manufacturer() { return make_optional<Var<std::string>>(*this, PATH_MANUFACTURER); }

void GeneralInformation::set_manufacturer(std::optional<std::string> manufacturer) { get_manufacturer().assign(manufacturer); }

Optional<Var<std::string>> GeneralInformation::get_type_id() { return make_optional<Var<std::string>>(*this, PATH_TYPE_ID); }

void GeneralInformation::set_type_id(std::optional<std::string> type_id) { get_type_id().assign(type_id); }

// Serial and registration numbers are plain strings like the other text fields; no format is
// checked here.
Optional<Var<std::string>> GeneralInformation::get_serial_number() { return make_optional<Var<std::string>>(*this, PATH_SERIAL_NUMBER); }

void GeneralInformation::set_serial_number(std::optional<std::string> serial_number) { get_serial_number().assign(serial_number); }

Optional<Var<std::string>> GeneralInformation::get_registration_number() { return make_optional<Var<std::string>>(*this, PATH_REGISTRATION_NUMBER); }

void GeneralInformation::set_registration_number(std::optional<std::string> registration_number) { get_registration_number().assign(registration_number); }

Optional<Var<std::string>> GeneralInformation::get_hardware_revision() { return make_optional<Var<std::string>>(*this, PATH_HARDWARE_REVISION); }

void GeneralInformation::set_hardware_revision(std::optional<std::string> hardware_revision) { get_hardware_revision().assign(hardware_revision); }

Optional<Var<std::string>> GeneralInformation::get_software_revision() { return make_optional<Var<std::string>>(*this, PATH_SOFTWARE_REVISION); }

void GeneralInformation::set_software_revision(std::optional<std::string> software_revision) { get_software_revision().assign(software_revision); }

// The two dates follow the same optional pattern as the text fields but with a Var<TimePoint>
// value type.
Optional<Var<TimePoint>> GeneralInformation::get_manufacturing_date() { return make_optional<Var<TimePoint>>(*this, PATH_MANUFACTURING_DATE); }

void GeneralInformation::set_manufacturing_date(std::optional<TimePoint> manufacturing_date) { get_manufacturing_date().assign(manufacturing_date); }

Optional<Var<TimePoint>> GeneralInformation::get_installation_date() { return make_optional<Var<TimePoint>>(*this, PATH_INSTALLATION_DATE); }

void GeneralInformation::set_installation_date(std::optional<TimePoint> installation_date) { get_installation_date().assign(installation_date); }

} // namespace kx::information_model::pattern::component
