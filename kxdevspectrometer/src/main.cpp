// kxdevspectrometer device_address device_port: the device service of one spectrometer.
#include "kx/kxdevspectrometer/spectrometer_device_service.hpp"

int main(int argc, char** argv) { return kx::gateway::run_spectrometer_program(argc, argv); }
