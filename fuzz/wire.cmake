# The wire format between telquin-station and the remote driver: packets
# batches, info, calls and answers, with an independent reading as oracle.
telemetry_fuzz_target(fuzz_wire wire.cpp LIBS zebdrv_wire)
