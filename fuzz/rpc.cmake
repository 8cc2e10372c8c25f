# Fuzz targets of the RPC runtime (included by fuzz/CMakeLists.txt).
add_executable(fuzz_rpc_reply_store ${CMAKE_CURRENT_SOURCE_DIR}/rpc_reply_store_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/hostfw/ncs_reply_store.cpp)
target_include_directories(fuzz_rpc_reply_store PRIVATE ${CMAKE_SOURCE_DIR}/hostfw)
target_compile_options(fuzz_rpc_reply_store PRIVATE ${_fuzz_flags})
target_link_options(fuzz_rpc_reply_store PRIVATE ${_fuzz_flags})
