# The monitor's decoder of MQTT command payloads, its sources built into the
# target so that the code under test is instrumented too.
telemetry_fuzz_target(fuzz_monitor_command monitor_command.cpp)
target_sources(fuzz_monitor_command PRIVATE
  ${CMAKE_SOURCE_DIR}/tools/monitor/command.cpp
  ${CMAKE_SOURCE_DIR}/tools/monitor/format_json.cpp
  ${CMAKE_SOURCE_DIR}/tools/monitor/losses.cpp
  ${CMAKE_SOURCE_DIR}/tools/monitor/meaning.cpp
  ${CMAKE_SOURCE_DIR}/tools/monitor/formats.cpp
  ${CMAKE_SOURCE_DIR}/tools/monitor/format_csv.cpp
  ${CMAKE_SOURCE_DIR}/tools/monitor/format_influx.cpp
  ${CMAKE_SOURCE_DIR}/packet/record.cpp
  ${CMAKE_SOURCE_DIR}/packet/layout.cpp)

# The monitor's decoder of packet value bytes, read back through its JSON line.
telemetry_fuzz_target(fuzz_monitor_value monitor_value.cpp)
target_sources(fuzz_monitor_value PRIVATE
  ${CMAKE_SOURCE_DIR}/tools/monitor/format_json.cpp
  ${CMAKE_SOURCE_DIR}/tools/monitor/losses.cpp
  ${CMAKE_SOURCE_DIR}/tools/monitor/meaning.cpp
  ${CMAKE_SOURCE_DIR}/tools/monitor/formats.cpp
  ${CMAKE_SOURCE_DIR}/tools/monitor/format_csv.cpp
  ${CMAKE_SOURCE_DIR}/tools/monitor/format_influx.cpp
  ${CMAKE_SOURCE_DIR}/packet/record.cpp
  ${CMAKE_SOURCE_DIR}/packet/layout.cpp)
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(fuzz_monitor_value PRIVATE nlohmann_json::nlohmann_json)
# The catalogue and the alarms the meanings come with, uninstrumented.
target_link_libraries(fuzz_monitor_command PRIVATE telquin_packet)
target_link_libraries(fuzz_monitor_value PRIVATE telquin_packet)
