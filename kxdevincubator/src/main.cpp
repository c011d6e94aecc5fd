#include "kx/kxdevincubator/incubator_device_service.hpp"

int main(int argc, char** argv) { return kx::gateway::incubator_main(argc, argv); }
