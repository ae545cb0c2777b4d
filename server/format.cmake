# The text-making half of the framework: access-log line, request dump and recovery reports,
# byte ranges, content types, and the in-memory file tree. Pure code, no I/O.
set(format_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(tallywise_server_format
  ${format_dir}/logline.cpp
  ${format_dir}/dump.cpp
  ${format_dir}/ranges.cpp
  ${format_dir}/mime.cpp
  ${format_dir}/memfs.cpp)
target_include_directories(tallywise_server_format PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tallywise_server_format PUBLIC tallywise_server_routing tallywise_domain)

foreach(t logline dump ranges mime memfs)
  tallywise_test(server_${t}_test SOURCES ${format_dir}/${t}_test.cpp
                 LIBS tallywise_server_format)
endforeach()
