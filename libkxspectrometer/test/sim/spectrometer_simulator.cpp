/*
 * Fills a test XML-RPC server with fixed answers for every method the spectrometer client calls.
 * Each answer has the kind that XmlRpcSpectrometer checks for. Only getDeviceType and
 * getSerialNumber depend on the constructor's arguments. The one dynamic handler makes
 * setUserDefinedName stateful: it stores the given name as the new getUserDefinedName answer, so
 * later reads return it.
 */
#include "spectrometer_simulator.hpp"

namespace kx::device::spectrometer::sim {

using xmlrpc::sim::from_json;

SpectrometerSimulator::SpectrometerSimulator(const std::string& type, const std::string& serial,
                                             const std::string& address, unsigned short port)
    : server(address, port) {
  // std::stoi throws on a non-numeric type. A model such as "3463" is served as the int 3463,
  // which the client turns back into text.
  server.set("getDeviceType", std::stoi(type));
  server.set("getDeviceName", XmlRpc::XmlRpcValue("plate reader"));
  server.set("getSerialNumber", XmlRpc::XmlRpcValue(serial));
  server.set("isTemperatureControlActive", true);
  server.set("getAmbientTemperature", 22.5);
  server.set("getTemperature", 30.1);
  server.set("getTemperatureSetpoint", 30.0);
  server.set("getUserDefinedName", XmlRpc::XmlRpcValue(""));
  server.set("getDate", from_json(R"({"dateTime":"20240506T07:08:09"})"));
  server.set("getMainboardPCBAID", XmlRpc::XmlRpcValue("MB-1"));
  server.set("getLISPCBAID", XmlRpc::XmlRpcValue("LIS-1"));
  server.set("getIXUPCBAID", XmlRpc::XmlRpcValue("IXU-1"));
  server.set("getFilterSetNumber", from_json(R"(["FS-12","FS-34"])"));
  server.set("getLoadedMethod", XmlRpc::XmlRpcValue(""));
  // Served as a double because the client requires TypeDouble before clamping the count.
  server.set("getFlashCount", 12345.0);
  server.set("getUTCOffsetMinutes", 60);
  // Seven days, which the client reports as 168 hours.
  server.set("getSelftestInterval", 7);
  server.set("getSelftestDate", from_json(R"({"dateTime":"20240501T06:00:00"})"));
  server.set("getSoftwareVersion", from_json("[2,10,0,7]"));
  server.set("getFluorescenceUnitInfo", from_json(R"(["FU-1","rev B"])"));
  server.set("getSelftestResult", from_json(R"([["Optics",3],["Lamp",3]])"));
  server.set("getCalibrationDate", from_json(R"([["Wavelength",{"dateTime":"20240401T09:00:00"}]])"));
  server.set("getHWInfo", from_json(R"([["Mainboard",["MB-1","rev A"]],["Lamp",["L-7"]]])"));
  server.set_dynamic([this](const std::string& method, const std::vector<XmlRpc::XmlRpcValue>& params)
                         -> std::optional<xmlrpc::sim::XmlRpcSimulator::Answer> {
    // This handler answers only setUserDefinedName with exactly one string argument; every other
    // request gets nullopt from it.
    if (method != "setUserDefinedName" || params.size() != 1 || params[0].getType() != XmlRpc::XmlRpcValue::TypeString)
      return std::nullopt;
    // Replaces the fixed answer, so the name lasts for all later getUserDefinedName calls to this
    // server.
    server.set("getUserDefinedName", params[0]);
    return xmlrpc::sim::XmlRpcSimulator::Answer{XmlRpc::XmlRpcValue(true)};
  });
}

}  // namespace kx::device::spectrometer::sim
