#include <gtest/gtest.h>
#include <sstream>
