# The budget listing's two statements through the pool, 20 threads (run by persistence_bench.sh
# side by side with pgbench on the same server).
add_executable(persistence_bench ${CMAKE_CURRENT_LIST_DIR}/persistence_bench.cpp)
target_link_libraries(persistence_bench PRIVATE tallywise_storage tallywise_ulid
                      benchmark::benchmark)
