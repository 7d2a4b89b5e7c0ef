#pragma once
// An extension of ours beside the automation interface: what each data tag
// means (name, unit, scaling, places, limits) by the tag catalogue in force
// for this provider, and the alarms it raises. The catalogue is the one the
// station publishes (a remote station started with --catalogue), under the
// client's own file named by TELQUIN_CATALOGUE, whose keys win key by key;
// both are read again when they change. Alarms are kept from the first time
// a client asks for this interface on.
//
// Not in the type library and not reachable through IDispatch: ask the
// provider's QueryInterface for IID_ITelquinCatalogue and call the vtable,
// on the provider's thread. The structures' layouts are fixed for clients in
// any language.
#include "library/Telquin.h"

namespace telquin {

// {FB876C83-33A2-4FD5-8417-B70DCD0D6270}
// clang-format off
inline constexpr GUID IID_ITelquinCatalogue{0xFB876C83, 0x33A2, 0x4FD5, {0x84, 0x17, 0xB7, 0x0D, 0xCD, 0x0D, 0x62, 0x70}};
// clang-format on

// Which fields of a TelquinMeaning the catalogue gives (bits of `present`).
enum TelquinMeaningField : ULONG {
  TELQUIN_MEANING_NAME = 1,
  TELQUIN_MEANING_UNIT = 2,
  TELQUIN_MEANING_SCALE = 4,
  TELQUIN_MEANING_OFFSET = 8,
  TELQUIN_MEANING_PLACES = 16,
  TELQUIN_MEANING_DEVICE_CLASS = 32,
  TELQUIN_MEANING_LOW = 64,
  TELQUIN_MEANING_HIGH = 128,
  TELQUIN_MEANING_HYSTERESIS = 256,
  TELQUIN_MEANING_STALE_SECONDS = 512,
  TELQUIN_MEANING_DEVICE = 1024,
};

// 448 bytes. Texts are UTF-8, zero-terminated, cut at a whole character.
struct TelquinMeaning {
  ULONG present;  // TelquinMeaningField bits
  LONG places;
  LONG device;
  LONG reserved;
  DOUBLE scale;   // shown = value * scale + offset
  DOUBLE offset;
  DOUBLE low;
  DOUBLE high;
  DOUBLE hysteresis;
  DOUBLE stale_seconds;
  char name[256];
  char unit[64];
  char device_class[64];
};

enum TelquinAlarmKind : LONG {
  TELQUIN_ALARM_HIGH = 0,
  TELQUIN_ALARM_LOW = 1,
  TELQUIN_ALARM_STALE = 2,
  TELQUIN_ALARM_BATTERY = 3,
  TELQUIN_ALARM_ERROR = 4,
};

// 32 bytes: an alarm raised or cleared, or one active now.
struct TelquinAlarm {
  LONG tag;
  LONG kind;       // TelquinAlarmKind
  LONG raised;     // 1 raised (or active), 0 cleared
  LONG reserved;
  LONGLONG time_ns;  // station time of the packet that changed it (or of the check), since 1970 UTC
  DOUBLE value;      // the shown value that passed a limit; NaN for the other kinds
};

struct ITelquinCatalogue : IUnknown {
  // Slot 3: a number that changes whenever the catalogue in force does.
  virtual HRESULT CatalogueVersion(ULONG* version) = 0;
  // Slot 4: the catalogue in force in the catalogue file's form, UTF-8: at
  // most `size` bytes to `buffer`, its whole length in *length. S_OK;
  // S_FALSE when cut short; E_POINTER.
  virtual HRESULT CatalogueText(BYTE* buffer, LONG size, LONG* length) = 0;
  // Slot 5: what `tag` means. S_OK; S_FALSE with `present` 0 for a tag the
  // catalogue does not name; E_INVALIDARG for a tag outside 0-65535.
  virtual HRESULT TagMeaning(LONG tag, TelquinMeaning* meaning) = 0;
  // Slot 6: the alarm changes not taken yet, oldest first, at most `size`
  // (the rest stay for the next call); silent tags are checked first. A
  // client calls it after each PacketArrived and about once a second. At
  // most 4096 wait; older ones are dropped. S_OK; E_POINTER.
  virtual HRESULT TakeAlarmChanges(TelquinAlarm* changes, LONG size, LONG* count) = 0;
  // Slot 7: the alarms active now, by tag; *count is their number, of which
  // at most `size` are copied. S_OK; S_FALSE when cut short; E_POINTER.
  virtual HRESULT ActiveAlarms(TelquinAlarm* alarms, LONG size, LONG* count) = 0;
};

}  // namespace telquin
