# libFuzzer targets for the history store's readers of outside input: the metafile parser,
# the progress record codec and store, the attribute file reader, the parameter string
# parser, the row reader over arbitrary file bytes, and a repair over them (every byte kept
# once). The library code they reach is compiled with coverage into one static library of
# its own (no test seams), so the shared libraries of the normal build are not needed.
set(_hist_fuzz_src)
foreach(dir foundation history hostfw)
  file(GLOB _s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER _s EXCLUDE REGEX "_test\\.cpp$")
  list(APPEND _hist_fuzz_src ${_s})
endforeach()
add_library(zwx_hist_fuzzlib STATIC ${_hist_fuzz_src})
target_include_directories(zwx_hist_fuzzlib PUBLIC
  ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/hostfw)
target_compile_options(zwx_hist_fuzzlib PRIVATE ${_fuzz_lib_flags})
target_link_libraries(zwx_hist_fuzzlib PUBLIC Threads::Threads ${CMAKE_DL_LIBS})

foreach(t history_metafile history_progress history_attr history_parms history_rows
          history_repair)
  add_executable(fuzz_${t} ${CMAKE_CURRENT_SOURCE_DIR}/${t}_fuzz.cpp)
  target_link_libraries(fuzz_${t} PRIVATE zwx_hist_fuzzlib)
  target_compile_options(fuzz_${t} PRIVATE ${_fuzz_flags})
  target_link_options(fuzz_${t} PRIVATE ${_fuzz_flags})
endforeach()
