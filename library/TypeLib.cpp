/*
 * Describes the automation interface as data and uses that description to carry dispatch calls to
 * vtable members. Build lists each member once; Entry derives its parameter types, vtable slot and
 * call thunk from the C++ member pointer, so the two views cannot drift apart. A call enters at
 * Invoke, which finds the member by dispid and kind. Its thunk maps DISPPARAMS entries to
 * parameters, converts each into a holder, calls the member and stores the result. GetIDsOfNames
 * supplies the ids such a call uses, and TypeInfo.cpp reads the same tables.
 */
#include "library/TypeLib.h"

#include <cstring>
#include <tuple>
#include <utility>

#include "platform/com/runtime.h"
#include "platform/codepage.h"

namespace telquin::typelib {
namespace {

// ---- C++ parameter types and their automation types ----

template <typename T> struct Vt;
template <> struct Vt<BYTE> { static constexpr VARTYPE value = VT_UI1; };
template <> struct Vt<SHORT> { static constexpr VARTYPE value = VT_I2; };
template <> struct Vt<LONG> { static constexpr VARTYPE value = VT_I4; };
template <> struct Vt<FLOAT> { static constexpr VARTYPE value = VT_R4; };
template <> struct Vt<DOUBLE> { static constexpr VARTYPE value = VT_R8; };
// VARIANT_BOOL must be a distinct type from SHORT in platform/com/types.h; as a mere alias it
// would make this specialization a redefinition of the one for VT_I2.
template <> struct Vt<VARIANT_BOOL> { static constexpr VARTYPE value = VT_BOOL; };
template <> struct Vt<BSTR> { static constexpr VARTYPE value = VT_BSTR; };
template <> struct Vt<Data_Type> { static constexpr VARTYPE value = VT_I4; };
template <> struct Vt<Response_Type> { static constexpr VARTYPE value = VT_I4; };

// Returns a reference, not a copy, so that a by-reference argument can point straight into the
// variant that holds the value.
template <typename T> T& Field(VARIANT& v);
template <> BYTE& Field<BYTE>(VARIANT& v) { return v.bVal; }
template <> SHORT& Field<SHORT>(VARIANT& v) { return v.iVal; }
template <> LONG& Field<LONG>(VARIANT& v) { return v.lVal; }
template <> FLOAT& Field<FLOAT>(VARIANT& v) { return v.fltVal; }
template <> DOUBLE& Field<DOUBLE>(VARIANT& v) { return v.dblVal; }
template <> VARIANT_BOOL& Field<VARIANT_BOOL>(VARIANT& v) { return v.boolVal; }
template <> BSTR& Field<BSTR>(VARIANT& v) { return v.bstrVal; }

// The library's enumerations travel as VT_I4; they are read and written by
// value, never through a pointer into the variant.
template <typename T>
constexpr bool kTravelsAsLong = std::is_same_v<T, Data_Type> || std::is_same_v<T, Response_Type>;

template <typename T> T Load(VARIANT& v) {
  if constexpr (kTravelsAsLong<T>) {
    return static_cast<T>(v.lVal);
  } else {
    return Field<T>(v);
  }
}
// Overwrites the field without releasing what was there and leaves vt to the caller, so the
// variant must be freshly initialised. A BSTR is moved in, not duplicated.
template <typename T> void StoreIn(VARIANT& v, T value) {
  if constexpr (kTravelsAsLong<T>) {
    v.lVal = static_cast<LONG>(value);
  } else {
    Field<T>(v) = value;
  }
}

// One argument of a dispatch call, held in the form the vtable member takes.
template <typename P>
struct InArg {  // by value
  // Zeroed means VT_EMPTY, so the destructor can clear it even when an earlier argument failed and
  // Take never ran.
  VARIANT held{};
  HRESULT Take(VARIANT* arg, VARTYPE) {
    VariantInit(&held);
    // Converts into the holder and leaves the caller's argument as it was: a VT_I2 of 7 given for
    // a DOUBLE parameter arrives as 7.0.
    return VariantChangeType(&held, arg, 0, Vt<P>::value);
  }
  P Pass() { return Load<P>(held); }
  ~InArg() { VariantClear(&held); }
};

// Take tries the cases from most to least direct: a cell of the right type, a variant that refers
// to such a cell, a variant that can itself be the cell, and last a plain value held in a
// temporary. In the first three the member writes into the caller's storage; with a temporary its
// changes are dropped.
template <typename P>
struct InArg<P*> {  // by reference: the caller's own cell where it has one
  // An enumeration travels as a LONG, so a pointer to one would have to alias the variant's lVal;
  // this stops such a member at compile time.
  static_assert(!kTravelsAsLong<P>, "the library's enumerations pass by value");
  VARIANT local{};
  P* cell = nullptr;
  HRESULT Take(VARIANT* arg, VARTYPE) {
    VariantInit(&local);
    constexpr VARTYPE vt = Vt<P>::value;
    // An exact match only: the member writes through this pointer, so a cell of another width
    // would be overrun or only partly filled.
    if (arg->vt == (VT_BYREF | vt)) {
      cell = static_cast<P*>(arg->byref);
      return cell ? S_OK : E_INVALIDARG;
    }
    if (arg->vt == (VT_BYREF | VT_VARIANT)) {
      VARIANT* target = arg->pvarVal;
      if (!target) return E_INVALIDARG;
      if (target->vt == (VT_BYREF | vt)) {  // a variant that itself refers to a cell of the type
        cell = static_cast<P*>(target->byref);
        return cell ? S_OK : E_INVALIDARG;
      }
      if (target->vt != vt) {
        // A variant passed by reference takes the member's type, so the
        // member's changes land in it.
        HRESULT hr = VariantChangeType(target, target, 0, vt);
        if (FAILED(hr)) return hr;
      }
      cell = &Field<P>(*target);
      return S_OK;
    }
    // A reference to a cell of another type: a converted copy would swallow
    // the member's changes, so the call is refused.
    if (arg->vt & VT_BYREF) return DISP_E_TYPEMISMATCH;
    HRESULT hr = VariantChangeType(&local, arg, 0, vt);  // by value: a temporary
    if (FAILED(hr)) return hr;
    cell = &Field<P>(local);
    return S_OK;
  }
  P* Pass() { return cell; }
  // Frees the temporary after the call, including a string the member may have put into it. A cell
  // in the caller's storage is not touched here.
  ~InArg() { VariantClear(&local); }
};

// Without this full specialization a BSTR would match the pointer form above and be handled as a
// reference to a single character.
template <>
struct InArg<BSTR> {  // a string by value: BSTR is a pointer, but not a reference
  VARIANT held{};
  HRESULT Take(VARIANT* arg, VARTYPE) {
    VariantInit(&held);
    return VariantChangeType(&held, arg, 0, VT_BSTR);
  }
  BSTR Pass() { return held.bstrVal; }
  ~InArg() { VariantClear(&held); }
};

// Arrays are never converted: the element type has to equal the one declared in the table, VT_UI1
// for TriggerEvent or VT_R4 for DecodeQDL. There is no destructor because the array stays the
// property of the caller.
template <>
struct InArg<SAFEARRAY**> {
  SAFEARRAY* local = nullptr;
  SAFEARRAY** cell = nullptr;
  HRESULT Take(VARIANT* arg, VARTYPE element) {
    const VARTYPE vt = VT_ARRAY | element;
    // A null pvarVal leaves inner null and ends in the type mismatch below, so it is not
    // dereferenced.
    VARIANT* inner = arg->vt == (VT_BYREF | VT_VARIANT) ? arg->pvarVal : nullptr;
    if (arg->vt == (VT_BYREF | vt)) {
      cell = arg->pparray;
      if (!cell) return E_INVALIDARG;
    } else if (inner && inner->vt == (VT_BYREF | vt)) {
      cell = inner->pparray;
      if (!cell) return E_INVALIDARG;
    } else if (inner && inner->vt == vt) {
      cell = &inner->parray;
    } else if (arg->vt == vt) {
      // An array given by value lends only its pointer. The member can change the elements in
      // place, but an array it puts in the pointer's stead is not seen by the caller.
      local = arg->parray;
      cell = &local;
    } else {
      return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
  }
  SAFEARRAY** Pass() { return cell; }
};

template <typename P> struct Retval;
// Stands in for the trailing result pointer. It has no Take method, and that absence is how
// InvokeWith knows that no argument belongs to it.
template <typename R>
struct Retval<R*> {
  R value{};
  R* Pass() { return &value; }
  void Store(VARIANT* result) {
    if (!result) {
      // A caller that wants no result still causes a string to be allocated, and nobody else would
      // free it.
      if constexpr (std::is_same_v<R, BSTR>) SysFreeString(value);
      return;
    }
    // Initialises instead of clearing, because an output variant may hold leftover bytes that must
    // not be released as if they were a value. Ownership of a string result passes to the caller.
    VariantInit(result);
    result->vt = Vt<R>::value;
    StoreIn<R>(*result, value);
  }
};

// Which DISPPARAMS entry holds each of the n parameters. Positional arguments
// stand in reverse order after the named ones; a named argument's dispid is
// its parameter's position (as GetIDsOfNames gives it), and a property put's
// value is the named DISPID_PROPERTYPUT argument.
constexpr UINT kNoArgument = ~0u;

// Fills slot[i] with the rgvarg index of parameter i. ReadPacket(5, 1000) arrives as rgvarg {1000,
// 5} and gives slot {1, 0}. If Timeout is named, with id 1, the named loop sets slot[1] to 0 and
// the positional loop sets slot[0] to 2 - 1 - 0 = 1. It relies on Invoke having checked that
// cNamedArgs is not above cArgs.
HRESULT MapArguments(const DISPPARAMS* params, UINT n, bool put, UINT* slot, UINT* arg_err) {
  if (!params) return n == 0 ? S_OK : DISP_E_BADPARAMCOUNT;
  const UINT named = params->cNamedArgs;
  if (put) {
    bool has_value = false;
    for (UINT k = 0; k < named; ++k) has_value |= params->rgdispidNamedArgs[k] == DISPID_PROPERTYPUT;
    if (!has_value) return DISP_E_PARAMNOTOPTIONAL;
  }
  // No parameter is optional, so the count must match exactly; from here on cArgs equals n, and n
  // - named cannot wrap below zero.
  if (params->cArgs != n) return DISP_E_BADPARAMCOUNT;
  for (UINT i = 0; i < n; ++i) slot[i] = kNoArgument;
  // For a put of BaseStationChannel n is 2, so id 0 may be given by name while id 1 is refused;
  // the value is reached only through DISPID_PROPERTYPUT.
  const UINT named_params = put ? n - 1 : n;  // a put's value has no name of its own
  for (UINT k = 0; k < named; ++k) {
    const DISPID id = params->rgdispidNamedArgs[k];
    UINT i = kNoArgument;
    if (put && id == DISPID_PROPERTYPUT) {
      i = n - 1;
    } else if (id >= 0 && static_cast<UINT>(id) < named_params) {
      i = static_cast<UINT>(id);
    }
    // The kNoArgument test has to come first, since it keeps slot[i] from being read out of range.
    // Positional arguments fill parameters 0 to n - named - 1, so a name in that range would
    // supply the same parameter twice.
    if (i == kNoArgument || slot[i] != kNoArgument || i < n - named) {
      // Unknown, given twice, or also given by position.
      if (arg_err) *arg_err = k;
      return DISP_E_PARAMNOTFOUND;
    }
    slot[i] = k;
  }
  // The last positional argument sits right after the named ones. For BaseStationChannel(2) = 7,
  // rgvarg is {7, 2}: the value took index 0 above, and the base station gets 2 - 1 - 0 = 1.
  for (UINT i = 0; i < n - named; ++i) slot[i] = params->cArgs - 1 - i;
  return S_OK;
}

template <auto Member, bool HasResult, typename... P, std::size_t... I>
HRESULT InvokeWith(_DataProvider* self, DISPPARAMS* params, VARIANT* result, UINT* arg_err,
                   bool put, const VARTYPE* elements, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(P);
  constexpr std::size_t inputs = HasResult ? n - 1 : n;
  // One entry more than needed, because an array of length zero is not allowed for members without
  // inputs.
  UINT slot[inputs + 1];
  if (HRESULT hr = MapArguments(params, inputs, put, slot, arg_err); FAILED(hr)) return hr;
  using Args = std::tuple<std::conditional_t<HasResult && I == n - 1, Retval<P>, InArg<P>>...>;
  // The holders live until this function returns, so the pointers Pass gives out remain valid
  // during the call, and temporaries are released only after the result is stored.
  Args args;
  HRESULT hr = S_OK;
  // Skips a holder without Take, and after the first failure it converts nothing more, so arg_err
  // keeps the rgvarg index of the first bad argument.
  [[maybe_unused]] auto take = [&](auto& holder, std::size_t i) {
    if constexpr (requires { holder.Take(nullptr, VT_EMPTY); }) {
      if (SUCCEEDED(hr)) {
        hr = holder.Take(&params->rgvarg[slot[i]], elements[i]);
        if (FAILED(hr) && arg_err) *arg_err = slot[i];
      }
    }
  };
  (take(std::get<I>(args), I), ...);
  // Folds failures such as E_INVALIDARG from a null cell into a dispatch error. Invoke would
  // otherwise take them for a failure of the member and report an exception, although the member
  // never ran.
  if (FAILED(hr)) return hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH;
  hr = (self->*Member)(std::get<I>(args).Pass()...);
  if constexpr (HasResult) {
    // On failure nothing is stored, and the result stays VT_EMPTY as Invoke initialised it.
    if (SUCCEEDED(hr)) std::get<n - 1>(args).Store(result);
  }
  return hr;
}

template <typename T> struct MemberTraits;
// Splits a member pointer's type into its parameter list, so a table entry needs to name only the
// member.
template <typename... P>
struct MemberTraits<HRESULT (_DataProvider::*)(P...)> {
  static constexpr std::size_t arity = sizeof...(P);
  template <auto Member, bool HasResult>
  static HRESULT Invoke(_DataProvider* self, DISPPARAMS* params, VARIANT* result, UINT* arg_err,
                        bool put, const VARTYPE* elements) {
    return InvokeWith<Member, HasResult, P...>(self, params, result, arg_err, put, elements,
                                               std::index_sequence_for<P...>{});
  }
  template <typename Q> static VARTYPE ParamVt(VARTYPE element) {
    // BSTR and SAFEARRAY** are pointers as well, so both are tested before the general pointer
    // case, which would take them for references to something else.
    if constexpr (std::is_same_v<Q, BSTR>) {
      return VT_BSTR;
    } else if constexpr (std::is_same_v<Q, SAFEARRAY**>) {
      return VT_BYREF | VT_ARRAY | element;
    } else if constexpr (std::is_pointer_v<Q>) {
      return VT_BYREF | Vt<std::remove_pointer_t<Q>>::value;
    } else {
      return Vt<Q>::value;
    }
  }
  static std::vector<VARTYPE> Vts(const VARTYPE* elements) {
    std::size_t i = 0;
    // A braced list is evaluated from left to right, which is what makes i++ pair each parameter
    // with its own element type.
    return {ParamVt<P>(elements[i++])...};
  }
};

// The vtable slot a pointer to a virtual member names (Itanium ABI: the
// pointer holds 1 + the slot's byte offset).
template <typename M> int SlotOf(M member) {
  // Works only for virtual members. With 8-byte pointers Initialise stands at offset 56, so the
  // pointer holds 57, and (57 - 1) / 8 gives slot 7. The size check stops the build where member
  // pointers have another shape.
  struct Raw {
    std::uintptr_t ptr;
    std::ptrdiff_t adj;
  } raw;
  static_assert(sizeof(raw) == sizeof(member));
  std::memcpy(&raw, &member, sizeof raw);
  return static_cast<int>((raw.ptr - 1) / sizeof(void*));
}

struct Param {
  const char* name;
  // Needed because SAFEARRAY** does not say what the array contains; for other parameters it has
  // no effect.
  VARTYPE element = VT_EMPTY;  // arrays only
};

enum Result { NoResult = false, Returns = true };

// Builds one member's description. Only names, ids, help and array element types are written by
// hand; the rest comes from the member's signature. The names must stand in parameter order,
// because a parameter's position is also its dispid in a call with named arguments.
template <auto Member, Result HasResult>
MemberDesc Entry(const char* name, Kind kind, DISPID dispid, std::vector<Param> names,
                 DWORD help_context = 0, std::string help = {}) {
  using Traits = MemberTraits<decltype(Member)>;
  // Static, and separate for each member, so the thunks below can use it without capturing
  // anything and it outlives this call. The additional entry avoids an empty array.
  static VARTYPE elements[Traits::arity + 1] = {};
  for (std::size_t i = 0; i < names.size() && i < Traits::arity; ++i) elements[i] = names[i].element;
  std::vector<VARTYPE> vts = Traits::Vts(elements);
  MemberDesc d{name, kind, dispid, {}, VT_EMPTY, help_context, std::move(help), SlotOf(Member),
               nullptr};
  const std::size_t inputs = HasResult ? Traits::arity - 1 : Traits::arity;
  for (std::size_t i = 0; i < inputs; ++i) {
    const bool byref = (vts[i] & VT_BYREF) != 0;
    // A by-reference parameter is marked in and out alike, since the signature cannot tell which
    // way the value goes.
    d.params.push_back(ParamDesc{i < names.size() ? names[i].name : "", vts[i],
                                 static_cast<USHORT>(byref ? PARAMFLAG_FIN | PARAMFLAG_FOUT
                                                           : PARAMFLAG_FIN)});
  }
  // The result is published as a return type, without the pointer: SHORT* yields VT_BYREF|VT_I2
  // and is listed as VT_I2.
  if (HasResult) d.result = static_cast<VARTYPE>(vts.back() & ~VT_BYREF);
  // kind is known only at run time, so each branch has a thunk of its own with the put flag fixed
  // inside it.
  if (kind == Kind::PropertyPut) {
    d.invoke = [](_DataProvider* self, DISPPARAMS* p, VARIANT* r, UINT* e) {
      return Traits::template Invoke<Member, HasResult>(self, p, r, e, true, elements);
    };
  } else {
    d.invoke = [](_DataProvider* self, DISPPARAMS* p, VARIANT* r, UINT* e) {
      return Traits::template Invoke<Member, HasResult>(self, p, r, e, false, elements);
    };
  }
  return d;
}

constexpr const char* kCRLF = "\r\n";

LibraryDesc Build() {
  using DP = _DataProvider;
  using K = Kind;
  LibraryDesc lib;
  lib.name = "Telquin";
  lib.help_string = "Telquin";
  lib.help_file = "Telquin.chm";
  lib.libid = LIBID_Telquin;
  // The type library's own version, which GetTypeAttr reports; it is separate from kVersionMajor
  // and kVersionMinor in Module.h.
  lib.major = 3;
  lib.minor = 5;
  lib.lcid = 0;
  lib.class_name = "DataProvider";
  lib.clsid = CLSID_DataProvider;
  lib.progid = "Telquin.DataProvider";

  const std::string read_tail =
      "The value is read back as a string regardless of the data type within the data provider "
      "packet. i.e. Numeric data has already been converted to a readable AS";
  const std::string pair_help =
      "Perform pairing to retrieve the ID and Data Tag from a device. ";
  const std::string channel_help =
      "Read or set the base station radio channel. To check a successful change you will need to "
      "read back the channel after setting.";
  const std::string fixed_address_help =
      "For use when BaseStationChannel cannot be used. Only works with base station address 1.";

  // The order of entries need not follow the vtable, as each slot comes from its member pointer.
  // Order does matter where a getter and a setter share a name and dispid: name and FindAny
  // lookups stop at the first, so the getter goes first to offer its parameter names.
  lib.dispatch = InterfaceDesc{
      "_DataProvider",
      IID__DataProvider,
      {IID_DataProvider___v0, IID_DataProvider___v1, IID_DataProvider___v2,
       IID_DataProvider___v3, IID_DataProvider___v4},
      TKIND_DISPATCH,
      static_cast<WORD>(TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE |
                        TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE),
      {
          Entry<&DP::Initialise, Returns>("Initialise", K::Method, 0x60030020,
                                          {{"Port"}, {"Baudrate"}}),
          Entry<&DP::Terminate, NoResult>(
              "Terminate", K::Method, 0x60030021, {}, 13,
              std::string("Call to terminate the connection. This should be called before you "
                          "exit your application.") +
                  kCRLF +
                  "Do not use any properties or methods after this method has been executed."),
          Entry<&DP::get_ReadPacket, Returns>(
              "ReadPacket", K::PropertyGet, 0x6803001F, {{"DataTag"}, {"Timeout"}}, 19,
              std::string("Read the last value from a specific Data Tag. Used instead of "
                          "DataArrived event.") +
                  kCRLF + read_tail + "CII string."),
          Entry<&DP::get_ReadPacketEx, Returns>(
              "ReadPacketEx", K::PropertyGet, 0x6803001E,
              {{"DataTag"}, {"Timeout"}, {"Status"}, {"RSSI"}, {"CV"}, {"BattLow"}, {"Error"}}, 20,
              std::string("Read the last value and other data from a specific Data Tag. Used "
                          "instead of DataArrived event.") +
                  kCRLF + read_tail),
          Entry<&DP::WritePacketString, NoResult>(
              "WritePacketString", K::Method, 0x60030025,
              {{"BaseStation"}, {"DataTag"}, {"Status"}, {"Value"}, {"DataType"}}, 17,
              "Transmit a Data Provider packet containing a non numeric value."),
          Entry<&DP::WritePacketNumeric, NoResult>(
              "WritePacketNumeric", K::Method, 0x60030026,
              {{"BaseStation"}, {"DataTag"}, {"Status"}, {"Value"}, {"DataType"}}, 16,
              "Transmit a Data Provider packet containing a numeric value."),
          Entry<&DP::WakeBroadcast, NoResult>(
              "WakeBroadcast", K::Method, 0x60030027, {{"BaseStation"}}, 14,
              "Broadcast a Wake command to all devices on the same channel and encryption key."),
          Entry<&DP::WakeByID, NoResult>("WakeByID", K::Method, 0x60030028,
                                         {{"BaseStation"}, {"ID"}}, 15,
                                         "Wake the specific device."),
          Entry<&DP::SleepByDataTag, NoResult>(
              "SleepByDataTag", K::Method, 0x60030029, {{"DataTag"}}, 12,
              "Send a Sleep command to the device that transmits the specified Data Tag. Active "
              "for 5 seconds."),
          Entry<&DP::SleepBroadcastByDataTag, NoResult>(
              "SleepBroadcastByDataTag", K::Method, 0x6003002A, {}, 11,
              "As Data Tags arrive send the transmitting device to sleep. Active for 5 seconds."),
          Entry<&DP::BroadcastStayAwake, NoResult>(
              "BroadcastStayAwake", K::Method, 0x6003002B, {}, 9,
              "For the next 5 seconds issue a stay awake command to all devices who transmit a "
              "Data Provider packet."),
          Entry<&DP::get_Version, Returns>("Version", K::PropertyGet, 0x6803001D, {}, 21,
                                           "Read the version of this DLL."),
          Entry<&DP::get_DLLVersion, Returns>(
              "DLLVersion", K::PropertyGet, 0x6803001C, {}, 22,
              "Read the version of ZEBDRV.DLL library that this DLL is dependent on."),
          Entry<&DP::TriggerEvent, NoResult>("TriggerEvent", K::Method, 0x6003002E,
                                             {{"ByteArray", VT_UI1}, {"Length"}}),
          Entry<&DP::Pair, Returns>(
              "Pair", K::Method, 0x6003002F,
              {{"BaseStation"}, {"UseRemoteSettings"}, {"Duration"}, {"ID"}, {"DataTag"}}, 23,
              pair_help +
                  "The device will continue to operate in a normal manner after pairing." + kCRLF +
                  "This method is blocking and will not return until either a device has paired "
                  "or the duration has elapsed."),
          Entry<&DP::get_BaseStationChannel, Returns>("BaseStationChannel", K::PropertyGet,
                                                      0x68030030, {{"BaseStation"}}, 24,
                                                      channel_help),
          Entry<&DP::put_BaseStationChannel, NoResult>("BaseStationChannel", K::PropertyPut,
                                                       0x68030030, {{"BaseStation"}, {""}}, 24,
                                                       channel_help),
          Entry<&DP::PairConfig, Returns>(
              "PairConfig", K::Method, 0x60030033,
              {{"BaseStation"}, {"UseRemoteSettings"}, {"Duration"}, {"ID"}, {"DataTag"}}, 29,
              pair_help +
                  "The device will enter configuration mode after pairing where it will not enter "
                  "low power mode nor will it transmit data provider data."),
          Entry<&DP::BaseStationID, Returns>(
              "BaseStationID", K::Method, 0x60030034, {{"BaseStation"}}, 25,
              "Returns the ID of the connected base station or zero if not detected."),
          Entry<&DP::RemoteWrite, Returns>(
              "RemoteWrite", K::Method, 0x60030035,
              {{"BaseStation"}, {"ID"}, {"Command"}, {"NewValue"}}, 27,
              "Write the specified value to a parameter of a particular remote device.  The "
              "remote device should be paused or in config mode following a pair for this "
              "function to work."),
          Entry<&DP::RemoteRead, Returns>(
              "RemoteRead", K::Method, 0x60030036,
              {{"BaseStation"}, {"ID"}, {"Command"}, {"Value"}}, 26,
              "Read the specified parameter from a remote device. The remote device should be "
              "paused or in config mode following a pair for this function to work."),
          Entry<&DP::PauseByDataTag, NoResult>(
              "PauseByDataTag", K::Method, 0x6003003B, {{"DataTag"}}, 30,
              "Send a Pause command to the device that transmits the specified Data Tag. Active "
              "for 5 seconds."),
          Entry<&DP::get_ReadBaseStationChannel, Returns>("ReadBaseStationChannel",
                                                          K::PropertyGet, 0x68030038, {}, 0,
                                                          fixed_address_help),
          Entry<&DP::put_WriteBaseStationChannel, NoResult>("WriteBaseStationChannel",
                                                            K::PropertyPut, 0x68030037, {{""}},
                                                            0, fixed_address_help),
          Entry<&DP::DecodeQDL, NoResult>(
              "DecodeQDL", K::Method, 0x60030040,
              {{"Data"}, {"Timestamp"}, {"Values", VT_R4}}, 30,
              "A helper function for decoding data from Zeb-QDL modules. Pass the binary data "
              "from the data provider and the timestamp and 10 item array will be populated with "
              "the values extracted."),
      },
      0,
      {}};

  // Written by hand because no C++ member stands behind an event. The invoke pointer is null, as
  // this entry only describes the call, and slot 7 is the first after IDispatch.
  MemberDesc packet_arrived{"PacketArrived", Kind::Method, DISPID_PacketArrived, {}, VT_EMPTY, 7,
                            "Event raised when a Data Provider packet arrives.", 7, nullptr};
  for (auto [name, vt] : {std::pair{"BaseStation", VT_UI1}, {"DataTag", VT_I4}, {"Value", VT_BSTR},
                          {"Status", VT_UI1}, {"RSSI", VT_I2}, {"CV", VT_I2}, {"BattLow", VT_BOOL},
                          {"Error", VT_BOOL}}) {
    // Handlers receive references, so type information shows each parameter as a pointer to its
    // type.
    packet_arrived.params.push_back(ParamDesc{name, static_cast<VARTYPE>(VT_BYREF | vt),
                                              static_cast<USHORT>(PARAMFLAG_FIN | PARAMFLAG_FOUT)});
  }
  // Not marked dual, unlike the default interface, because it can be reached only through
  // IDispatch. TypeInfo::Invoke turns this description away before the null invoke pointer could
  // be used.
  lib.events = InterfaceDesc{"__DataProvider",
                             DIID___DataProvider,
                             {DIID___DataProvider_v0, DIID___DataProvider_v1, DIID___DataProvider_v2,
                              DIID___DataProvider_v3, DIID___DataProvider_v4},
                             TKIND_DISPATCH,
                             static_cast<WORD>(TYPEFLAG_FHIDDEN | TYPEFLAG_FNONEXTENSIBLE),
                             {packet_arrived},
                             0,
                             {}};

  lib.enums = {
      {"Data_Type",
       GUID_Data_Type,
       {{"DT_NONE", DT_NONE}, {"DT_UINT8", DT_UINT8}, {"DT_UINT16", DT_UINT16},
        {"DT_INT32", DT_INT32}, {"DT_FLOAT", DT_FLOAT}, {"DT_STRING", DT_STRING},
        {"DT_BINARY", DT_BINARY}, {"DT_INTERFACE", DT_INTERFACE}}},
      {"Response_Type",
       GUID_Response_Type,
       {{"RT_ACK", RT_ACK}, {"RT_NOBASE", RT_NOBASE}, {"RT_NORESPONSE", RT_NORESPONSE},
        {"RT_NAK", RT_NAK}, {"RT_INVALID_DATA", RT_INVALID_DATA}}},
  };
  // Pairs a name with each identifier also found in the default interface's earlier_iids; a
  // further version has to be entered in both places.
  lib.aliases = {{"DataProvider___v0", IID_DataProvider___v0},
                 {"DataProvider___v1", IID_DataProvider___v1},
                 {"DataProvider___v2", IID_DataProvider___v2},
                 {"DataProvider___v3", IID_DataProvider___v3},
                 {"DataProvider___v4", IID_DataProvider___v4}};
  return lib;
}

// Folds ASCII letters only, so the outcome does not depend on the locale: "datatag" matches
// "DataTag". The cast to unsigned char keeps a byte such as 0xE9 at 0x00E9, where sign extension
// could make it 0xFFE9.
bool SameNameIgnoringCase(std::u16string_view a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = static_cast<unsigned char>(b[i]);
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const LibraryDesc& Library() {
  // Built on first use, with initialisation that is thread-safe in C++11 and later, and constant
  // afterwards. Its address must not change, since type information objects keep references into
  // it and TypeInfo::Invoke compares addresses.
  static const LibraryDesc lib = Build();
  return lib;
}

// Kind is part of the key because a getter and a setter may share a dispid, as
// BaseStationChannel's do at 0x68030030.
const MemberDesc* InterfaceDesc::Find(DISPID dispid, Kind want) const {
  for (const auto& m : members)
    if (m.dispid == dispid && m.kind == want) return &m;
  return nullptr;
}

const MemberDesc* InterfaceDesc::FindAny(DISPID dispid) const {
  for (const auto& m : members)
    if (m.dispid == dispid) return &m;
  return nullptr;
}

// True for the current identifier and the earlier ones. It does not cover IUnknown or IDispatch,
// which a caller must test for separately.
bool InterfaceDesc::Accepts(REFIID riid) const {
  if (riid == iid) return true;
  for (const auto& e : earlier_iids)
    if (riid == e) return true;
  return false;
}

// names[0] is the member and the rest are its parameters, whose ids are their positions: for
// ReadPacketEx, "RSSI" gives 3. An unknown member leaves all ids at DISPID_UNKNOWN.
HRESULT GetIDsOfNames(const InterfaceDesc& iface, REFIID riid, LPOLESTR* names, UINT count,
                      DISPID* ids) {
  if (!(riid == GUID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  if (count == 0) return S_OK;
  if (!names || !ids) return E_POINTER;
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  const MemberDesc* member = nullptr;
  std::u16string_view wanted = names[0] ? std::u16string_view(names[0]) : std::u16string_view();
  for (const auto& m : iface.members) {
    if (SameNameIgnoringCase(wanted, m.name)) {
      member = &m;
      break;
    }
  }
  if (!member) return DISP_E_UNKNOWNNAME;
  ids[0] = member->dispid;
  HRESULT hr = S_OK;
  for (UINT i = 1; i < count; ++i) {
    std::u16string_view arg = names[i] ? std::u16string_view(names[i]) : std::u16string_view();
    for (std::size_t p = 0; p < member->params.size(); ++p) {
      // A null name is compared as an empty string and would match the unnamed value of a property
      // put if nameless parameters were not skipped.
      if (!member->params[p].name.empty() && SameNameIgnoringCase(arg, member->params[p].name))
        ids[i] = static_cast<DISPID>(p);
    }
    // Carries on after a miss, so the caller gets the ids that were found along with the error.
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

// Checks the shape of the call, picks the member by dispid and flags, and runs its thunk. Errors
// of the call itself are returned directly; a failure of the member becomes DISP_E_EXCEPTION, with
// the details in excep when the caller supplied one.
HRESULT Invoke(_DataProvider* self, DISPID dispid, REFIID riid, WORD flags, DISPPARAMS* params,
               VARIANT* result, EXCEPINFO* excep, UINT* arg_err) {
  if (!(riid == GUID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  // Arrays the counts promise but the caller left out: refused before any
  // member reads them (and not reported as the member's own failure).
  if (params && ((params->cArgs && !params->rgvarg) || params->cNamedArgs > params->cArgs ||
                 (params->cNamedArgs && !params->rgdispidNamedArgs)))
    return E_INVALIDARG;
  const InterfaceDesc& iface = Library().dispatch;
  const MemberDesc* member = nullptr;
  // Puts are settled first and have no fallback, so an assignment to a read-only property ends in
  // DISP_E_MEMBERNOTFOUND and does not call the getter.
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    member = iface.Find(dispid, Kind::PropertyPut);
  } else {
    // A method may be called as a property get and a get as a method, as
    // automation clients do when they read a result.
    if (flags & DISPATCH_PROPERTYGET) member = iface.Find(dispid, Kind::PropertyGet);
    // Pair called with only DISPATCH_PROPERTYGET is found here as a method, and ReadPacket called
    // with only DISPATCH_METHOD is found by the next line as a getter.
    if (!member && (flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)))
      member = iface.Find(dispid, Kind::Method);
    if (!member && (flags & DISPATCH_METHOD)) member = iface.Find(dispid, Kind::PropertyGet);
  }
  if (!member) return DISP_E_MEMBERNOTFOUND;
  // Done before the call, so that a failing call leaves the caller an empty variant and not
  // uninitialised memory.
  if (result) VariantInit(result);
  HRESULT hr = member->invoke(self, params, result, arg_err);
  // The mask keeps the facility bits and drops the severity and sign bits. DISP_E_TYPEMISMATCH,
  // 0x80020005, gives 2 and is returned as it is; TELQUIN_E_VALUE_OUT_OF_RANGE, 0x800403EC, gives
  // 4 and goes on to be reported as an exception.
  if (SUCCEEDED(hr) || (hr >> 16 & 0x7FF) == 2 /* FACILITY_DISPATCH: a call error */) return hr;
  // The member failed: hand its error to the caller as a dispatch exception.
  if (excep) {
    // Clears the whole structure, including the deferred fill-in pointer, which a caller might
    // otherwise follow.
    std::memset(excep, 0, sizeof *excep);
    excep->scode = hr;
    IErrorInfo* info = nullptr;
    // GetErrorInfo takes the error object off the thread, so the reference is ours to release and
    // a later failure does not pick up this text. The strings copied from it belong to the caller.
    if (GetErrorInfo(0, &info) == S_OK && info) {
      info->GetSource(&excep->bstrSource);
      info->GetDescription(&excep->bstrDescription);
      info->GetHelpFile(&excep->bstrHelpFile);
      info->GetHelpContext(&excep->dwHelpContext);
      info->Release();
    } else {
      // With no error object on the thread, the source is still named by the progid, and the
      // description stays null.
      excep->bstrSource = BstrFromUtf8(Library().progid);
    }
  }
  return DISP_E_EXCEPTION;
}

}  // namespace telquin::typelib
