# The tag catalogue's reader, with its own text read back as oracle.
telemetry_fuzz_target(fuzz_catalogue catalogue.cpp LIBS telquin_packet)
