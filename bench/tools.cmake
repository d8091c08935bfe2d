# Trace generator and the programs the replay and live benchmarks compare the probe with.
add_library(tracegen STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tracegen.cpp)
target_include_directories(tracegen PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tracegen PRIVATE probe_warnings)
target_link_libraries(tracegen PUBLIC PkgConfig::PCAP)

add_executable(gen_trace ${CMAKE_CURRENT_SOURCE_DIR}/gen_trace.cpp)
target_link_libraries(gen_trace PRIVATE tracegen probe_warnings)

add_executable(floor_read ${CMAKE_CURRENT_SOURCE_DIR}/floor_read.cpp)
target_link_libraries(floor_read PRIVATE PkgConfig::PCAP probe_warnings)

# These two read only the header-only byte view and wire format of the probe.
add_executable(hashmap_read ${CMAKE_CURRENT_SOURCE_DIR}/hashmap_read.cpp)
target_link_libraries(hashmap_read PRIVATE probe_wire PkgConfig::PCAP probe_warnings)

add_executable(report_sink ${CMAKE_CURRENT_SOURCE_DIR}/report_sink.cpp)
target_link_libraries(report_sink PRIVATE probe_wire probe_warnings)

# Simulated probes for the collector's benchmarks.
add_executable(probe_loadgen ${CMAKE_CURRENT_SOURCE_DIR}/loadgen.cpp)
target_link_libraries(probe_loadgen PRIVATE probe_wire probereport probe_warnings)

# From the report that completes an alert rule to the alert at Alertmanager.
find_package(Threads REQUIRED)
pkg_check_modules(BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(alert_latency ${CMAKE_CURRENT_SOURCE_DIR}/alert_latency.cpp)
target_link_libraries(alert_latency PRIVATE probe_wire PkgConfig::BENCH_HTTPLIB Threads::Threads probe_warnings)

# The collector's batches as files, for the engine's own insert rate.
add_executable(batch_dump ${CMAKE_CURRENT_SOURCE_DIR}/batch_dump.cpp)
target_link_libraries(batch_dump PRIVATE probecollect_core probe_wire probe_warnings)

# The spill thread's rate into a spool, alone.
add_executable(spill_rate ${CMAKE_CURRENT_SOURCE_DIR}/spill_rate.cpp)
target_link_libraries(spill_rate PRIVATE probecollect_core probe_wire probe_warnings)
