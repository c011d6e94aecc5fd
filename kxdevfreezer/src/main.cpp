// kxdevfreezer device_file: the device service of one freezer.
#include "kx/kxdevfreezer/freezer_device_service.hpp"

int main(int argc, char** argv) { return kx::gateway::run_freezer_program(argc, argv); }
