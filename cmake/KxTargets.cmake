# Helpers shared by every deliverable of the tree.
include(GNUInstallDirs)

# Warnings for our own code; third-party headers are included as SYSTEM by their imported targets.
function(kx_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Unity builds: the units of every target are compiled in batches, so that the heavy headers
# (JSON, logging, MQTT client, GoogleTest, the model) are parsed once per batch instead of once
# per unit. Eight units per batch measured best for the whole build (see the README's build
# section). Sources with their own
# compile options or definitions are left out by CMake itself. KX_UNITY_BUILD=OFF builds unit by
# unit (for example to check that every unit includes what it uses).
option(KX_UNITY_BUILD "Compile the units of each target in batches" ON)
set(KX_UNITY_BATCH_SIZE 8 CACHE STRING "Units per unity batch")
set(CMAKE_UNITY_BUILD ${KX_UNITY_BUILD})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${KX_UNITY_BATCH_SIZE})

# The units that cannot share a batch (names of the same file-local helpers as other units, or
# file-local types in their own classes) are listed in KxUnityExclusions.cmake and compiled on
# their own.
include(KxUnityExclusions)

# Every directory of the project below dir.
function(_kx_directories dir out)
  set(result ${dir})
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    _kx_directories(${subdirectory} below)
    list(APPEND result ${below})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(_kx_apply_unity_exclusions)
  if(NOT KX_UNITY_EXCLUDED)
    return()
  endif()
  _kx_directories(${PROJECT_SOURCE_DIR} directories)
  list(TRANSFORM KX_UNITY_EXCLUDED PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
  set_source_files_properties(${sources} DIRECTORY ${directories}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# Precompiled headers: the standard and third-party headers nearly every translation unit pulls
# in (the JSON, logging and MQTT client headers alone cost seconds per unit), each third-party one
# for the targets that link its package (its inline code needs the library), GoogleTest's for the
# tests. A header is valid only for units compiled with the same definitions where it uses them,
# and the linked packages bring their own (POCO's change the C library's feature macros), so the
# targets are grouped into families by kind, header list and the definitions and options their
# packages bring; each family precompiles once and its targets reuse that (kx_finish_targets).
# KX_PRECOMPILED_HEADERS=OFF turns them off.
option(KX_PRECOMPILED_HEADERS "Use precompiled headers" ON)
set(KX_PCH_STANDARD_HEADERS
  <algorithm> <chrono> <functional> <map> <memory> <mutex> <optional> <string> <string_view>
  <vector>)
# Package target and its header, in the order they are included.
set(KX_PCH_PACKAGES nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog PahoMqttCpp::paho-mqttpp3)
set(KX_PCH_nlohmann_json::nlohmann_json <nlohmann/json.hpp>)
set(KX_PCH_fmt::fmt <fmt/format.h>)
set(KX_PCH_spdlog::spdlog <spdlog/spdlog.h>)
set(KX_PCH_PahoMqttCpp::paho-mqttpp3 <mqtt/async_client.h>)
# The model's own headers are the heaviest that most units parse: targets that link the model
# library precompile its most used ones too.
list(APPEND KX_PCH_PACKAGES kxinformationmodel)
set(KX_PCH_kxinformationmodel
  <kx/information_model/structure/information_model.hpp>
  <kx/information_model/pattern/component/devices.hpp>
  <kx/information_model/pattern/unit/units.hpp>
  <kx/information_model/pattern/system.hpp>)
set(KX_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
# What every test links.
set(KX_TEST_LINK nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog PahoMqttCpp::paho-mqttpp3
                 GTest::gmock GTest::gtest_main)

# kx_precompile_headers(target library|program|test|fuzz): the target takes its family's precompiled
# header (kx_add_library, kx_add_program and kx_add_test call it; so do the fuzz targets and
# benchmarks).
function(kx_precompile_headers target kind)
  if(KX_PRECOMPILED_HEADERS)
    set_property(TARGET ${target} PROPERTY KX_PCH_KIND ${kind})
    set_property(GLOBAL APPEND PROPERTY KX_PCH_TARGETS ${target})
  endif()
endfunction()

# kx_add_library(name [STATIC] [NO_INSTALL] SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# A library with public headers under include/: a shared library of the system (versioned and
# installed; NO_INSTALL for test support), or with STATIC an internal library of a program
# folder, linked into its program, tests and benchmarks.
function(kx_add_library name)
  cmake_parse_arguments(ARG "STATIC;NO_INSTALL" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_STATIC)
    add_library(${name} STATIC ${ARG_SOURCES})
  else()
    add_library(${name} SHARED ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION}
                                             SOVERSION ${PROJECT_VERSION_MAJOR})
    if(NOT ARG_NO_INSTALL)
      install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    endif()
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  kx_warnings(${name})
  kx_precompile_headers(${name} library)
endfunction()

# Test binaries (and the fuzz targets' corpus runs of the normal build) are compiled with their
# own optimization level: they are half of the compile time, and -Og halves the cost of their
# units while keeping the flow analysis the warnings need; without line tables (-g0; they are
# never installed, and a failure names its file and line itself) they cost some 15 % less again.
# The libraries and programs they test keep the build type's flags; so do the benchmarks and the
# libFuzzer build. -DKX_TEST_CODE_OPTIMIZATION="-Og;-g" for stepping through a test.
set(KX_TEST_CODE_OPTIMIZATION "-Og;-g0" CACHE STRING
    "Optimization options of the test binaries' own units (empty: the build type's)")

# The test command (scripts/test) builds in two steps: first kx_built_first, every target of the
# default build except the test binaries listed here, which cost much to compile and little to
# run; then the rest at the lowest priority while the tests of the first step run (they mostly
# wait on brokers, programs and timers); the tests of these binaries (label built_last) run last.
set(KX_TESTS_BUILT_LAST
  kxinformationmodel_tests kxinformationmodel_logic_tests kxinformationmodel_event_tests
  kxinformationmodel_static_init_tests kxinformationmodeljson_tests kxinformationmodelopc_tests
  kxsamplemodel_tests kxfuzz_corpus kxfuzz_corpus_hid kxfuzz_corpus_zeroconf kxmixer_oxa_tests
  kxsysteminfo_tests kxbridgeconfigurator_tests kxltbox_tests lcdpanel_tests kxtovlogger_tests
  kxupdater_stick_tests kxlogger_tests kxautostarter_tests kxdevicemounter_tests kxselftest_tests
  kxcloudstatusmonitor_tests kxhttpframe_tests kxrestserver_tests)

# _kx_test_labels(binary out): the labels of the tests that binary runs.
function(_kx_test_labels binary out)
  set(labels)
  if(binary IN_LIST KX_TESTS_BUILT_LAST)
    set(labels built_last)
  endif()
  set(${out} ${labels} PARENT_SCOPE)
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
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kxprocessstate kxfaultmatrix kxtestsupport ${KX_TEST_LINK})
  kx_warnings(${name})
  target_compile_options(${name} PRIVATE ${KX_TEST_CODE_OPTIMIZATION})
  kx_precompile_headers(${name} test)
  _kx_test_labels(${name} labels)
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(labels)
    list(APPEND properties LABELS ${labels})
    set_property(DIRECTORY APPEND PROPERTY KX_BUILT_LAST_BINARIES ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# kx_test_properties(TESTS <names...> PROPERTIES <property value>...)
# Properties of test cases that gtest_discover_tests finds only when CTest starts: set after the
# discovery of the current folder's test binaries (call it after their kx_add_test).
function(kx_test_properties)
  if(NOT KX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "TESTS;PROPERTIES" ${ARGN})
  # Labels set here would replace the built_last label that the test command selects by.
  get_property(built_last DIRECTORY PROPERTY KX_BUILT_LAST_BINARIES)
  if(built_last AND "LABELS" IN_LIST ARG_PROPERTIES)
    message(FATAL_ERROR "kx_test_properties: no LABELS in a folder of a test binary built last "
                        "(${built_last})")
  endif()
  get_property(count DIRECTORY PROPERTY KX_TEST_PROPERTY_FILES)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(DIRECTORY PROPERTY KX_TEST_PROPERTY_FILES ${count})
  set(file ${CMAKE_CURRENT_BINARY_DIR}/test_properties_${count}.cmake)
  list(JOIN ARG_TESTS " " tests)
  list(JOIN ARG_PROPERTIES " " properties)
  file(WRITE ${file} "set_tests_properties(${tests} PROPERTIES ${properties})\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# kx_slow_tests(<names...>): test cases of the current folder that take 10 s and more (a program's
# real periods, a real deadline): labelled slow (ctest -LE slow leaves them out) and started
# first (COST), so that a run does not end waiting for one of them.
function(kx_slow_tests)
  kx_test_properties(TESTS ${ARGN} PROPERTIES LABELS slow COST 100)
endfunction()

# kx_add_device_service(family SOURCES ... [DEPS ...] [TEST_DEPS ...] [TEST_PROGRAMS ...]
#                       [TEST_DEFINITIONS ...])
# One device family's service (see libkxdeviceservice/README.md): the static library
# kxdev<family>_service from SOURCES (the mapping and the service hooks; public headers under
# include/kx/kxdev<family>/, private ones in src/) linked with DEPS, the installed program
# kxdev<family> from src/main.cpp, and with tests the binary kxdev<family>_tests from
# test/*_test.cpp, which knows the program as KX_DEVICE_PROGRAM and depends on it and on
# TEST_PROGRAMS.
function(kx_add_device_service family)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;TEST_DEPS;TEST_PROGRAMS;TEST_DEFINITIONS" ${ARGN})
  set(service kxdev${family}_service)
  set(program kxdev${family})
  kx_add_library(${service} STATIC SOURCES ${ARG_SOURCES}
                 PUBLIC_DEPS kxdeviceservice kxgateway kxinformationmodel ${ARG_DEPS})
  # GCC 12 at -O2 reports a false maybe-uninitialized inside the std::optional<Range<Value>> that
  # the range setters of the model's header templates build once they are inlined.
  target_compile_options(${service} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)

  set(tests)
  if(KX_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*_test.cpp)
  endif()
  kx_add_program(${program} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp DEPS ${service}
                 TESTS ${tests} TEST_DEPS ${service} ${ARG_TEST_DEPS}
                 PROGRAM_DEFINITION KX_DEVICE_PROGRAM)
  if(NOT tests)
    return()
  endif()
  # The mapping tests' fake devices live beside the tests.
  target_include_directories(${program}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test)
  if(ARG_TEST_DEFINITIONS)
    target_compile_definitions(${program}_tests PRIVATE ${ARG_TEST_DEFINITIONS})
  endif()
  if(ARG_TEST_PROGRAMS)
    add_dependencies(${program}_tests ${ARG_TEST_PROGRAMS})
  endif()
endfunction()

# kx_add_program(name SOURCES ... [DEPS ...] [NO_INSTALL]
#                [TESTS test-source ...] [TEST_DEPS ...] [TEST_TIMEOUT seconds]
#                [PROGRAM_DEFINITION macro])
# A program of the system: the executable, installed into bin (NO_INSTALL: a test build), and
# with TESTS its test binary <name>_tests, built after the program; PROGRAM_DEFINITION names the
# macro that gives the tests the program's path. TEST_DEPS default to DEPS.
function(kx_add_program name)
  cmake_parse_arguments(ARG "NO_INSTALL" "TEST_TIMEOUT;PROGRAM_DEFINITION"
                        "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  kx_warnings(${name})
  kx_precompile_headers(${name} program)
  if(NOT ARG_NO_INSTALL)
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  if(NOT ARG_TESTS OR NOT KX_BUILD_TESTS)
    return()
  endif()
  if(NOT ARG_TEST_DEPS)
    set(ARG_TEST_DEPS ${ARG_DEPS})
  endif()
  set(timeout)
  if(ARG_TEST_TIMEOUT)
    set(timeout TIMEOUT ${ARG_TEST_TIMEOUT})
  endif()
  kx_add_test(${name}_tests SOURCES ${ARG_TESTS} DEPS ${ARG_TEST_DEPS} ${timeout})
  add_dependencies(${name}_tests ${name})
  if(ARG_PROGRAM_DEFINITION)
    target_compile_definitions(${name}_tests PRIVATE ${ARG_PROGRAM_DEFINITION}="$<TARGET_FILE:${name}>")
  endif()
endfunction()

# The targets whose usage requirements (definitions, options) a target compiles with: those it
# links and, through their interfaces, the ones these pass on (link-only items pass on none).
function(_kx_usage_closure target out)
  get_target_property(pending ${target} LINK_LIBRARIES)
  if(NOT pending)
    set(pending)
  endif()
  set(seen)
  while(pending)
    list(POP_FRONT pending item)
    if(NOT TARGET ${item})
      continue()
    endif()
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND pending ${links})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# kx_built_first: the libraries, programs and test binaries of the default build, except the test
# binaries in KX_TESTS_BUILT_LAST (and what only they need).
function(_kx_built_first_target)
  _kx_directories(${PROJECT_SOURCE_DIR} directories)
  set(first)
  foreach(directory IN LISTS directories)
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
      if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|MODULE_LIBRARY)$"
         AND NOT excluded AND NOT target IN_LIST KX_TESTS_BUILT_LAST)
        list(APPEND first ${target})
      endif()
    endforeach()
  endforeach()
  if(KX_BUILD_TESTS AND NOT KX_BUILD_FUZZERS)
    foreach(target IN LISTS KX_TESTS_BUILT_LAST)
      if(NOT TARGET ${target})
        message(FATAL_ERROR "KX_TESTS_BUILT_LAST: no target ${target}")
      endif()
    endforeach()
  endif()
  add_custom_target(kx_built_first)
  add_dependencies(kx_built_first ${first})
endfunction()

# kx_finish_targets(): called once at the end of the top-level CMakeLists.txt. Gives each
# family of targets (same header set, same imported targets with compile definitions or options)
# one precompiled header: a small holder target kx_pch_<set>_<n> precompiles it, the family's
# targets reuse it.
function(kx_finish_targets)
  _kx_apply_unity_exclusions()
  _kx_built_first_target()
  get_property(targets GLOBAL PROPERTY KX_PCH_TARGETS)
  if(NOT targets)
    return()
  endif()
  set(holder_source ${CMAKE_BINARY_DIR}/kx_pch_holder.cpp)
  file(WRITE ${holder_source} "// Holder of a shared precompiled header.\n")
  set(families)
  foreach(target IN LISTS targets)
    get_target_property(kind ${target} KX_PCH_KIND)
    _kx_usage_closure(${target} closure)
    set(headers ${KX_PCH_STANDARD_HEADERS})
    set(packages)
    foreach(package IN LISTS KX_PCH_PACKAGES)
      if(package IN_LIST closure)
        list(APPEND headers ${KX_PCH_${package}})
        list(APPEND packages ${package})
      endif()
    endforeach()
    # A library whose headers are precompiled for others precompiles them for its own units too.
    set(self)
    if(target IN_LIST KX_PCH_PACKAGES)
      list(APPEND headers ${KX_PCH_${target}})
      set(self ${target})
    endif()
    if(kind STREQUAL "test")
      list(APPEND headers ${KX_PCH_TEST_HEADERS})
      list(REMOVE_ITEM packages ${KX_TEST_LINK})
      list(PREPEND packages ${KX_TEST_LINK})
    endif()
    # Definitions and options the linked targets bring, except those of packages whose headers
    # are not precompiled (a definition the header used would make the compiler refuse it).
    set(key)
    foreach(item IN LISTS closure)
      foreach(property INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS)
        get_target_property(values ${item} ${property})
        if(values)
          foreach(value IN LISTS values)
            if(NOT value MATCHES "BOOST_|POCO_|SQLITE_|THREADSAFE|NO_TCL")
              list(APPEND key "${property}=${value}")
            endif()
          endforeach()
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES key)
    list(SORT key)
    string(REPLACE ";" "," key_text "${kind}:${self}:${headers}:${key}")
    list(FIND families "${key_text}" index)
    if(index EQUAL -1)
      list(LENGTH families index)
      list(APPEND families "${key_text}")
      set(family_${index}_headers ${headers})
      set(family_${index}_packages ${packages})
      set(family_${index}_key ${key})
      set(family_${index}_kind ${kind})
      set(family_${index}_self ${self})
      set(family_${index}_units 0)
    endif()
    list(APPEND family_${index}_targets ${target})
    # Its translation units: the unity batches of its sources.
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(c|cc|cpp|cxx)$")
    list(LENGTH sources units)
    if(KX_UNITY_BUILD)
      math(EXPR units "(${units} + ${KX_UNITY_BATCH_SIZE} - 1) / ${KX_UNITY_BATCH_SIZE}")
    endif()
    math(EXPR family_${index}_units "${family_${index}_units} + ${units}")
  endforeach()

  # A precompiled header costs about as much as three or four units that use it save: families
  # of fewer units compile without one.
  set(count 0)
  list(LENGTH families number)
  math(EXPR last "${number} - 1")
  foreach(index RANGE ${last})
    if(family_${index}_units LESS 4)
      continue()
    endif()
    math(EXPR count "${count} + 1")
    set(kind ${family_${index}_kind})
    set(holder kx_pch_${kind}_${index})
    if(kind STREQUAL "library")
      # Compiled position-independent, as the libraries are.
      add_library(${holder} STATIC ${holder_source})
    else()
      # An executable, compiled as the programs and tests are.
      add_executable(${holder} ${holder_source})
      if(NOT kind STREQUAL "test")
        file(WRITE ${holder_source}.main.cpp "int main() { return 0; }\n")
        target_sources(${holder} PRIVATE ${holder_source}.main.cpp)
      endif()
    endif()
    set_target_properties(${holder} PROPERTIES UNITY_BUILD OFF EXCLUDE_FROM_ALL ON)
    # The project's headers in it are parsed only here: their warnings must show here.
    kx_warnings(${holder})
    if(kind STREQUAL "test" OR kind STREQUAL "fuzz")
      target_compile_options(${holder} PRIVATE ${KX_TEST_CODE_OPTIMIZATION})
    endif()
    target_link_libraries(${holder} PRIVATE ${family_${index}_packages})
    if(family_${index}_self)
      set(self ${family_${index}_self})
      target_include_directories(${holder} PRIVATE
                                 $<TARGET_PROPERTY:${self},INTERFACE_INCLUDE_DIRECTORIES>)
      target_link_libraries(${holder} PRIVATE $<TARGET_PROPERTY:${self},INTERFACE_LINK_LIBRARIES>)
    endif()
    foreach(entry IN LISTS family_${index}_key)
      string(REGEX MATCH "^INTERFACE_([A-Z_]+)=(.*)$" entry "${entry}")
      set_property(TARGET ${holder} APPEND PROPERTY ${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    endforeach()
    target_precompile_headers(${holder} PRIVATE ${family_${index}_headers})
    foreach(target IN LISTS family_${index}_targets)
      set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${holder})
    endforeach()
  endforeach()
  message(STATUS "Precompiled headers: ${count} families of ${number} (the others too small)")
endfunction()
