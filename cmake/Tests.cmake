find_package(GTest REQUIRED)
include(GoogleTest)

# orvan_test_program(NAME dir...): one gtest program from every .cpp of the given test
# folders, started through the sandbox main so that it runs in its own network namespace.
function(orvan_test_program name)
  set(sources "")
  foreach(dir IN LISTS ARGN)
    file(GLOB units CONFIGURE_DEPENDS "${dir}/*.cpp")
    list(APPEND sources ${units})
  endforeach()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE KelTestMain KelTest GTest::gtest GTest::gmock)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "MODVANE_PATH=${ORVAN_MODVANE_DIR}")
endfunction()
