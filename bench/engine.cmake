# Engine replay throughput on one queue: a generated one-million-packet capture
# (bulk TCP, UDP, ICMP echo, FTP control) against full tables, packet log on
# and off, and an empty configuration for reference.
add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp
               ${PROJECT_SOURCE_DIR}/tests/kernel/support/zel_test_frames.cpp)
target_include_directories(engine_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/kernel/support)
target_compile_definitions(engine_bench PRIVATE ZEL_TEST_MODULE_PATH="")
target_link_libraries(engine_bench PRIVATE zel_engine benchmark::benchmark benchmark::benchmark_main)

# Live figures (scripts, run by hand as root): bench/engine_live.sh compares
# iperf3 through the gateway namespace with the engine attached, with this
# accept-everything listener on the same queues, and with plain forwarding.
add_executable(engine_nfq_accept ${CMAKE_CURRENT_LIST_DIR}/engine_nfq_accept.cpp)
target_link_libraries(engine_nfq_accept PRIVATE zel_engine)
