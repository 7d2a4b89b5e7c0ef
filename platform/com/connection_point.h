#pragma once
// Connection points for an object's outgoing (event) interfaces.
//
// The owning object embeds one ConnectionPoint per source interface and a
// ConnectionPoints helper, answers IConnectionPointContainer itself and
// forwards its two methods to the helper. A connection point is part of its
// owner: it holds a plain back pointer to the owner's container interface and
// forwards AddRef/Release to it, so a client holding the connection point
// keeps the whole object alive, and the object's destruction ends the
// connections. Like every object here, it is used on its owner's thread only.
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "platform/com/ptr.h"
#include "platform/com/types.h"

namespace com {

class ConnectionPoint final : public IConnectionPoint {
 public:
  // `iid` is the source interface as it is now; `earlier_iids` are the
  // identifiers it had before, accepted wherever the current one is.
  ConnectionPoint(IConnectionPointContainer* container, REFIID iid, std::vector<IID> earlier_iids = {});
  ~ConnectionPoint();  // releases every connected sink
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;

  // IUnknown: IUnknown and IConnectionPoint; the references are the container's.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IConnectionPoint.
  HRESULT GetConnectionInterface(IID* pIID) override;  // the current identifier
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
  // Connects a sink that answers IDispatch (CONNECT_E_CANNOTCONNECT otherwise);
  // cookies count up from 1 and are never reused.
  HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
  HRESULT Unadvise(DWORD dwCookie) override;  // CONNECT_E_NOCONNECTION for an unknown cookie
  HRESULT EnumConnections(IEnumConnections** ppEnum) override;

  // ---- for the owner ----
  const IID& iid() const { return iid_; }
  // The current identifier or one of the earlier ones.
  bool Accepts(REFIID riid) const;

  struct Connection {
    DWORD cookie;
    ComPtr<IDispatch> sink;
  };
  // The sinks connected now, in the order they connected, each with a
  // reference of its own: a sink may unadvise (and be released by everyone
  // else) while the owner still walks the list.
  std::vector<Connection> Connections() const;
  bool IsConnected(DWORD cookie) const;
  std::size_t ConnectionCount() const { return connections_.size(); }
  // Raises an event: calls `call` once for every sink connected when it
  // starts, skipping those that unadvised meanwhile. Sinks that connect during
  // the walk get the next event. A sink's handler may release the last client
  // reference to the owner: the owner holds a reference to itself around the
  // call (not taken here, so that an owner may still raise events while it is
  // being destroyed).
  template <typename Call>
  void ForEachSink(Call&& call) const {
    // Events may come by the million: no std::function on their way.
    ForEachSink([](IDispatch* sink, void* c) { (*static_cast<std::remove_reference_t<Call>*>(c))(sink); },
                static_cast<void*>(&call));
  }
  void ForEachSink(void (*call)(IDispatch* sink, void* context), void* context) const;
  // Ends every connection (for the owner's shutdown).
  void DisconnectAll();

 private:
  IConnectionPointContainer* container_;
  IID iid_;
  std::vector<IID> earlier_iids_;
  std::vector<Connection> connections_;
  DWORD next_cookie_ = 1;
};

// The owner's IConnectionPointContainer methods, over its connection points.
class ConnectionPoints {
 public:
  ConnectionPoints() = default;
  explicit ConnectionPoints(std::vector<ConnectionPoint*> points) : points_(std::move(points)) {}
  void Add(ConnectionPoint* point) { points_.push_back(point); }  // not owned

  // The point whose current or earlier identifier is `riid`; CONNECT_E_NOCONNECTION otherwise.
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) const;
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) const;

 private:
  std::vector<ConnectionPoint*> points_;
};

}  // namespace com
