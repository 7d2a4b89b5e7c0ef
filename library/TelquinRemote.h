#pragma once
// An extension of ours beside the automation interface. RemoteRead hands back
// a parameter's value as text, which cannot tell a uint8 3 from an int32 3 or
// a binary 0AFF from the string "0AFF"; a client that edits parameters needs
// the type the device answered with, to check a new value before it is sent.
//
// Not in the type library and not reachable through IDispatch: ask the
// provider's QueryInterface for IID_ITelquinRemote and call the vtable, on
// the provider's thread. A provider that answers E_NOINTERFACE is another
// build; RemoteRead is all there is then.
#include "library/Telquin.h"

namespace telquin {

// {5B0D3E0A-8E6C-4C47-9C0E-2F6A41B7D913}
// clang-format off
inline constexpr GUID IID_ITelquinRemote{0x5B0D3E0A, 0x8E6C, 0x4C47, {0x9C, 0x0E, 0x2F, 0x6A, 0x41, 0xB7, 0xD9, 0x13}};
// clang-format on

struct ITelquinRemote : IUnknown {
  // RemoteRead, with the same exchange, retries and text, and besides it the
  // answer's data type: the low four bits of its first byte (a Data_Type, or
  // 7 to 15 for a type without a name), or DT_NONE when the device answered
  // nothing (a result other than RT_ACK, or no bytes). *Value is replaced
  // only where RemoteRead replaces it. S_OK; E_POINTER; the standard error
  // when the driver cannot be found.
  virtual HRESULT RemoteReadTyped(BYTE BaseStation, LONG ID, BYTE Command, BYTE* DataType,
                                  BSTR* Value, Response_Type* result) = 0;
};

}  // namespace telquin
