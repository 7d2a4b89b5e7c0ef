# Received packets: the driver callback and TriggerEvent, with a sink connected.
# The provider's driver copy is a stand-in that checks every packet sent.
add_library(fuzz_packets_driver SHARED packets_driver.cpp)
set_target_properties(fuzz_packets_driver PROPERTIES PREFIX "" SUFFIX ".dll")
telemetry_fuzz_target(fuzz_packets packets.cpp LIBS Telquin)
add_dependencies(fuzz_packets fuzz_packets_driver)
