# orvan_fuzz_targets(<var>): the libFuzzer targets of fuzz/, one per .cpp that defines
# LLVMFuzzerTestOneInput (the replay main only calls it), as a list of source paths.
# Adding a target needs no edit here.
function(orvan_fuzz_targets out)
  file(GLOB candidates CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/fuzz/*.cpp")
  list(FILTER candidates EXCLUDE REGEX "/ReplayMain\\.cpp$")
  set(targets "")
  foreach(src IN LISTS candidates)
    file(STRINGS "${src}" entry REGEX "LLVMFuzzerTestOneInput")
    if(entry)
      list(APPEND targets "${src}")
    endif()
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
