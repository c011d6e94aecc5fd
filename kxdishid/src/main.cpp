#include "kx/kxdishid/discovery_service.hpp"

int main() { return kx::gateway::run_mixer_discovery(kx::gateway::make_libusb_bus()); }
