// The provider's exchanges with single devices and with its base station:
// remote commands and parameters, wake commands, pairing, the base station's
// identity and radio channel, and the logger-module decoding helper.
#include "library/DataProvider.h"

#include "library/Errors.h"

namespace telquin {

SHORT DataProvider::RemoteCommand(BYTE, LONG, BYTE, SHORT, const std::u16string&) {
  return 0;
}

HRESULT DataProvider::WakeBroadcast(BYTE) { return NotImplemented("WakeBroadcast"); }
HRESULT DataProvider::WakeByID(BYTE, LONG) { return NotImplemented("WakeByID"); }
HRESULT DataProvider::Pair(BYTE, BYTE, BYTE, LONG*, LONG*, SHORT*) {
  return NotImplemented("Pair");
}
HRESULT DataProvider::get_BaseStationChannel(BYTE, BYTE*) {
  return NotImplemented("BaseStationChannel");
}
HRESULT DataProvider::put_BaseStationChannel(BYTE, BYTE) {
  return NotImplemented("BaseStationChannel");
}
HRESULT DataProvider::PairConfig(BYTE, BYTE, BYTE, LONG*, LONG*, SHORT*) {
  return NotImplemented("PairConfig");
}
HRESULT DataProvider::BaseStationID(BYTE, LONG*) { return NotImplemented("BaseStationID"); }
HRESULT DataProvider::RemoteWrite(BYTE*, LONG*, BYTE*, BSTR*, Response_Type*) {
  return NotImplemented("RemoteWrite");
}
HRESULT DataProvider::RemoteRead(BYTE*, LONG*, BYTE*, BSTR*, Response_Type*) {
  return NotImplemented("RemoteRead");
}
HRESULT DataProvider::get_ReadBaseStationChannel(BYTE*) {
  return NotImplemented("ReadBaseStationChannel");
}
HRESULT DataProvider::put_WriteBaseStationChannel(BYTE) {
  return NotImplemented("WriteBaseStationChannel");
}
HRESULT DataProvider::DecodeQDL(BSTR*, LONG*, SAFEARRAY**) { return NotImplemented("DecodeQDL"); }

// ---- Events ----

}  // namespace telquin
