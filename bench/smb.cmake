# SMB2 analyser: pipeline cost per packet of a bulk upload with content
# tracking on and off, and with 10 or 1000 files tracked.
if(TARGET zel_engine AND TARGET zel_module)
  add_executable(smb_bench ${CMAKE_CURRENT_LIST_DIR}/smb_bench.cpp)
  target_link_libraries(smb_bench PRIVATE zel_engine zel_test_frames benchmark::benchmark
                        benchmark::benchmark_main)
endif()
