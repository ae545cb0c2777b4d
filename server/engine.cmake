# The engine half of the framework: sessions, context, response writer, dispatch, run mode,
# access log, recovery and the static file handler.
set(engine_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(tallywise_server
  ${engine_dir}/accesslog.cpp
  ${engine_dir}/connections.cpp
  ${engine_dir}/context.cpp
  ${engine_dir}/engine.cpp
  ${engine_dir}/fileserver.cpp
  ${engine_dir}/mode.cpp
  ${engine_dir}/recovery.cpp
  ${engine_dir}/response.cpp
  ${engine_dir}/session.cpp
  ${engine_dir}/stop.cpp)
target_include_directories(tallywise_server PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tallywise_server PUBLIC tallywise_server_format tallywise_server_routing
                      tallywise_htmltemplate tallywise_panic tallywise_domain Boost::headers
                      Boost::json fmt::fmt Threads::Threads)

tallywise_test(server_response_test SOURCES ${engine_dir}/response_test.cpp
               LIBS tallywise_server)
tallywise_test(server_engine_test SOURCES ${engine_dir}/engine_test.cpp LIBS tallywise_server)
tallywise_test(server_stop_test SOURCES ${engine_dir}/stop_test.cpp LIBS tallywise_server)
tallywise_test(server_connections_test SOURCES ${engine_dir}/connections_test.cpp
               LIBS tallywise_server)

# The test program of the black-box tests in tests/server: a few routes that exercise the
# framework, served on the address given as its first argument.
add_executable(tallywise-server-test ${engine_dir}/testing/main.cpp)
target_link_libraries(tallywise-server-test PRIVATE tallywise_server)
