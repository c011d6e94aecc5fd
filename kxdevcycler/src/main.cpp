// kxdevcycler device_address device_port: the device service of one master cycler.
#include "kx/kxdevcycler/cycler_device_service.hpp"

int main(int argc, char** argv) { return kx::gateway::run_cycler_program(argc, argv); }
