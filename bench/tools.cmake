# Trace generator and the programs the replay and live benchmarks compare the probe with.
add_library(tracegen STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tracegen.cpp)
target_include_directories(tracegen PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(tracegen PRIVATE ${PROBE_WARNINGS})
target_link_libraries(tracegen PUBLIC PkgConfig::PCAP)

add_executable(gen_trace ${CMAKE_CURRENT_SOURCE_DIR}/gen_trace.cpp)
target_compile_options(gen_trace PRIVATE ${PROBE_WARNINGS})
target_link_libraries(gen_trace PRIVATE tracegen)

add_executable(floor_read ${CMAKE_CURRENT_SOURCE_DIR}/floor_read.cpp)
target_compile_options(floor_read PRIVATE ${PROBE_WARNINGS})
target_link_libraries(floor_read PRIVATE PkgConfig::PCAP)

# These two read only the header-only byte view and wire format of the probe.
add_executable(hashmap_read ${CMAKE_CURRENT_SOURCE_DIR}/hashmap_read.cpp)
target_compile_options(hashmap_read PRIVATE ${PROBE_WARNINGS})
target_include_directories(hashmap_read PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(hashmap_read PRIVATE PkgConfig::PCAP)

add_executable(report_sink ${CMAKE_CURRENT_SOURCE_DIR}/report_sink.cpp)
target_compile_options(report_sink PRIVATE ${PROBE_WARNINGS})
target_include_directories(report_sink PRIVATE ${PROJECT_SOURCE_DIR}/src)

# Simulated probes for the collector's benchmarks.
add_executable(probe_loadgen ${CMAKE_CURRENT_SOURCE_DIR}/loadgen.cpp)
target_compile_options(probe_loadgen PRIVATE ${PROBE_WARNINGS})
target_include_directories(probe_loadgen PRIVATE ${PROJECT_SOURCE_DIR}/src)
