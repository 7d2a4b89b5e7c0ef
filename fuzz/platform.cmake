# The platform layer's decoders of outside bytes, and late-bound calls on the
# server, which decode a client's argument lists.
telemetry_fuzz_target(fuzz_profile profile.cpp)
telemetry_fuzz_target(fuzz_variant variant.cpp)
telemetry_fuzz_target(fuzz_numtext numtext.cpp)
telemetry_fuzz_target(fuzz_dispatch dispatch.cpp LIBS Telquin)
