// kxdevcentrifuge device_file: the device service of one centrifuge.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "kx/device/centrifuge/exceptions.hpp"
#include "kx/kxdevcentrifuge/centrifuge_device_service.hpp"
#include "kx/gateway/mqtt_logger.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "Usage: " << argv[0] << " device_file" << std::endl;
    return 1;
  }
  const std::string device_file = argv[1];
  const std::size_t slash = device_file.rfind('/');
  const std::string device_name = slash == std::string::npos ? device_file : device_file.substr(slash + 1);
  auto logger = kx::gateway::MqttLogger::create(std::string(kx::gateway::CentrifugeDeviceService::SERVICE_NAME) +
                                                "_" + device_name);
  logger->info("starting centrifuge device service");
  int code = 0;
  try {
    std::optional<kx::gateway::CentrifugeDeviceService> service;
    try {
      service.emplace(device_file);
      service->run();
    } catch (...) {
      // The service clears the process records before the failure is reported.
      service.reset();
      throw;
    }
  } catch (const kx::device::centrifuge::DeviceConnectionClosed&) {
    logger->info("centrifuge disconnected. Exiting...");
  } catch (const kx::gateway::CentrifugeSerialNumberException& e) {
    logger->error(e.what());
  } catch (const std::exception& e) {
    logger->error("unexpected failure: {}", e.what());
    code = 1;
  }
  logger->flush();
  return code;
}
