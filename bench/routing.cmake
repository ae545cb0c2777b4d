# Router lookups over the application's route table, and form decoding.
add_executable(router_bench ${CMAKE_CURRENT_SOURCE_DIR}/router_bench.cpp)
target_link_libraries(router_bench PRIVATE tallywise_server_request benchmark::benchmark)
