# A whole request through the engine, without network: a small static file and a 404.
add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp)
target_link_libraries(engine_bench PRIVATE tallywise_server benchmark::benchmark)
