# The simulated network's description file and the remote parameter values
# written to its devices.
telemetry_fuzz_target(fuzz_simnet_description simnet_description.cpp LIBS zebsim_network)
