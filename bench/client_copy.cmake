# Copy throughput of a transfer task (4 MiB chunks through libsmbclient)
# against smbclient put/get on the same share, side by side in one run; a real
# smbd in a private network namespace. Run bench/client_copy.sh (needs root).
if(TARGET hadlex_engine AND TARGET zel_conf)
  add_executable(client_copy_bench ${CMAKE_CURRENT_LIST_DIR}/client_copy_bench.cpp)
  target_include_directories(client_copy_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/client/engine/tasks_smb
                             ${PROJECT_SOURCE_DIR}/tests/client/engine/tasks)
  target_link_libraries(client_copy_bench PRIVATE hadlex_engine zel_conf benchmark::benchmark GTest::gtest)
endif()
