# The recording file read by the replay backend.
telemetry_fuzz_target(fuzz_recording recording.cpp LIBS zebdrv_recording ZLIB::ZLIB)
