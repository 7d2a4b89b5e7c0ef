# Remote answers and logger-module payloads: the provider's commands.
# RemoteRead calls the imported ZebDrv.dll: a stand-in of that soname, loaded
# by the target before the provider looks for the driver, answers it.
add_library(fuzz_remote_driver SHARED remote_driver.cpp)
set_target_properties(fuzz_remote_driver PROPERTIES PREFIX "" NO_SONAME ON)
target_link_options(fuzz_remote_driver PRIVATE "LINKER:-soname,ZebDrv.dll")
telemetry_fuzz_target(fuzz_remote_read remote_read.cpp LIBS Telquin)
add_dependencies(fuzz_remote_read fuzz_remote_driver ZebDrv)
telemetry_fuzz_target(fuzz_decode_qdl decode_qdl.cpp LIBS Telquin)
# The provider under test copies the simulated driver at creation.
add_dependencies(fuzz_decode_qdl ZebDrv)
