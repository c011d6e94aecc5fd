// Publishes the tenant id "t-9" as its very first MQTT call, then waits until it is delivered.
// Tests run it with KX_ROOT pointing at a test broker's settings; exit status 0 when delivered.

#include <iostream>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/messages/cloud/tenant_id.hpp"
#include "kx/gateway/utils/exception_text.hpp"

int main() try {
  if (!kx::gateway::messages::cloud::TenantId("t-9").publish()) {
    return 1;
  }
  // The process connection exists now; the settings path given here is not read again.
  return kx::gateway::Connection::get_instance("", "").flush() ? 0 : 2;
} catch (...) {
  std::cerr << "typed_publish_probe: " << kx::utils::current_exception_text() << std::endl;
  return 1;
}
