/*
 * Entry point that starts MQTT logging, constructs the installer and reports readiness. It then
 * blocks until asked to end, but only when the installer is running. Any exception becomes the
 * logger's failure exit status.
 */
#include <memory>

#include "kx/kxcertificateinstaller/certificate_installer.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"

int main() {
  try {
    using namespace kx::gateway;
    MqttLogger::create("certificate_installer");
    auto installer = std::make_unique<CertificateInstaller>();
    auto& status = ProgramStatus::get_instance();
    status.notify_readiness();
    if (installer->is_running()) {
      status.wait_for_end();
    }
    return 0;
  } catch (...) {
    return kx::gateway::MqttLogger::log_main_failure();
  }
}
