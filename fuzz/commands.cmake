# Remote answers and logger-module payloads: the provider's commands.
telemetry_fuzz_target(fuzz_remote_read remote_read.cpp LIBS Telquin)
telemetry_fuzz_target(fuzz_decode_qdl decode_qdl.cpp LIBS Telquin)
# The provider under test copies the simulated driver at creation.
add_dependencies(fuzz_decode_qdl ZebDrv)
