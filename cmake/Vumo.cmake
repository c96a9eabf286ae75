# Shared build helpers: dependencies, addons, tests.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

find_program(NODE_EXECUTABLE node REQUIRED)
find_path(NODE_API_INCLUDE_DIR node_api.h
  PATHS /usr/include/node /usr/local/include/node
  NO_DEFAULT_PATH REQUIRED)
set(NODE_ADDON_API_DIR ${PROJECT_SOURCE_DIR}/node_modules/node-addon-api)
if(NOT EXISTS ${NODE_ADDON_API_DIR}/napi.h)
  message(FATAL_ERROR "node-addon-api is missing: run scripts/setup")
endif()

# add_napi_addon(<name> SOURCES ... [LIBS ...] [OUTPUT_DIR dir])
# Builds <name>.node. Node-API symbols are resolved from the host process at load time;
# the platform library is found beside the addon through an $ORIGIN-relative RUNPATH alone, in
# the build tree as where it ships: an addon never reaches back into the folder it was built in.
function(add_napi_addon name)
  cmake_parse_arguments(A "" "OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
  if(NOT A_OUTPUT_DIR)
    set(A_OUTPUT_DIR ${VUMO_ADDON_DIR})
  endif()
  add_library(${name} MODULE ${A_SOURCES})
  file(RELATIVE_PATH rel_platform ${A_OUTPUT_DIR} ${VUMO_ADDON_DIR})
  if(rel_platform STREQUAL "")
    set(rpath "$ORIGIN")
  else()
    set(rpath "$ORIGIN/${rel_platform}")
  endif()
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".node"
    LIBRARY_OUTPUT_DIRECTORY ${A_OUTPUT_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${rpath}")
  target_link_libraries(${name} PRIVATE vumo_napi ${A_LIBS})
endfunction()

# vumo_gtest(<name> SOURCES ... [LIBS ...]): a GoogleTest executable whose cases ctest runs one by one.
function(vumo_gtest name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # Discovery splits list values, so each variable goes through a property of its own.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VUMO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "VUMO_DIST_DIR=set:${VUMO_DIST_DIR}")
endfunction()

# vumo_node_test(<name> <file.test.mjs>): the JavaScript contract of an addon, run with node --test
# against the built .node files.
function(vumo_node_test name file)
  get_filename_component(abs ${file} ABSOLUTE)
  add_test(NAME ${name} COMMAND ${NODE_EXECUTABLE} --expose-gc --test ${abs})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
    "VUMO_ADDON_DIR=${VUMO_ADDON_DIR};VUMO_TESTKIT_DIR=${VUMO_TESTKIT_DIR};VUMO_BIN_DIR=${VUMO_BIN_DIR};VUMO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
