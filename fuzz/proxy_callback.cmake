# The callback server stub's request record (ZWX_PostStatus) against arbitrary stub data.
add_executable(fuzz_proxy_callback ${CMAKE_CURRENT_SOURCE_DIR}/proxy_callback_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/proxy/zwx_export_callback_record.cpp
  ${CMAKE_SOURCE_DIR}/proxy/zwx_ndr.cpp)
target_include_directories(fuzz_proxy_callback PRIVATE ${CMAKE_SOURCE_DIR}
  ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(fuzz_proxy_callback PRIVATE hostfw_fuzz)
target_compile_options(fuzz_proxy_callback PRIVATE ${_fuzz_flags})
target_link_options(fuzz_proxy_callback PRIVATE ${_fuzz_flags})
