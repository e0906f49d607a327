# Every fuzz target is also built with a plain main that runs it over its seed corpus and
# over the inputs that once failed, as the test fuzz_replay_<target>. So every build, with
# or without a fuzzer, keeps replaying the old findings.
include(${CMAKE_CURRENT_LIST_DIR}/FuzzTargets.cmake)
orvan_fuzz_targets(fuzz_sources)
foreach(src IN LISTS fuzz_sources)
  get_filename_component(target "${src}" NAME_WE)
  add_executable(fuzz_replay_${target} "${src}" "${CMAKE_SOURCE_DIR}/fuzz/ReplayMain.cpp")
  target_link_libraries(fuzz_replay_${target} PRIVATE Orvan OrvanPlatform KelTest)
  add_test(NAME fuzz_replay_${target}
    COMMAND fuzz_replay_${target}
            "${CMAKE_SOURCE_DIR}/fuzz/corpus/${target}" "${CMAKE_SOURCE_DIR}/fuzz/regressions/${target}")
endforeach()
