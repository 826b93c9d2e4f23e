# The file judge with a deny list of 0, 1 and 100 000 hashes, engine build.
add_executable(hash_list_bench ${CMAKE_CURRENT_LIST_DIR}/hash_list_bench.cpp)
target_link_libraries(hash_list_bench PRIVATE zel_common_kernel benchmark::benchmark benchmark::benchmark_main)
