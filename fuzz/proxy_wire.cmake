# Proxy wire: the export server stubs' reply decoders and the address-list parser. The
# proxy sources under test are compiled into each target; the rest of the library (storage,
# settings, trace) and the host framework come from their sanitized copies (CMakeLists.txt).
set(_proxy_wire_codec ${CMAKE_SOURCE_DIR}/proxy/zwx_export_server.cpp
  ${CMAKE_SOURCE_DIR}/proxy/zwx_ndr.cpp)

foreach(_n 1 2 3)
  if(_n EQUAL 1)
    set(_t fuzz_proxy_create_reply)
  elseif(_n EQUAL 2)
    set(_t fuzz_proxy_status_reply)
  else()
    set(_t fuzz_proxy_serverinfo_reply)
  endif()
  add_executable(${_t} ${CMAKE_CURRENT_SOURCE_DIR}/proxy_replies_fuzz.cpp ${_proxy_wire_codec})
  target_compile_definitions(${_t} PRIVATE PROXY_FUZZ_REPLY=${_n})
  list(APPEND _proxy_wire_fuzz ${_t})
endforeach()

add_executable(fuzz_proxy_address_list ${CMAKE_CURRENT_SOURCE_DIR}/proxy_address_list_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/proxy/rq_rpc_address_list.cpp)
list(APPEND _proxy_wire_fuzz fuzz_proxy_address_list)

foreach(t ${_proxy_wire_fuzz})
  target_link_libraries(${t} PRIVATE zwx_fuzz_core)
  target_compile_options(${t} PRIVATE ${_fuzz_flags})
  target_link_options(${t} PRIVATE ${_fuzz_flags})
endforeach()
