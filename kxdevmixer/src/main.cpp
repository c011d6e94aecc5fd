// kxdevmixer bus address: the device service of one mixer on USB.
#include "kx/kxdevmixer/mixer_device_service.hpp"

int main(int argc, char** argv) {
  return kx::gateway::run_mixer_device_program<kx::device::mixer::makeLibusbHidPort>(argc, argv);
}
