#pragma once
// What ZebDrv.dll exports besides the driver functions about its remote
// backend (ZEBDRV_STATION), so that tests, benchmarks and tools can see what
// the wire brought. Not part of the driver interface; found with dlsym.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Inside the packet callback, on the initialising thread: the sequence
// number of the packet being delivered, and the station's wall clock
// (CLOCK_REALTIME, ns) when its driver delivered it there. 0, or 1 outside a
// callback or on another backend.
int32_t ZebRemoteDelivering(uint64_t* sequence, uint64_t* stamp_ns);

#ifdef __cplusplus
}
#endif
