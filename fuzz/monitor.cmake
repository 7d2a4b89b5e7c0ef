# The monitor's decoder of MQTT command payloads.
telemetry_fuzz_target(fuzz_monitor_command monitor_command.cpp LIBS telquin_monitor)
