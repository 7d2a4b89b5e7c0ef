/*
 * Fixes the binary contract between the provider and its clients: enumeration values, interface
 * identifiers, failure codes and the order of the vtable. A compiled client calls by slot, while a
 * scripting client goes through IDispatch, and the table in TypeLib.cpp leads both to the same
 * members. That table takes each slot and parameter type from the declarations here, so a
 * signature change reaches the dispatch side by itself. Clients already compiled keep the old
 * layout, so reordering or retyping a member breaks them.
 */
#pragma once
// Telquin's binary interface: what a client compiled against it sees. The
// method order of _DataProvider is its vtable; names, dispids, parameter names
// and help texts stand beside it in TypeLib.cpp.
#include "platform/com/types.h"

namespace telquin {

using namespace com;

// The fixed 32-bit underlying type matches the VT_I4 these values travel as in dispatch calls. A
// type decoded from the low four bits of a packet's type byte is at most 15, so DT_INTERFACE
// cannot come from there.
enum Data_Type : std::int32_t {
  DT_NONE = 0,
  DT_UINT8 = 1,
  DT_UINT16 = 2,
  DT_INT32 = 3,
  DT_FLOAT = 4,
  DT_STRING = 5,
  DT_BINARY = 6,
  DT_INTERFACE = 255,
};

// The outcome of a remote exchange, separate from the HRESULT: a call can return success and still
// hand back RT_NAK through its result pointer.
enum Response_Type : std::int32_t {
  RT_ACK = 0,
  RT_NOBASE = 1,
  RT_NORESPONSE = 2,
  RT_NAK = 3,
  RT_INVALID_DATA = 4,
};

// clang-format off
inline constexpr GUID LIBID_Telquin        {0x8866A644, 0xCC19, 0x499C, {0xAE, 0x52, 0x1C, 0x86, 0x12, 0xA1, 0xF7, 0x86}};
inline constexpr GUID CLSID_DataProvider   {0xB75BE7E8, 0x2CC9, 0x40FF, {0xBC, 0x68, 0x9D, 0xAD, 0xBE, 0xF8, 0x34, 0x6D}};
inline constexpr GUID IID__DataProvider    {0xC526C481, 0xFFB0, 0x4182, {0x82, 0xB2, 0xCD, 0x92, 0xC9, 0xA9, 0xF0, 0x14}};
inline constexpr GUID DIID___DataProvider  {0x2A9E9AD0, 0x6675, 0x4751, {0xAB, 0xD8, 0x69, 0x00, 0x17, 0xF2, 0xC2, 0xCA}};
// The v0 to v4 identifiers are listed as earlier_iids in TypeLib.cpp, where InterfaceDesc::Accepts
// treats them like the current one. They must stay unchanged for clients that ask by them.
inline constexpr GUID IID_DataProvider___v0{0xCCCA37EE, 0xB735, 0x4F99, {0xBC, 0x4A, 0xE8, 0xD5, 0x60, 0x44, 0x80, 0xB6}};
inline constexpr GUID IID_DataProvider___v1{0x378A4FE0, 0x7E61, 0x4F13, {0x8E, 0xF6, 0x5A, 0x6E, 0x69, 0xF9, 0x32, 0xF8}};
inline constexpr GUID IID_DataProvider___v2{0x9375F159, 0x6E03, 0x4A86, {0xA8, 0xB0, 0x5E, 0x22, 0x9A, 0x2A, 0x59, 0x5B}};
inline constexpr GUID IID_DataProvider___v3{0xCF9C0365, 0xE820, 0x4699, {0x8D, 0x8E, 0xC4, 0x9D, 0x13, 0xF3, 0xC2, 0x61}};
inline constexpr GUID IID_DataProvider___v4{0x4BC2F63A, 0x0BD2, 0x4DAB, {0x85, 0xC6, 0xBA, 0x5B, 0x04, 0x97, 0x36, 0x45}};
inline constexpr GUID DIID___DataProvider_v0{0x5DC39CB0, 0xABF7, 0x43A4, {0x9C, 0x6D, 0xA6, 0xA9, 0x31, 0xA3, 0x79, 0xE2}};
inline constexpr GUID DIID___DataProvider_v1{0x284167B7, 0x45AF, 0x447A, {0xA9, 0x52, 0xCD, 0x8F, 0x03, 0x82, 0x3E, 0xBF}};
inline constexpr GUID DIID___DataProvider_v2{0xB58192BB, 0x2E31, 0x4969, {0xA1, 0x6C, 0xD8, 0x30, 0x17, 0xC4, 0xD8, 0xB4}};
inline constexpr GUID DIID___DataProvider_v3{0xAFB4D03F, 0xD09A, 0x4C10, {0xB3, 0x16, 0xA9, 0x51, 0xAE, 0x27, 0x88, 0x73}};
inline constexpr GUID DIID___DataProvider_v4{0xC046B995, 0xC2B0, 0x4A3D, {0xB5, 0x55, 0x20, 0xCA, 0x67, 0x1F, 0xCC, 0x10}};
inline constexpr GUID GUID_Data_Type       {0x21A9E21A, 0x4CE6, 0x4C0A, {0x9C, 0xD6, 0x2E, 0x70, 0x2F, 0x01, 0xC5, 0x92}};
inline constexpr GUID GUID_Response_Type   {0xA3624731, 0x9C89, 0x44EE, {0xB2, 0x4E, 0x84, 0x60, 0x7A, 0x92, 0x33, 0xB2}};
// clang-format on

inline constexpr HRESULT TELQUIN_E_DATATYPE_NOT_ALLOWED = static_cast<HRESULT>(0x800403EB);
// The facility bits are 4, not the 2 of dispatch errors, so typelib::Invoke reports this code as
// DISP_E_EXCEPTION with the code itself in scode.
inline constexpr HRESULT TELQUIN_E_VALUE_OUT_OF_RANGE = static_cast<HRESULT>(0x800403EC);

// The default interface. Every member returns an HRESULT; a result comes back
// through the trailing pointer.
struct _DataProvider : IDispatch {
  // Slot 7, the first after three IUnknown and four IDispatch members.
  virtual HRESULT Initialise(SHORT Port, LONG Baudrate, SHORT* result) = 0;
  virtual HRESULT Terminate() = 0;
  virtual HRESULT get_ReadPacket(LONG DataTag, LONG Timeout, BSTR* result) = 0;
  // Only the last pointer is the result; Status to Error are by-reference arguments that a
  // dispatch caller must supply as well.
  virtual HRESULT get_ReadPacketEx(LONG DataTag, LONG Timeout, BYTE* Status, SHORT* RSSI,
                                   SHORT* CV, VARIANT_BOOL* BattLow, VARIANT_BOOL* Error,
                                   BSTR* result) = 0;
  virtual HRESULT WritePacketString(BYTE BaseStation, LONG DataTag, BYTE Status, BSTR Value,
                                    Data_Type DataType) = 0;
  virtual HRESULT WritePacketNumeric(BYTE BaseStation, LONG DataTag, BYTE Status, DOUBLE Value,
                                     Data_Type DataType) = 0;
  virtual HRESULT WakeBroadcast(BYTE BaseStation) = 0;
  virtual HRESULT WakeByID(BYTE BaseStation, LONG ID) = 0;
  virtual HRESULT SleepByDataTag(LONG DataTag) = 0;
  virtual HRESULT SleepBroadcastByDataTag() = 0;
  virtual HRESULT BroadcastStayAwake() = 0;
  virtual HRESULT get_Version(FLOAT* result) = 0;
  virtual HRESULT get_DLLVersion(FLOAT* result) = 0;
  virtual HRESULT TriggerEvent(SAFEARRAY** ByteArray, LONG* Length) = 0;
  virtual HRESULT Pair(BYTE BaseStation, BYTE UseRemoteSettings, BYTE Duration, LONG* ID,
                       LONG* DataTag, SHORT* result) = 0;
  virtual HRESULT get_BaseStationChannel(BYTE BaseStation, BYTE* result) = 0;
  // Shares its dispid with the getter but has its own slot; the dispatch side tells the two apart
  // by member kind.
  virtual HRESULT put_BaseStationChannel(BYTE BaseStation, BYTE channel) = 0;
  virtual HRESULT PairConfig(BYTE BaseStation, BYTE UseRemoteSettings, BYTE Duration, LONG* ID,
                             LONG* DataTag, SHORT* result) = 0;
  virtual HRESULT BaseStationID(BYTE BaseStation, LONG* result) = 0;
  // Even the inputs go by reference here, so a dispatch caller's variables are handed over
  // directly when their types match.
  virtual HRESULT RemoteWrite(BYTE* BaseStation, LONG* ID, BYTE* Command, BSTR* NewValue,
                              Response_Type* result) = 0;
  virtual HRESULT RemoteRead(BYTE* BaseStation, LONG* ID, BYTE* Command, BSTR* Value,
                             Response_Type* result) = 0;
  virtual HRESULT PauseByDataTag(LONG DataTag) = 0;
  virtual HRESULT get_ReadBaseStationChannel(BYTE* result) = 0;
  virtual HRESULT put_WriteBaseStationChannel(BYTE channel) = 0;
  // Has no result pointer: Values is an ordinary by-reference argument, declared in TypeLib.cpp as
  // an array of VT_R4.
  virtual HRESULT DecodeQDL(BSTR* Data, LONG* Timestamp, SAFEARRAY** Values) = 0;
};

// The outgoing interface is dispatch only: PacketArrived is dispid 1 with
// eight by-reference arguments.
inline constexpr DISPID DISPID_PacketArrived = 1;

}  // namespace telquin
