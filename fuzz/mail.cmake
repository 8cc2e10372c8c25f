# The mail area's fuzz target: the socket client's reply reader fed arbitrary server bytes over
# a socket pair. It needs the library's sources and the network layer, compiled here with the
# fuzzer's instrumentation and the test seams.
add_executable(fuzz_mail_reply mail_reply_fuzz.cpp ${ZWX_CORE_SRC} ${HOSTFW_SRC})
target_include_directories(fuzz_mail_reply PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}
  ${CMAKE_SOURCE_DIR}/hostfw)
target_compile_definitions(fuzz_mail_reply PRIVATE ZWX_TEST_SEAMS=1)
target_compile_options(fuzz_mail_reply PRIVATE ${_fuzz_flags})
target_link_options(fuzz_mail_reply PRIVATE ${_fuzz_flags})
target_link_libraries(fuzz_mail_reply PRIVATE Threads::Threads)
