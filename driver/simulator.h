#pragma once
// What the simulated base station (ZebDrv.dll) exports besides the driver
// functions, so that tests and tools can watch and steer it without sleeping.
// Not part of the driver interface: the recording driver lacks them, and a
// client finds them with dlsym on the simulator alone.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// From now on the station's clock stands still and moves only by
// ZebSimAdvance; the station's own thread stops. For tests.
void ZebSimManualClock(void);

// Moves the stopped clock on by `ms` milliseconds and lets the network catch
// up at once on the calling thread: packets due are posted to the
// initialising thread as ever. 0, or 1 while the clock runs by itself.
int32_t ZebSimAdvance(int32_t ms);

// Packets accepted by WRITEPACKET since the copy was loaded. The last 1024
// stay readable by their number (0 is the first ever):
// ZebSimSentPacket copies packet `index` into `buffer` (up to `size` bytes),
// stores the base station address it was sent to, and returns its length, or
// -1 when the packet is not kept.
int32_t ZebSimSentCount(void);
int32_t ZebSimSentPacket(int32_t index, uint8_t* base_station, uint8_t* buffer, int32_t size);

// The power state of the device with this ID: 0 transmitting, 1 paused,
// 2 sleeping, 3 configuring (after PairConfig), 4 disabled; -1 when no such
// device exists or the station is closed.
int32_t ZebSimDeviceState(int32_t id);

#ifdef __cplusplus
}
#endif
