# The page's files go into the collector at build time; the chart library
# stays in its Debian package and is read from there when the collector starts.
file(GLOB PC_WEB_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.html ${CMAKE_CURRENT_LIST_DIR}/*.css
     ${CMAKE_CURRENT_LIST_DIR}/*.js)
find_file(PC_CHARTJS chart.min.js PATHS /usr/share/javascript/chart.js NO_DEFAULT_PATH)
if(NOT PC_CHARTJS)
  message(WARNING "chart.min.js not found (Debian package libjs-chart.js): the page will have no charts")
  set(PC_CHARTJS /usr/share/javascript/chart.js/chart.min.js)
endif()
set(PC_WEB_CPP ${CMAKE_CURRENT_BINARY_DIR}/pc_web_files.cpp)
add_custom_command(
  OUTPUT ${PC_WEB_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${PC_WEB_CPP} -DWEB_DIR=${CMAKE_CURRENT_LIST_DIR} -DCHARTJS=${PC_CHARTJS}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  DEPENDS ${PC_WEB_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  COMMENT "Embedding the web page")
target_sources(probecollect_core PRIVATE ${PC_WEB_CPP})
pkg_check_modules(NLOHMANN_JSON REQUIRED IMPORTED_TARGET nlohmann_json)
target_link_libraries(probecollect_core PUBLIC PkgConfig::NLOHMANN_JSON)
