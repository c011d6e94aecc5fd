/*
 * Simulates a master cycler and its secondaries on top of a generic XML-RPC simulator. The
 * constructor sets fixed answers for each query, and a dynamic hook sends every call through
 * decide first. decide builds the cycler and error lists from state that remove, put,
 * refuse_nicknames and add_error change under one mutex. A per-cycler call for an identifier not
 * in the list gets an empty Answer, and an accepted nickname is stored as an entry keyed by the
 * identifier. When decide returns nullopt, the call is left to the entries set here. control turns
 * the test program's text lines into these same calls.
 */
#include "cycler_simulator.hpp"

#include <sstream>

namespace kx::device::cycler::sim {

using xmlrpc::sim::from_json;

CyclerSimulator::CyclerSimulator(const CyclerList& cyclers, const std::string& type, const std::string& address,
                                 unsigned short port)
    : cyclers(cyclers), server(address, port) {
  // An empty array, so getErrorList answers an empty array before any add_error, and add_error can
  // append at index size().
  errors.setSize(0);
  // The first entry in the list's iteration order names the master; with no cyclers the serial
  // number is empty.
  const std::string master = cyclers.empty() ? std::string() : cyclers.begin()->first;
  server.set("getSerialNumber", XmlRpc::XmlRpcValue(master));
  server.set("getStandByState", 0);
  server.set("getDate", from_json(R"({"dateTime":"20240506T07:08:09"})"));
  server.set("getProgramList", from_json(R"(["PCR standard","Touchdown"])"));
  // std::stoi throws std::invalid_argument for a model that is not a number; "3664" gives 3664.
  server.set("getDeviceType", std::stoi(type));
  server.set("getDeviceName", XmlRpc::XmlRpcValue("cycler 96"));
  server.set("getSoftwareVersion", XmlRpc::XmlRpcValue("4.1.0"));
  server.set("getUserDefinedName", XmlRpc::XmlRpcValue(""));
  server.set("getValidationInfo",
             from_json(R"({"LastResult":1,"Date":{"Enabled":true,"Interval":"P1Y",)"
                       R"("LastDate":{"dateTime":"20240101T08:00:00"}},"Programs":{"Enabled":false}})"));
  server.set("getSelftestInfo",
             from_json(R"({"LastResult":1,"Date":{"Enabled":false},"Programs":{"Enabled":true,"Interval":100,)"
                       R"("RanPrograms":{"PCR standard":3},"RanProgramsAt":{"PCR standard":0},)"
                       R"("RanProgramsTotal":{"PCR standard":120}}})"));
  server.set("getStatus", 0);
  server.set("getBlockTemperature", 25.0);
  server.set("getBlockTargetTemperature", 25.0);
  server.set("getLidTemperature", 105.0);
  server.set("getLidTargetTemperature", 105.0);
  server.set("getLidStatus", 0);
  server.set("getLidRunStatus", 0);
  server.set("getBlockRunStatus", 0);
  server.set("getProgramStatus", from_json("[0,0]"));
  server.set("getCurrentProgramName", XmlRpc::XmlRpcValue(""));
  server.set("getRemainingProgramRuntime", XmlRpc::XmlRpcValue("00:00:00"));
  server.set("getRemainingStepRuntime", XmlRpc::XmlRpcValue("00:00:00"));
  server.set("getProgramStartTime", from_json(R"({"dateTime":"20240506T06:00:00"})"));
  // decide runs before the stored entries; its nullopt hands the call to them.
  server.set_dynamic([this](const std::string& method, const std::vector<XmlRpc::XmlRpcValue>& params) {
    return decide(method, params);
  });
}

void CyclerSimulator::remove(const std::string& cycler) {
  // Each mutator takes the mutex that decide holds, so the list never changes while an answer is
  // being built.
  std::lock_guard<std::mutex> lock(mutex);
  cyclers.erase(cycler);
}

void CyclerSimulator::put(const std::string& cycler, const std::vector<int>& blocks) {
  std::lock_guard<std::mutex> lock(mutex);
  cyclers[cycler] = blocks;
}

void CyclerSimulator::refuse_nicknames(bool on) {
  std::lock_guard<std::mutex> lock(mutex);
  refusing_nicknames = on;
}

void CyclerSimulator::add_error(const XmlRpc::XmlRpcValue& entry) {
  std::lock_guard<std::mutex> lock(mutex);
  // Writing at index size() grows the array by one.
  errors[errors.size()] = entry;
}

// The verb is the first word and rest is the remainder of the line. For example, "remove CYC2"
// calls remove("CYC2"). Unknown verbs, a missing identifier or JSON that from_json rejects all
// give false.
bool CyclerSimulator::control(const std::string& line) {
  std::istringstream in(line);
  std::string verb, rest;
  in >> verb;
  std::getline(in, rest);
  if (verb == "remove") {
    std::istringstream words(rest);
    std::string id;
    if (!(words >> id)) return false;
    remove(id);
    return true;
  }
  if (verb == "add-error") {
    try {
      add_error(from_json(rest));
    } catch (const std::invalid_argument&) {
      return false;
    }
    return true;
  }
  return false;
}

std::optional<xmlrpc::sim::XmlRpcSimulator::Answer> CyclerSimulator::decide(
    const std::string& method, const std::vector<XmlRpc::XmlRpcValue>& params) {
  // An entry set for the list wins over the list the simulator keeps.
  if ((method == "getCyclerList" || method == "getErrorList") && server.has_entry(method)) return std::nullopt;
  // The lock is taken only after the has_entry check, so a stored list is answered without
  // touching shared state.
  std::lock_guard<std::mutex> lock(mutex);
  if (method == "getCyclerList") {
    XmlRpc::XmlRpcValue list;
    (void)list.begin();
    for (const auto& [id, blocks] : cyclers) {
      XmlRpc::XmlRpcValue numbers;
      // An empty array stands for a cycler with no blocks, not an invalid value.
      numbers.setSize(0);
      for (const int block : blocks) numbers[numbers.size()] = block;
      // For example, {"CYC1": [0,1]} becomes a member CYC1 holding the array [0,1].
      list[id] = numbers;
    }
    return xmlrpc::sim::XmlRpcSimulator::Answer{list};
  }
  if (method == "getErrorList") return xmlrpc::sim::XmlRpcSimulator::Answer{errors};
  // Per-cycler calls carry the identifier as their first string parameter; any other call falls
  // back to the set entries.
  if (params.empty() || params[0].getType() != XmlRpc::XmlRpcValue::TypeString) return std::nullopt;
  const std::string id = static_cast<const std::string&>(params[0]);
  // The empty identifier addresses the master itself.
  if (!id.empty() && cyclers.count(id) == 0) return xmlrpc::sim::XmlRpcSimulator::Answer{};
  // Only the two-parameter form with a string nickname is intercepted; other forms fall through to
  // the entries.
  if (method == "setUserDefinedName" && params.size() == 2 &&
      params[1].getType() == XmlRpc::XmlRpcValue::TypeString) {
    // While refusing, nothing is stored, so getUserDefinedName keeps its earlier answer.
    if (refusing_nicknames) return xmlrpc::sim::XmlRpcSimulator::Answer{XmlRpc::XmlRpcValue(false)};
    // The nickname is stored for this identifier's parameters only, so getUserDefinedName answers
    // it for that cycler alone.
    server.set("getUserDefinedName", {id}, params[1]);
    return xmlrpc::sim::XmlRpcSimulator::Answer{XmlRpc::XmlRpcValue(true)};
  }
  return std::nullopt;
}

}  // namespace kx::device::cycler::sim
