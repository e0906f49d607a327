# libOrvan.so.0: every source unit of the subsystem folders. A unit is a .cpp in its
# subsystem folder with its public header under Orvan/; adding one needs no edit here.
set(ORVAN_SUBSYSTEMS values packet netns pam dgram tcp dtls vrf arp kernelinfo routing)
set(ORVAN_SOURCES "")
foreach(dir IN LISTS ORVAN_SUBSYSTEMS)
  file(GLOB units CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
  list(APPEND ORVAN_SOURCES ${units})
endforeach()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LIBNL REQUIRED IMPORTED_TARGET libnl-3.0 libnl-genl-3.0)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)

add_library(Orvan SHARED ${ORVAN_SOURCES})
add_library(Orvan::Orvan ALIAS Orvan)
set_target_properties(Orvan PROPERTIES
  OUTPUT_NAME Orvan
  VERSION ${PROJECT_VERSION}
  SOVERSION 0
  CXX_VISIBILITY_PRESET default)
target_compile_features(Orvan PUBLIC cxx_std_20)
target_include_directories(Orvan PUBLIC
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# Calls inside the library bind to the library's own functions instead of going through the
# PLT: nothing interposes them, and the packet paths make many small calls.
target_compile_options(Orvan PRIVATE -fno-semantic-interposition)
# Thread-local data through TLS descriptors, as in libOrvanPlatform (platform/CMakeLists.txt).
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-mtls-dialect=gnu2 ORVAN_TLS_DESCRIPTORS)
if(ORVAN_TLS_DESCRIPTORS)
  target_compile_options(Orvan PRIVATE -mtls-dialect=gnu2)
endif()
target_link_libraries(Orvan
  PUBLIC OrvanPlatform
  PRIVATE Threads::Threads OpenSSL::Crypto OpenSSL::SSL PkgConfig::PCRE2 PkgConfig::LIBNL
          PkgConfig::LIBDEFLATE)
