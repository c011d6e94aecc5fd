#include "kx/gateway/program_status.hpp"
#include "kx/kxsysteminfo/system_information.hpp"

int main() {
  using namespace kx::gateway;
  SystemInformation system_information;
  ProgramStatus::get_instance().notify_readiness();
  ProgramStatus::get_instance().wait_for_end();
  return 0;
}
