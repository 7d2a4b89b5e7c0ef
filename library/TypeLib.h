#pragma once
// The type library, described once: identities, members in vtable order,
// dispids, parameters, help. Dispatch, name lookup, type information and
// registration all read this description.
#include <span>
#include <string>
#include <vector>

#include "library/Telquin.h"

namespace telquin::typelib {

enum class Kind { Method, PropertyGet, PropertyPut };

struct ParamDesc {
  std::string name;  // empty for the value of a property put
  VARTYPE vt;        // VT_BYREF | base for in/out; VT_ARRAY | element for arrays
  USHORT flags;      // PARAMFLAG_FIN / FOUT
};

// Calls the member on an object with arguments from a dispatch call.
using Invoker = HRESULT (*)(_DataProvider* self, DISPPARAMS* params, VARIANT* result,
                            UINT* arg_err);

struct MemberDesc {
  std::string name;
  Kind kind;
  DISPID dispid;
  std::vector<ParamDesc> params;  // without the result
  VARTYPE result;                 // VT_EMPTY when the member returns nothing
  DWORD help_context;
  std::string help_string;        // empty = none
  int vtable_slot;                // counting IUnknown's and IDispatch's seven
  Invoker invoke;                 // null for event members (called on sinks, not on us)
};

struct InterfaceDesc {
  std::string name;
  GUID iid;
  std::vector<GUID> earlier_iids;  // accepted wherever iid is
  TYPEKIND kind;
  WORD flags;
  std::vector<MemberDesc> members;
  DWORD help_context;
  std::string help_string;

  const MemberDesc* Find(DISPID dispid, Kind kind) const;
  const MemberDesc* FindAny(DISPID dispid) const;
  bool Accepts(REFIID riid) const;
};

struct EnumDesc {
  std::string name;
  GUID guid;
  std::vector<std::pair<std::string, LONG>> values;  // each member's help string is its name
};

struct AliasDesc {  // hidden alias entries for the earlier default-interface identifiers
  std::string name;
  GUID iid;
};

struct LibraryDesc {
  std::string name;
  std::string help_string;
  std::string help_file;
  GUID libid;
  WORD major, minor;
  LCID lcid;
  std::string class_name;
  GUID clsid;
  std::string progid;
  InterfaceDesc dispatch;  // _DataProvider
  InterfaceDesc events;    // __DataProvider
  std::vector<EnumDesc> enums;
  std::vector<AliasDesc> aliases;
};

const LibraryDesc& Library();

// Dispatch over the description, for _DataProvider's IDispatch members.
HRESULT GetIDsOfNames(const InterfaceDesc& iface, REFIID riid, LPOLESTR* names, UINT count,
                      DISPID* ids);
HRESULT Invoke(_DataProvider* self, DISPID dispid, REFIID riid, WORD flags, DISPPARAMS* params,
               VARIANT* result, EXCEPINFO* excep, UINT* arg_err);

// Type information for one interface (AddRef'd).
ITypeInfo* CreateTypeInfo(const InterfaceDesc& iface);

}  // namespace telquin::typelib
