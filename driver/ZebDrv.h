#pragma once
// The base station driver's exported functions (C linkage), as the library
// calls them. On the library's dynamic path every argument travels as one
// machine word: numbers widened to the register, addresses whole.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Receives each packet on the thread that called INITIALISEMULTI. Every
// argument is the address of a cell: the address of the bytes, their count,
// the instance number given to INITIALISEMULTI.
typedef void (*ZebPacketCallback)(uint8_t** bytes, int32_t* count, int32_t* instance);

int32_t INITIALISEMULTI(ZebPacketCallback* callback_cell, int32_t instance);
int16_t OPENPORT(int16_t port, int32_t baudrate);
int16_t OPENUSB(void);
int16_t CLOSEPORT(void);
int16_t WRITEPACKET(uint8_t base_station, const uint8_t* packet, int32_t length);
float VERSION(void);
int16_t BIND(uint8_t base_station, uint8_t use_remote_settings, int16_t mode, uint8_t duration,
             int32_t* id, int32_t* data_tag);
// buffer holds 129 bytes; length receives the count filled in.
int16_t READMODULE(uint8_t base_station, int16_t index, uint8_t* buffer, int32_t* length);
int16_t WRITEMODULE(uint8_t base_station, int16_t index, const uint8_t* data, int32_t length);
int16_t READREMOTE(uint8_t base_station, int32_t id, uint8_t command, uint8_t* buffer,
                   int32_t* length, int16_t* scratch1, int16_t* scratch2, int16_t* scratch3);
int16_t WRITEREMOTE(uint8_t base_station, int32_t id, uint8_t command, const uint8_t* data,
                    int32_t length, int16_t* scratch1, int16_t* scratch2, int16_t* scratch3);

// An extension of ours beside the driver functions, which a driver may lack
// (look it up with dlsym): the station time of the packet whose callback is
// running on the calling thread, in nanoseconds since 1970-01-01 UTC by the
// base station's clock: when the station received it, which for a packet
// held back by an outage or a full queue is long before its callback. 0
// outside a delivery, or when the station does not know. Each loaded copy
// answers for its own packets only.
int64_t ZebPacketTimeNs(void);

// Extensions of ours as well: what this copy did not deliver, by cause, so
// that a client can tell its user. Causes 0 to 2 and 5 count packets; 3 and 4
// count messages refused (the packets they held, if any, show as a gap).
enum ZebLossCause {
  ZEB_LOSS_QUEUE_FULL = 0,      // this client fell behind: its queue was full
  ZEB_LOSS_STATION_BUFFER = 1,  // missed in an outage, older than what the station keeps for recovery
  ZEB_LOSS_GAP = 2,             // missing by sequence number and not recovered
  ZEB_LOSS_MALFORMED = 3,       // messages dropped as malformed or oversized
  ZEB_LOSS_FORGED = 4,          // messages ignored: another session, or numbers from the past
  ZEB_LOSS_AT_STATION = 5,      // lost at a remote station itself, before it published them
  ZEB_LOSS_CAUSES = 6
};
// Totals since this copy chose its backend (at its first call, or at an
// INITIALISEMULTI that changed it): fills counts[0..size) by cause and
// returns the number of causes this driver counts.
int32_t ZebLosses(uint64_t* counts, int32_t size);
// Inside a packet's callback, on the delivering thread: the packets lost
// right before this one, by cause (all 0 for an unbroken run and outside a
// delivery), so a client can mark the gap between its previous packet and
// this one. Returns the number of causes, as ZebLosses.
int32_t ZebPacketLosses(uint64_t* counts, int32_t size);

// The tag catalogue the station publishes (a remote station started with
// --catalogue), in the catalogue file's form, UTF-8: copies at most `size`
// bytes to `buffer` and returns the text's whole length, or -1 when the
// station publishes none. `version` (may be null) receives a number that
// changes whenever the text does.
int32_t ZebStationCatalogue(char* buffer, int32_t size, uint32_t* version);

// Result codes every caller relies on.
enum { ZEB_OK = 0, ZEB_BUSY = 99 };

// The simulated base station (ZebDrv.dll) answers besides these:
//   1  not available: CLOSEPORT with nothing open; every function that needs
//      an open station (WRITEPACKET, BIND, READMODULE, WRITEMODULE,
//      READREMOTE, WRITEREMOTE) while it is closed or for another base
//      station address; for the remote functions this is RT_NOBASE
//   2  bad argument: OPENPORT with a port or baud rate below 1,
//      INITIALISEMULTI without a callback, a null address, an unknown module
//      parameter or a channel outside 1 to 16; from the remote functions it
//      is RT_NORESPONSE: the device is unknown, not on the channel, or
//      neither paused nor in configuration mode
//   3  no base station: OPENUSB while ZEBDRV_USB_ABSENT is set (to anything
//      but "" or "0"); read at every call; RT_NAK from the remote functions
//      (no such parameter)
//   4  RT_INVALID_DATA from the remote functions: a value of the wrong type
//   5  BIND: no device offered itself within the duration
//   6  OPENUSB, OPENPORT: the recording ZEBDRV_REPLAY names cannot be played
//      (not a recording, a newer format, damaged or cut short) or the one
//      ZEBDRV_RECORD names cannot be written; the reason is on stderr
//   99 busy: for a while after module parameter 25 restarts the radio
// Opening a closed station reads the network description (ZEBDRV_NETWORK);
// opening an open one switches it to the new link; a refused open leaves
// the old one. CLOSEPORT drops packets not yet delivered. VERSION is 2.5.
// Every loaded copy of the file is a base station of its own.

#ifdef __cplusplus
}
#endif
