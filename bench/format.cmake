# Access-log line and static-tree lookup: two lookups made on every request.
add_executable(logline_bench ${CMAKE_CURRENT_LIST_DIR}/logline_bench.cpp)
target_link_libraries(logline_bench PRIVATE tallywise_server_log tallywise_server_files fmt::fmt
                      benchmark::benchmark)
