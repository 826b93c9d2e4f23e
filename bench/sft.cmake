# SFT analyser: an upload's segments read as lone segments and through the
# connection's framing, side by side.
if(TARGET zel_engine AND TARGET zel_module)
  add_executable(sft_bench ${CMAKE_CURRENT_LIST_DIR}/sft_bench.cpp)
  target_link_libraries(sft_bench PRIVATE zel_engine zel_test_frames benchmark::benchmark
                        benchmark::benchmark_main)
endif()
