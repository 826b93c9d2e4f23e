# FTP analyser: pipeline cost per packet of an FTP session with few and many
# announced data connections tracked.
if(TARGET zel_engine AND TARGET zel_module)
  add_executable(ftp_bench ${CMAKE_CURRENT_LIST_DIR}/ftp_bench.cpp)
  # zel_test_frames (tests/kernel/support) builds the packets.
  target_link_libraries(ftp_bench PRIVATE zel_engine zel_test_frames benchmark::benchmark
                        benchmark::benchmark_main)
endif()
