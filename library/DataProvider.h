#pragma once
// One connection to one base station.
#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "library/EncodeDecode.h"
#include "library/ImportedDriver.h"
#include "library/Telquin.h"
#include "library/TelquinCatalogue.h"
#include "library/TelquinPacketInfo.h"
#include "library/TelquinRemote.h"
#include "library/cFuncCall.h"
#include "platform/com/connection_point.h"

namespace telquin {

// Last packet of every data tag, indexed by the tag itself and allocated
// whole, so storing and reading are plain index operations.
struct TagTables {
  static constexpr std::size_t kTags = 65536;
  std::array<BYTE, kTags> TagBaseStation{};
  std::array<std::u16string, kTags> TagValue{};
  std::array<BYTE, kTags> TagStatus{};
  std::array<SHORT, kTags> TagRSSI{};
  std::array<SHORT, kTags> TagCV{};
  // Automation booleans (-1/0): PacketArrived hands these cells to sinks.
  std::array<VARIANT_BOOL, kTags> TagBattLow{};
  std::array<VARIANT_BOOL, kTags> TagError{};
  std::array<double, kTags> TagArrivalTime{};    // provider clock, milliseconds
  std::array<double, kTags> TagStayAwakeTime{};  // provider clock, milliseconds
};

class DataProvider final : public _DataProvider,
                           public IConnectionPointContainer,
                           public ISupportErrorInfo,
                           public ITelquinPacketInfo3,
                           public ITelquinCatalogue,
                           public ITelquinRemote {
 public:
  // The class factory's path: runs the creation steps; fails with the file
  // system's error when the private driver copy cannot be made.
  static HRESULT Create(REFIID riid, void** object);

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IDispatch
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                        DISPID* ids) override;
  HRESULT Invoke(DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                 VARIANT* result, EXCEPINFO* excep, UINT* arg_err) override;

  // _DataProvider
  HRESULT Initialise(SHORT Port, LONG Baudrate, SHORT* result) override;
  HRESULT Terminate() override;
  HRESULT get_ReadPacket(LONG DataTag, LONG Timeout, BSTR* result) override;
  HRESULT get_ReadPacketEx(LONG DataTag, LONG Timeout, BYTE* Status, SHORT* RSSI, SHORT* CV,
                           VARIANT_BOOL* BattLow, VARIANT_BOOL* Error, BSTR* result) override;
  HRESULT WritePacketString(BYTE BaseStation, LONG DataTag, BYTE Status, BSTR Value,
                            Data_Type DataType) override;
  HRESULT WritePacketNumeric(BYTE BaseStation, LONG DataTag, BYTE Status, DOUBLE Value,
                             Data_Type DataType) override;
  HRESULT WakeBroadcast(BYTE BaseStation) override;
  HRESULT WakeByID(BYTE BaseStation, LONG ID) override;
  HRESULT SleepByDataTag(LONG DataTag) override;
  HRESULT SleepBroadcastByDataTag() override;
  HRESULT BroadcastStayAwake() override;
  HRESULT get_Version(FLOAT* result) override;
  HRESULT get_DLLVersion(FLOAT* result) override;
  HRESULT TriggerEvent(SAFEARRAY** ByteArray, LONG* Length) override;
  HRESULT Pair(BYTE BaseStation, BYTE UseRemoteSettings, BYTE Duration, LONG* ID, LONG* DataTag,
               SHORT* result) override;
  HRESULT get_BaseStationChannel(BYTE BaseStation, BYTE* result) override;
  HRESULT put_BaseStationChannel(BYTE BaseStation, BYTE channel) override;
  HRESULT PairConfig(BYTE BaseStation, BYTE UseRemoteSettings, BYTE Duration, LONG* ID,
                     LONG* DataTag, SHORT* result) override;
  HRESULT BaseStationID(BYTE BaseStation, LONG* result) override;
  HRESULT RemoteWrite(BYTE* BaseStation, LONG* ID, BYTE* Command, BSTR* NewValue,
                      Response_Type* result) override;
  HRESULT RemoteRead(BYTE* BaseStation, LONG* ID, BYTE* Command, BSTR* Value,
                     Response_Type* result) override;
  HRESULT PauseByDataTag(LONG DataTag) override;
  HRESULT get_ReadBaseStationChannel(BYTE* result) override;
  HRESULT put_WriteBaseStationChannel(BYTE channel) override;
  HRESULT DecodeQDL(BSTR* Data, LONG* Timestamp, SAFEARRAY** Values) override;

  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override;

  // ISupportErrorInfo
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

  // ITelquinPacketInfo, ITelquinPacketInfo2 (PacketInfo.cpp)
  HRESULT CurrentPacket(BYTE* buffer, LONG size, LONG* length) override;
  HRESULT CurrentValue(BYTE* dataType, BYTE* buffer, LONG size, LONG* length) override;
  HRESULT CurrentStationTime(LONGLONG* time) override;
  HRESULT CurrentLosses(ULONGLONG* counts, LONG size, LONG* causes) override;
  HRESULT Losses(ULONGLONG* counts, LONG size, LONG* causes) override;

