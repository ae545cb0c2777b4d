# The routing half of the framework: router, URL codecs, form and cookie decoding, redirect
# locations. Pure code, no I/O.
add_library(tallywise_server_routing
  ${CMAKE_CURRENT_SOURCE_DIR}/router.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/urlcodec.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/form.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/cookie.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/location.cpp)
target_include_directories(tallywise_server_routing PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tallywise_server_routing PUBLIC tallywise_domain PRIVATE fmt::fmt)

foreach(t router urlcodec form cookie location)
  tallywise_test(server_${t}_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${t}_test.cpp
                 LIBS tallywise_server_routing)
endforeach()
