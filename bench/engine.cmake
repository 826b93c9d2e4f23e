# Engine replay throughput on one queue: a generated one-million-packet capture
# (bulk TCP, UDP, ICMP echo, FTP control) against full tables, packet log on
# and off, and an empty configuration for reference.
add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp
               ${PROJECT_SOURCE_DIR}/tests/kernel/support/zel_test_frames.cpp)
target_include_directories(engine_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/kernel/support)
target_compile_definitions(engine_bench PRIVATE ZEL_TEST_MODULE_PATH="")
target_link_libraries(engine_bench PRIVATE zel_engine benchmark::benchmark benchmark::benchmark_main)
