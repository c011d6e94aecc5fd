/*
 * Defines the software-update pattern: a URL, a revision, a list of change notes, a command and a
 * state (both symbol-list values) and a result string, each at a fixed path. A new instance
 * creates all six variables and then marks four as writable and two as not writable. The Domain&
 * constructor wraps an existing domain after checking its type. Getters rebuild a Var over the
 * stored variable, and setters write through those getters.
 */
#include "kx/information_model/pattern/component/software_update.hpp"

#include <utility>

namespace kx::information_model::pattern::component {

const Path SoftwareUpdate::PATH_URL("Url");
const Path SoftwareUpdate::PATH_SOFTWARE_REVISION("SoftwareRevision");
const Path SoftwareUpdate::PATH_CHANGES("Changes");
const Path SoftwareUpdate::PATH_CMD("Cmd");
const Path SoftwareUpdate::PATH_STATE("State");
const Path SoftwareUpdate::PATH_RESULT("Result");

// The variables must exist before the set_writable calls, because each get_* call looks up the
// variable at its path. URL, revision, changes and command are flagged writable, while state and
// result are flagged not writable.
SoftwareUpdate::SoftwareUpdate() : Pattern(pattern_type::SOFTWARE_UPDATE, "", std::nullopt) {
  get_domain().put_variable(PATH_URL, Var<std::string>().get_variable(), std::nullopt);
  get_domain().put_variable(PATH_SOFTWARE_REVISION, Var<std::string>().get_variable(), std::nullopt);
  get_domain().put_variable(PATH_CHANGES, Var<std::vector<std::string>>().get_variable(), std::nullopt);
  get_domain().put_variable(PATH_CMD, Var<symbol_list::SOFTWARE_UPDATE_CMD>().get_variable(), std::nullopt);
  get_domain().put_variable(PATH_STATE, Var<symbol_list::SOFTWARE_UPDATE_STATE>().get_variable(), std::nullopt);
  get_domain().put_variable(PATH_RESULT, Var<std::string>().get_variable(), std::nullopt);
  get_url().set_writable(true);
  get_software_revision().set_writable(true);
  get_changes().set_writable(true);
  get_cmd().set_writable(true);
  get_state().set_writable(false);
  get_result().set_writable(false);
}

// Only the type is checked here. The writable flags are whatever the adopted domain already holds.
SoftwareUpdate::SoftwareUpdate(Domain& domain) : Pattern(domain, pattern_type::SOFTWARE_UPDATE) {}

Var<std::string> SoftwareUpdate::get_url() { return Var<std::string>(get_domain().get_variable(PATH_URL)); }

void SoftwareUpdate::set_url(std::string url) { get_url().set(std::move(url)); }

Var<std::string> SoftwareUpdate::get_software_revision() { return Var<std::string>(get_domain().get_variable(PATH_SOFTWARE_REVISION)); }

void SoftwareUpdate::set_software_revision(std::string software_revision) { get_software_revision().set(std::move(software_revision)); }

Var<std::vector<std::string>> SoftwareUpdate::get_changes() { return Var<std::vector<std::string>>(get_domain().get_variable(PATH_CHANGES)); }

void SoftwareUpdate::set_changes(std::vector<std::string> changes) { get_changes().set(std::move(changes)); }

Var<symbol_list::SOFTWARE_UPDATE_CMD> SoftwareUpdate::get_cmd() { return Var<symbol_list::SOFTWARE_UPDATE_CMD>(get_domain().get_variable(PATH_CMD)); }

void SoftwareUpdate::set_cmd(symbol_list::SOFTWARE_UPDATE_CMD cmd) { get_cmd().set(std::move(cmd)); }

Var<symbol_list::SOFTWARE_UPDATE_STATE> SoftwareUpdate::get_state() { return Var<symbol_list::SOFTWARE_UPDATE_STATE>(get_domain().get_variable(PATH_STATE)); }

// set_state and set_result write through Var::set. The writable flag given in the constructor is
// not consulted by this code.
void SoftwareUpdate::set_state(symbol_list::SOFTWARE_UPDATE_STATE state) { get_state().set(std::move(state)); }

Var<std::string> SoftwareUpdate::get_result() { return Var<std::string>(get_domain().get_variable(PATH_RESULT)); }

void SoftwareUpdate::set_result(std::string result) { get_result().set(std::move(result)); }

} // namespace kx::information_model::pattern::component

namespace kx::information_model::pattern {
template class detail::OptionalBase<component::SoftwareUpdate>;
template class Optional<component::SoftwareUpdate>;
} // namespace kx::information_model::pattern
