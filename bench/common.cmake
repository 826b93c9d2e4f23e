# Rule checks and content signatures of the matching library, engine build.
add_executable(common_bench ${CMAKE_CURRENT_LIST_DIR}/common_bench.cpp)
target_link_libraries(common_bench PRIVATE zel_common_kernel benchmark::benchmark benchmark::benchmark_main)
