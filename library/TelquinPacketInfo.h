#pragma once
// An extension of our own beside the automation interface. PacketArrived
// carries the value as text, which cannot tell the three integer types
// apart, pads a string or binary payload to 117 characters and, in a payload
// of four bytes or fewer, takes in the signal bytes that follow it. While the
// event is being raised, a client asks the provider for the packet itself.
//
// Not in the type library and not reachable through IDispatch: ask the
// provider's QueryInterface for IID_ITelquinPacketInfo (or, for the station
// time as well, IID_ITelquinPacketInfo2; for losses, IID_ITelquinPacketInfo3) and call the vtable. A provider that
// answers E_NOINTERFACE is another build; read the text then.
#include "library/Telquin.h"

namespace telquin {

// clang-format off
inline constexpr GUID IID_ITelquinPacketInfo{0x7FF3462A, 0x36A2, 0x4E7B, {0x81, 0x14, 0x9D, 0x05, 0x31, 0x19, 0x6D, 0x6E}};
// clang-format on

// The most bytes either method writes: the reception buffer's size.
inline constexpr LONG TELQUIN_PACKET_BYTES = 129;

struct ITelquinPacketInfo : IUnknown {
  // The received bytes of the packet whose PacketArrived is being raised,
  // indexed as the reception buffer (2 the base station, 3 the kind and
  // flags, 4-5 the data tag, 6 the status, 7 the data type, 8 on the value,
  // then four bytes of signal and CV): the first Length bytes, Length as
  // TriggerEvent received it and at most 129. Copies at most `size` of them
  // to `buffer` and sets *length to their number.
  // S_OK; S_FALSE when `size` was smaller and the copy is cut; E_UNEXPECTED
  // when no PacketArrived is being raised on this provider; E_POINTER.
  virtual HRESULT CurrentPacket(BYTE* buffer, LONG size, LONG* length) = 0;

  // The same packet's data type (a Data_Type: bits 0-3 of its type byte, as
  // the provider decoded it) and its value bytes exactly as sent: the
  // Length - 12 bytes from index 8, between the header and the four trailing
  // bytes (none when Length is 12 or less). A numeric type whose value has
  // another size than its own reads as no value in PacketArrived.
  // Results as CurrentPacket's.
  virtual HRESULT CurrentValue(BYTE* dataType, BYTE* buffer, LONG size, LONG* length) = 0;
};

// {A1A6921D-0829-4AB6-9157-261644482157}
// clang-format off
inline constexpr GUID IID_ITelquinPacketInfo2{0xA1A6921D, 0x0829, 0x4AB6, {0x91, 0x57, 0x26, 0x16, 0x44, 0x48, 0x21, 0x57}};
// clang-format on

// The first interface and one method more, in vtable slot 5 (0-2 IUnknown,
// 3 CurrentPacket, 4 CurrentValue).
struct ITelquinPacketInfo2 : ITelquinPacketInfo {
  // The time the base station received the packet whose PacketArrived is
  // being raised, in nanoseconds since 1970-01-01 UTC by the station's
  // clock: for a packet that waited (an outage, a busy client) the time it
  // was taken, not the time it arrived here; for a replayed recording the
  // time it was recorded. S_OK; S_FALSE with *time 0 when the driver does
  // not tell it (the client's own arrival time is then the best there is),
  // as for a packet a client fed in through TriggerEvent; E_UNEXPECTED
  // outside an event; E_POINTER.
  virtual HRESULT CurrentStationTime(LONGLONG* time) = 0;
};

// {30F255FE-1EA2-4E4E-9538-B46390E75E67}
// clang-format off
inline constexpr GUID IID_ITelquinPacketInfo3{0x30F255FE, 0x1EA2, 0x4E4E, {0x95, 0x38, 0xB4, 0x63, 0x90, 0xE7, 0x5E, 0x67}};
// clang-format on

// Causes of loss, the index into the counts below. 0 to 2 and 5 count
// packets; 3 and 4 count messages refused on the way from a remote station
// (their packets, if any, show as a gap).
enum TelquinLossCause : LONG {
  TELQUIN_LOSS_QUEUE_FULL = 0,      // this client fell behind and its driver's queue was full
  TELQUIN_LOSS_STATION_BUFFER = 1,  // missed in an outage, older than what the station keeps
  TELQUIN_LOSS_GAP = 2,             // missing by sequence number, not recovered
  TELQUIN_LOSS_MALFORMED = 3,       // messages dropped as malformed or oversized
  TELQUIN_LOSS_FORGED = 4,          // messages ignored: another session, or numbers from the past
  TELQUIN_LOSS_AT_STATION = 5,      // lost at a remote station before it published them
  TELQUIN_LOSS_CAUSES = 6
};

// The second interface and two methods more, in vtable slots 6 and 7: what
// the driver did not deliver, so a client can tell its user. Each fills
// counts[0..size) by cause and sets *causes to the number of causes the
// driver counts (0 when it counts none; later drivers may count more).
struct ITelquinPacketInfo3 : ITelquinPacketInfo2 {
  // The packets lost right before the packet whose PacketArrived is being
  // raised: the gap between the client's previous packet and this one.
  // S_OK when some were lost; S_FALSE when none were (or the driver does
  // not tell); E_UNEXPECTED outside an event; E_POINTER.
  virtual HRESULT CurrentLosses(ULONGLONG* counts, LONG size, LONG* causes) = 0;

  // Everything lost since the driver copy chose its station, at any time on
  // the provider's thread. S_OK; S_FALSE with zeros when the driver does not
  // count; E_POINTER.
  virtual HRESULT Losses(ULONGLONG* counts, LONG size, LONG* causes) = 0;
};

}  // namespace telquin
