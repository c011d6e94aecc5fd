#pragma once

// The H417's JSON-RPC client behind a pointer: plain types only, so that C++17 code can hold it
// while the client library compiles as C++14 only. Transport and protocol failures leave as
// JsonRpcError, reply faults as CommunicationError or IncubatorException.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kx/device/incubator/h417_codec.hpp"

namespace kx {
namespace device {
namespace incubator {

class H417Client;

class H417Backend {
 public:
  /// url: "http://" + address + ":" + port; timeout: of each request. Sends nothing.
  H417Backend(const std::string& url, std::chrono::milliseconds timeout);
  ~H417Backend();

  /// Poll record members through the one-second poll cache.
  double poll_double(const char* member);
  int poll_int(const char* member);
  bool poll_bool(const char* member);
  /// The extracted text value of a parameterless method.
  std::string text_of(const char* method);
  /// True when the method's result object is not empty (the envelope is not examined).
  bool result_not_empty(const char* method);
  /// Writes text with set_method and reads it back with get_method.
  bool set_and_read_back(const char* set_method, const char* get_method, const std::string& text);
  /// The device time in seconds; false when the JSON-RPC call fails.
  bool device_time(std::int64_t& seconds);
  /// Up to limit pending events, each confirmed.
  std::vector<h417::EventRecord> events(std::size_t limit);
  /// The five qualification states through the one-second cache.
  std::vector<h417::QualificationRecord> qualification_states();

 private:
  std::unique_ptr<H417Client> client;
};

}  // namespace incubator
}  // namespace device
}  // namespace kx
