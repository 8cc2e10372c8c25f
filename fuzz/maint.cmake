# libFuzzer target for what the maintenance entry points read from the host themselves: the
# collected attributes of a synchronisation (checked, then compared with a schema) and the
# retention text of a trim. The checks are compiled with coverage into the target; the rest of
# the library comes from the history store's fuzz library (history.cmake, included first).
add_executable(fuzz_maint_sync ${CMAKE_CURRENT_SOURCE_DIR}/maint_sync_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/control/maintenance_checks.cpp)
target_link_libraries(fuzz_maint_sync PRIVATE zwx_hist_fuzzlib)
target_compile_options(fuzz_maint_sync PRIVATE ${_fuzz_flags})
target_link_options(fuzz_maint_sync PRIVATE ${_fuzz_flags})
