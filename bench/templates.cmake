# Page rendering: the dashboard for 0, 10 and 1,000 budgets, beside a plain copy of the page.
if(TARGET tallywise_http_data)
  add_executable(templates_bench ${CMAKE_CURRENT_SOURCE_DIR}/templates_bench.cpp)
  target_link_libraries(templates_bench PRIVATE tallywise_http_data benchmark::benchmark)
endif()
