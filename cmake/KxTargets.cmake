# Helpers shared by every deliverable of the tree.

# Warnings for our own code; third-party headers are included as SYSTEM by their imported targets.
function(kx_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Precompiled headers: the standard and third-party headers nearly every translation unit of a
# library or test pulls in (the JSON, logging and MQTT client headers alone cost seconds per unit).
# Each library and each test binary precompiles them once. KX_PRECOMPILED_HEADERS=OFF turns them
# off.
option(KX_PRECOMPILED_HEADERS "Use precompiled headers for libraries and tests" ON)
set(KX_PCH_STANDARD_HEADERS
  <algorithm> <chrono> <functional> <map> <memory> <mutex> <optional> <string> <string_view>
  <vector>)
set(KX_PCH_HEADERS ${KX_PCH_STANDARD_HEADERS}
  <nlohmann/json.hpp> <fmt/format.h> <spdlog/spdlog.h> <mqtt/async_client.h>)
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
    # The logging and MQTT client headers only for libraries that link their libraries (directly
    # or through the runtime library): their inline code needs them.
    set(deps ${ARG_PUBLIC_DEPS} ${ARG_PRIVATE_DEPS})
    if("kxgateway" IN_LIST deps OR "PahoMqttCpp::paho-mqttpp3" IN_LIST deps)
      target_precompile_headers(${name} PRIVATE ${KX_PCH_HEADERS})
    else()
      target_precompile_headers(${name} PRIVATE ${KX_PCH_STANDARD_HEADERS})
    endif()
  endif()
endfunction()

# kx_add_test(name SOURCES ... [DEPS ...] [TIMEOUT seconds])
# One GoogleTest binary; every test case runs in its own process under CTest.
function(kx_add_test name)
  if(NOT KX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kxtestsupport GTest::gmock GTest::gtest_main)
  kx_warnings(${name})
  if(KX_PRECOMPILED_HEADERS)
    # Each test precompiles the list with its own definitions (POCO's and spdlog's differ between
    # tests), so that its precompiled headers are always valid for it.
    target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog
                                          PahoMqttCpp::paho-mqttpp3)
    target_precompile_headers(${name} PRIVATE ${KX_TEST_PCH_HEADERS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# kx_add_device_service(family SOURCES ... [DEPS ...] [TEST_DEPS ...] [TEST_PROGRAMS ...]
#                       [TEST_DEFINITIONS ...])
# One device family's service (see libkxdeviceservice/README.md): the static library
# kxdev<family>_service from SOURCES (the mapping and the service hooks; public headers under
# include/, private ones in src/) linked with DEPS, the installed program kxdev<family> from
# src/main.cpp, and with tests the binary kxdev<family>_tests from test/*_test.cpp, which knows the
# program as KX_DEVICE_PROGRAM and depends on it and on TEST_PROGRAMS.
function(kx_add_device_service family)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;TEST_DEPS;TEST_PROGRAMS;TEST_DEFINITIONS" ${ARGN})
  set(service kxdev${family}_service)
  set(program kxdev${family})
  add_library(${service} STATIC ${ARG_SOURCES})
  target_include_directories(${service} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${service} PUBLIC kxdeviceservice kxgateway kxinformationmodel ${ARG_DEPS})
  kx_warnings(${service})
  # GCC 12 at -O2 reports a false maybe-uninitialized inside the std::optional<Range<Value>> that
  # the range setters of the model's header templates build once they are inlined.
  target_compile_options(${service} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)

  add_executable(${program} ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)
  target_link_libraries(${program} PRIVATE ${service})
  kx_warnings(${program})
  install(TARGETS ${program} RUNTIME DESTINATION bin)

  if(NOT KX_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  kx_add_test(${program}_tests SOURCES ${tests} DEPS ${service} ${ARG_TEST_DEPS})
  # The mapping tests' fake devices live beside the tests.
  target_include_directories(${program}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test)
  target_compile_definitions(${program}_tests PRIVATE KX_DEVICE_PROGRAM="$<TARGET_FILE:${program}>"
                                                      ${ARG_TEST_DEFINITIONS})
  add_dependencies(${program}_tests ${program} ${ARG_TEST_PROGRAMS})
endfunction()
