add_library(tallywise_http http.cpp crosssite.cpp)
target_link_libraries(tallywise_http PUBLIC tallywise_server tallywise_http_data
                      tallywise_htmltemplate tallywise_web tallywise_panic Boost::json)

tallywise_test(http_crosssite_test SOURCES crosssite_test.cpp LIBS tallywise_http)
