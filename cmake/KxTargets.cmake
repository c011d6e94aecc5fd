# Helpers shared by every deliverable of the tree.

# Warnings for our own code; third-party headers are included as SYSTEM by their imported targets.
function(kx_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Precompiled headers: the standard and third-party headers nearly every translation unit of a
# library or test pulls in (the JSON, logging and MQTT client headers alone cost seconds per unit).
# Each library precompiles them once; all tests share the precompiled headers of the first test
# (REUSE_FROM needs equal compile flags, which tests have). KX_PRECOMPILED_HEADERS=OFF turns them off.
option(KX_PRECOMPILED_HEADERS "Use precompiled headers for libraries and tests" ON)
set(KX_PCH_HEADERS
  <algorithm> <chrono> <functional> <map> <memory> <mutex> <optional> <string> <string_view>
  <vector> <nlohmann/json.hpp> <fmt/format.h> <spdlog/spdlog.h> <mqtt/async_client.h>)
set(KX_TEST_PCH_HEADERS ${KX_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# kx_add_library(name SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# A shared library with public headers under include/.
function(kx_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  kx_warnings(${name})
  if(KX_PRECOMPILED_HEADERS)
    target_precompile_headers(${name} PRIVATE ${KX_PCH_HEADERS})
  endif()
endfunction()

# kx_add_test(name SOURCES ... [DEPS ...])
# One GoogleTest binary; every test case runs in its own process under CTest.
function(kx_add_test name)
  if(NOT KX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kxtestsupport GTest::gmock GTest::gtest_main)
  kx_warnings(${name})
  if(KX_PRECOMPILED_HEADERS)
    get_property(pch_owner GLOBAL PROPERTY KX_TEST_PCH_OWNER)
    if(pch_owner)
      target_precompile_headers(${name} REUSE_FROM ${pch_owner})
    else()
      # The owner must see every header of the list: it links what they need.
      target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog
                                            PahoMqttCpp::paho-mqttpp3)
      target_precompile_headers(${name} PRIVATE ${KX_TEST_PCH_HEADERS})
      set_property(GLOBAL PROPERTY KX_TEST_PCH_OWNER ${name})
    endif()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
