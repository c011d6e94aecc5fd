#include "../kernel_stub.h"
