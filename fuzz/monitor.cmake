# The monitor's decoder of MQTT command payloads, its sources built into the
# target so that the code under test is instrumented too.
telemetry_fuzz_target(fuzz_monitor_command monitor_command.cpp)
target_sources(fuzz_monitor_command PRIVATE
  ${CMAKE_SOURCE_DIR}/library/tools/monitor/command.cpp
  ${CMAKE_SOURCE_DIR}/library/tools/monitor/format_json.cpp
  ${CMAKE_SOURCE_DIR}/library/tools/monitor/record.cpp)
