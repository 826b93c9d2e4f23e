# Verification latency of the command server: upload checks (type 16, real
# MXF head against a pass rule) on one connection and on three at once, with
# heartbeats on the same server as the reference, side by side in one run.
if(TARGET zel_usock_lib)
  add_executable(usock_verify_bench ${CMAKE_CURRENT_LIST_DIR}/usock_verify_bench.cpp)
  target_compile_definitions(usock_verify_bench PRIVATE ZEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(usock_verify_bench PRIVATE zel_usock_lib benchmark::benchmark)
endif()
