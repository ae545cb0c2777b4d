# Access-log line and static-tree lookup: the two pieces of the format library on every request.
add_executable(logline_bench ${CMAKE_CURRENT_LIST_DIR}/logline_bench.cpp)
target_link_libraries(logline_bench PRIVATE tallywise_server_format fmt::fmt benchmark::benchmark)