  // ITelquinCatalogue (Meaning.cpp)
  HRESULT CatalogueVersion(ULONG* version) override;
  HRESULT CatalogueText(BYTE* buffer, LONG size, LONG* length) override;
  HRESULT TagMeaning(LONG tag, TelquinMeaning* meaning) override;
  HRESULT TakeAlarmChanges(TelquinAlarm* changes, LONG size, LONG* count) override;
  HRESULT ActiveAlarms(TelquinAlarm* alarms, LONG size, LONG* count) override;

  // ITelquinRemote (DataProviderCommands.cpp)
  HRESULT RemoteReadTyped(BYTE BaseStation, LONG ID, BYTE Command, BYTE* DataType, BSTR* Value,
                          Response_Type* result) override;

  // State, as the other modules of the library see it.
  LONG InstanceNumber = 0;
  std::unique_ptr<cFuncCall> DriverCaller;
  std::string DriverCopyPath;
  SHORT DriverResult = 0;
  // The reply windows. Whether the sleep window is armed is kept apart from
  // its tag, so that tag 0 can be put to sleep and is not answered while the
  // window is closed. The start times are provider-clock seconds, which do
  // not wrap at midnight.
  bool SleepActive = false;
  LONG SleepTag = 0;  // -1: every tag
  double SleepStart = 0;
  bool PauseActive = false;
  double PauseStart = 0;
  bool StayAwakeActive = false;
  double StayAwakeStart = 0;
  std::unique_ptr<TagTables> Tags;

  // The provider clock: monotonic milliseconds since boot, never wrapping,
  // for packet ages, the stay-awake spacing and the reply windows. Tests put
  // a clock of their own here.
  using ClockFunction = double (*)();
  static ClockFunction Clock;
  static double SystemClock();

  // Where a packet came from: the driver's delivery, during which the driver
  // can tell its station time, or a client's own TriggerEvent.
  enum class PacketSource : bool { kClient, kDriver };

  // TriggerEvent on received bytes, for the driver callback: no array is
  // made per packet.
  void TriggerEvent(const PacketBytes& bytes, LONG length,
                    PacketSource source = PacketSource::kClient);

  // Closes the base station and unregisters; never fails.
  void CloseConnection();

  // Sends one remote command with a typed payload (type code byte, then the
  // text's ANSI bytes), retrying while the driver answers busy; the driver's
  // result in Result. Carries the wake commands. Fails only where the
  // imported driver cannot be found.
  HRESULT RemoteCommand(BYTE BaseStation, LONG ID, BYTE Command, SHORT TypeCode,
                        const std::u16string& Text, SHORT* Result);

 private:
  DataProvider();
  ~DataProvider();
  HRESULT CreateDriverCopy();

  // Hands a packet to the driver's WRITEPACKET on the imported driver
  // (number 1) or the private copy.
  HRESULT SendPacket(BYTE BaseStation, const BYTE* packet, LONG length);
  // The reply windows' answer to a packet: a one-byte DT_INTERFACE packet.
  bool SendCommand(BYTE BaseStation, std::uint16_t tag, DeviceCommand command);
  void AnswerPacket(BYTE BaseStation, std::uint16_t tag, double now_ms);
  void RaisePacketArrived(std::uint16_t tag, const PacketBytes& bytes, LONG length,
                          PacketSource source);

  // The packet whose PacketArrived is being raised, for ITelquinPacketInfo:
  // a view of the caller's bytes, no copy; null between events.
  struct RaisingPacket {
    const PacketBytes* bytes = nullptr;
    LONG length = 0;
    PacketSource source = PacketSource::kClient;
  };
  RaisingPacket raising_;

  // The driver's ZebPacketTimeNs, which it may lack: the private copy's,
  // looked up once when the copy is loaded (number 1 asks the imported
  // driver). Called only while a client asks, never per packet.
  using StationTimeFunction = std::int64_t (*)();
  StationTimeFunction StationTimeOfDriver() const;
  StationTimeFunction copy_station_time_ = nullptr;
  // Provider number 1's, from the imported driver, asked for on every packet.
  mutable imported::OptionalFunction imported_station_time_{"ZebPacketTimeNs"};
  mutable imported::OptionalFunction imported_losses_{"ZebLosses"};
  mutable imported::OptionalFunction imported_packet_losses_{"ZebPacketLosses"};
  // Likewise its ZebLosses and ZebPacketLosses.
  using LossesFunction = std::int32_t (*)(std::uint64_t* counts, std::int32_t size);
  LossesFunction LossesOfDriver(bool of_packet) const;
  LossesFunction copy_losses_ = nullptr;
  LossesFunction copy_packet_losses_ = nullptr;

  // The catalogue in force and the alarms, from the first time a client
  // asks for ITelquinCatalogue on (Meaning.cpp).
  struct Meanings;
  struct MeaningsDeleter {
    void operator()(Meanings* meanings) const;
  };
  std::unique_ptr<Meanings, MeaningsDeleter> meanings_;
  Meanings& MeaningsNow();
  void ObserveForAlarms(const PacketFields& fields, const PacketBytes& bytes, LONG length, PacketSource source);

  std::atomic<ULONG> refs_{1};
  com::ConnectionPoint events_;
  com::ConnectionPoints connection_points_;
  bool timer_period_requested_ = false;
  int driver_copy_lock_ = -1;  // an open descriptor holding the copy's lock
  BSTR event_value_ = nullptr;  // PacketArrived's value block, kept between events
};

}  // namespace telquin
