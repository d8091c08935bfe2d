# The web page's load-time program drives chromium with the tests' browser helper.
if(TARGET test_support)
  add_executable(web_pageload ${CMAKE_CURRENT_SOURCE_DIR}/web_pageload.cpp)
  target_link_libraries(web_pageload PRIVATE test_support probe_warnings)
endif()
