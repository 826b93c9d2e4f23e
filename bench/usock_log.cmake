# Log intake and retention of zel_usock against a private MariaDB server.
# Run with bench/usock_log.sh BUILD_DIR (starts and stops its own server).
add_executable(usock_log_bench ${CMAKE_CURRENT_LIST_DIR}/usock_log_bench.cpp)
target_link_libraries(usock_log_bench PRIVATE usock_test_db benchmark::benchmark)
