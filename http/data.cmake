# TemplateData and its template bindings.
add_library(tallywise_http_data data.cpp)
target_link_libraries(tallywise_http_data PUBLIC tallywise_htmltemplate)
