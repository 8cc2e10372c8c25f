# libFuzzer target for what the maintenance entry points read from the host themselves: the
# collected attributes of a synchronisation (checked, then compared with a schema) and the
# retention text of a trim. The library code it reaches is compiled with coverage into a
# static library of its own (no test seams).
set(_maint_fuzz_src ${CMAKE_SOURCE_DIR}/control/maintenance_checks.cpp)
foreach(dir foundation history hostfw)
  file(GLOB _s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER _s EXCLUDE REGEX "_test\\.cpp$")
  list(APPEND _maint_fuzz_src ${_s})
endforeach()
add_library(zwx_maint_fuzzlib STATIC ${_maint_fuzz_src})
target_include_directories(zwx_maint_fuzzlib PUBLIC
  ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/hostfw)
target_compile_options(zwx_maint_fuzzlib PRIVATE
  -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
  -fno-sanitize-recover=undefined)
target_link_libraries(zwx_maint_fuzzlib PUBLIC Threads::Threads ${CMAKE_DL_LIBS})

add_executable(fuzz_maint_sync ${CMAKE_CURRENT_SOURCE_DIR}/maint_sync_fuzz.cpp)
target_link_libraries(fuzz_maint_sync PRIVATE zwx_maint_fuzzlib)
target_compile_options(fuzz_maint_sync PRIVATE ${_fuzz_flags} -fno-sanitize-recover=undefined)
target_link_options(fuzz_maint_sync PRIVATE ${_fuzz_flags})
