# probeview_core: everything of the viewer that works without a terminal;
# probeview: the program, with the ncurses screen.
set(PROBEVIEW_CORE_SOURCES ${PROBEVIEW_SOURCES})
list(REMOVE_ITEM PROBEVIEW_CORE_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pv_screen.cpp)

find_package(Threads REQUIRED)
pkg_check_modules(NCURSESW REQUIRED IMPORTED_TARGET ncursesw)

add_library(probeview_core STATIC ${PROBEVIEW_CORE_SOURCES})
# What it shares with the collector comes from probereport.
target_include_directories(probeview_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(probeview_core PRIVATE ${PROBE_WARNINGS})
target_link_libraries(probeview_core PUBLIC probereport Threads::Threads)

add_executable(probeview main.cpp pv_screen.cpp)
target_compile_options(probeview PRIVATE ${PROBE_WARNINGS})
target_link_libraries(probeview PRIVATE probeview_core PkgConfig::NCURSESW)
install(TARGETS probeview RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/probeview.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 OPTIONAL)
