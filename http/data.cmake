# TemplateData and its template bindings.
add_library(tallywise_http_data data.cpp)
target_link_libraries(tallywise_http_data PUBLIC tallywise_htmltemplate)

# Renders the page templates of web/ (read from disk) and compares them with web/testdata/.
tallywise_test(http_data_test SOURCES data_test.cpp LIBS tallywise_http_data)
target_compile_definitions(http_data_test PRIVATE
                           TALLYWISE_SOURCE_DIR_FALLBACK="${CMAKE_SOURCE_DIR}")

# The integrity hashes in web/head.html must be those of the published scripts.
find_program(TALLYWISE_BASH bash)
if(TALLYWISE_BASH AND EXISTS ${CMAKE_SOURCE_DIR}/web/node_modules/jquery-form)
  add_test(NAME web_sri COMMAND ${TALLYWISE_BASH} ${CMAKE_SOURCE_DIR}/web/sri.sh)
endif()
