# Runs each fuzz target built by the clang fuzz configuration for a short while.
# New inputs go to a corpus in the build tree; fuzz/corpus/<target> holds the seeds.
file(GLOB _fuzz_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/fuzz/fuzz_*.cpp")
foreach(f IN LISTS _fuzz_sources)
  get_filename_component(_name "${f}" NAME_WE)
  set(_work "${CMAKE_BINARY_DIR}/fuzz-corpus/${_name}")
  file(MAKE_DIRECTORY "${_work}")
  set(_seeds "${PROJECT_SOURCE_DIR}/fuzz/corpus/${_name}")
  file(MAKE_DIRECTORY "${_seeds}")
  add_test(NAME ${_name}
    COMMAND "${RELAY_FUZZ_BIN_DIR}/${_name}" -max_total_time=${RELAY_FUZZ_SECONDS}
      -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 "${_work}" "${_seeds}")
  set_tests_properties(${_name} PROPERTIES LABELS fuzz TIMEOUT 300)
endforeach()
