#pragma once

// C++14 only: the JSON-RPC client library's headers carry dynamic exception specifications.
#include <jsonrpccpp/client.h>
#include <jsonrpccpp/client/iclientconnector.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kx/device/incubator/h417_codec.hpp"

namespace kx {
namespace device {
namespace incubator {

/// HTTP POST to the device's URL with one time-out for the whole request (10 s unless given);
/// refuses replies over 1 MiB or nested deeper than 64 levels (JsonRpcException
/// ERROR_CLIENT_CONNECTOR) and replies whose id is not the request's
/// (ERROR_CLIENT_INVALID_RESPONSE).
class H417HttpConnector : public jsonrpc::IClientConnector {
 public:
  explicit H417HttpConnector(std::string url, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void SendRPCMessage(const std::string& message, std::string& result) throw(jsonrpc::JsonRpcException) override;

 private:
  std::string url;
  long timeout_ms;
};

/// One operation per remote method; each checks that the result is an object.
class H417Connection : public jsonrpc::Client {
 public:
  explicit H417Connection(jsonrpc::IClientConnector& connector);
  Json::Value call(const std::string& method, const Json::Value& parameters = Json::Value());

  Json::Value GetDevSerial() { return call("GetDevSerial"); }
  Json::Value SetSerial(const std::string& serial) { return call("SetSerial", one(serial)); }
  Json::Value GetNickName() { return call("GetNickName"); }
  Json::Value SetNickName(const std::string& name) { return call("SetNickName", one(name)); }
  Json::Value GetSwRevision() { return call("GetSwRevision"); }
  Json::Value GetTypename() { return call("GetTypename"); }
  Json::Value GetDevTime() { return call("GetDevTime"); }
  Json::Value GetPendingEventCount() { return call("GetPendingEventCount"); }
  Json::Value FetchEvent() { return call("FetchEvent"); }
  Json::Value ConfirmEventFetched(unsigned int id) { return call("ConfirmEventFetched", one(Json::Value(id))); }
  Json::Value GetPollData() { return call("GetPollData"); }
  Json::Value GetQualificationStates() { return call("GetQualificationStates"); }
  Json::Value GetServiceInfo() { return call("GetServiceInfo"); }
  Json::Value GetHWConfiguration() { return call("GetHWConfiguration"); }

 private:
  static Json::Value one(const Json::Value& value) {
    Json::Value parameters(Json::arrayValue);
    parameters.append(value);
    return parameters;
  }
};

/// A cached reply value, refreshed when older than the maximum age.
class H417Cache {
 public:
  H417Cache(H417Connection& connection, std::chrono::nanoseconds max_age)
      : connection(connection), max_age(max_age) {}
  virtual ~H417Cache() = default;
  virtual void update() = 0;
  void validate();
  static Json::Value extract_value(const Json::Value& reply);

 protected:
  void store(const Json::Value& reply);

  H417Connection& connection;
  std::chrono::steady_clock::time_point refreshed{};
  std::chrono::nanoseconds max_age;
  Json::Value value;
  Json::Value envelope;
};

class H417PollData : public H417Cache {
 public:
  using H417Cache::H417Cache;
  void update() override { store(connection.GetPollData()); }
  double get_double(const char* member);
  int get_int(const char* member);
  bool get_bool(const char* member);
};

class H417QualificationStates : public H417Cache {
 public:
  using H417Cache::H417Cache;
  void update() override { store(connection.GetQualificationStates()); }
  std::vector<h417::QualificationRecord> get_all();
};

class H417HwConfiguration : public H417Cache {
 public:
  using H417Cache::H417Cache;
  void update() override { store(connection.GetHWConfiguration()); }
  int get_door_state();
  int get_door_type();
  int get_voltage_variant();
};

class H417ServiceInfo : public H417Cache {
 public:
  using H417Cache::H417Cache;
  void update() override { store(connection.GetServiceInfo()); }
  std::uint64_t get_operating_hours();
  std::uint64_t get_door_count();
  std::uint64_t get_co2_valve_count();
  std::uint64_t get_hdt_count();

 private:
  std::uint64_t counter(const char* member);
};

/// The connector, the client built on it and the four caches, in this order.
class H417Client {
 public:
  H417Client(const std::string& url, std::chrono::milliseconds timeout)
      : connector(url, timeout),
        connection(connector),
        hw_configuration(connection, std::chrono::seconds(1)),
        poll_data(connection, std::chrono::seconds(1)),
        qualification_states(connection, std::chrono::seconds(1)),
        service_info(connection, std::chrono::seconds(1)) {}

  H417HttpConnector connector;
  H417Connection connection;
  H417HwConfiguration hw_configuration;
  H417PollData poll_data;
  H417QualificationStates qualification_states;
  H417ServiceInfo service_info;
};

}  // namespace incubator
}  // namespace device
}  // namespace kx
