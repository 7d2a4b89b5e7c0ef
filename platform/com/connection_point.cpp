/*
 * Implements COM connection points: clients register sinks, get a cookie for each, and the owner
 * sends its events to the sinks still registered. A point has no reference count of its own but
 * passes counting on to its container. Sinks are foreign code that may connect or disconnect while
 * being called or released, so the code works from held copies and looks cookies up again before a
 * call. The enumerators likewise walk a snapshot, untouched by later changes to the list.
 */
#include "platform/com/connection_point.h"

#include "platform/com/object.h"

#include <atomic>

namespace com {
namespace {

// A standard enumerator over a fixed snapshot; clones share the snapshot.
// `Traits` says how an item goes out: Out(const Item&, Element*) hands the
// caller a reference of its own.
template <typename Interface, typename Item, typename Element, const IID& kIid, typename Traits>
class Enumerator final : public SingleInterfaceObject<Interface, kIid> {
 public:
  explicit Enumerator(std::shared_ptr<const std::vector<Item>> items, std::size_t position = 0)
      : items_(std::move(items)), position_(position) {}

  HRESULT Next(ULONG count, Element* out, ULONG* fetched) override {
    // fetched may be left out only when one item is asked for, because S_OK or S_FALSE then
    // already tells whether it came.
    if (!out || (count != 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    while (n < count && position_ < items_->size()) Traits::Out((*items_)[position_++], &out[n++]);
    if (fetched) *fetched = n;
    // A short read returns S_FALSE, but the n items already written still carry references that
    // the caller must release.
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    // position_ stays at or below the size, so this cannot wrap. With three items at position 2,
    // Skip(5) finds one left, moves to 3 and returns S_FALSE.
    const std::size_t left = items_->size() - position_;
    const bool all = count <= left;
    position_ += all ? count : left;
    return all ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }
  // The clone starts at the current position, not at the beginning, and moves independently from
  // then on.
  HRESULT Clone(Interface** out) override {
    if (!out) return E_POINTER;
    *out = new Enumerator(items_, position_);
    return S_OK;
  }

 private:
  ~Enumerator() override = default;
  std::shared_ptr<const std::vector<Item>> items_;
  std::size_t position_;
};

struct ConnectionTraits {
  static void Out(const ConnectionPoint::Connection& c, CONNECTDATA* out) {
    out->pUnk = c.sink.get();
    // get() only lends the pointer, so the caller's own reference has to be added here.
    if (out->pUnk) out->pUnk->AddRef();
    out->dwCookie = c.cookie;
  }
};
using ConnectionEnumerator = Enumerator<IEnumConnections, ConnectionPoint::Connection, CONNECTDATA,
                                        IID_IEnumConnections, ConnectionTraits>;

struct PointTraits {
  static void Out(const ComPtr<IConnectionPoint>& p, IConnectionPoint** out) {
    *out = ComPtr<IConnectionPoint>(p).Detach();
  }
};
using PointEnumerator = Enumerator<IEnumConnectionPoints, ComPtr<IConnectionPoint>, IConnectionPoint*,
                                   IID_IEnumConnectionPoints, PointTraits>;

}  // namespace

ConnectionPoint::ConnectionPoint(IConnectionPointContainer* container, REFIID iid,
                                 std::vector<IID> earlier_iids)
    : container_(container), iid_(iid), earlier_iids_(std::move(earlier_iids)) {}

ConnectionPoint::~ConnectionPoint() { DisconnectAll(); }

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// A reference to the point is counted on the container, so a client holding just the point still
// holds the container. Release here never deletes the point by itself.
ULONG ConnectionPoint::AddRef() { return container_->AddRef(); }

ULONG ConnectionPoint::Release() { return container_->Release(); }

// Reports the current interface id even to a client that found this point through an earlier one.
HRESULT ConnectionPoint::GetConnectionInterface(IID* pIID) {
  if (!pIID) return E_POINTER;
  *pIID = iid_;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
  if (!ppCPC) return E_POINTER;
  container_->AddRef();
  *ppCPC = container_;
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
  if (!pdwCookie) return E_POINTER;
  *pdwCookie = 0;
  if (!pUnkSink) return E_POINTER;
  ComPtr<IDispatch> sink;
  // Stores the IDispatch pointer the sink answers with, not the IUnknown passed in, since events
  // go out through IDispatch. A sink without it is refused, and the cookie stays 0.
  if (FAILED(pUnkSink->QueryInterface(IID_IDispatch, sink.put_void())) || !sink)
    return CONNECT_E_CANNOTCONNECT;
  const DWORD cookie = next_cookie_++;
  if (next_cookie_ == 0) next_cookie_ = 1;  // 0 never names a connection
  connections_.push_back({cookie, std::move(sink)});
  *pdwCookie = cookie;
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD dwCookie) {
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->cookie != dwCookie) continue;
    // Release after the list is consistent again: the sink's release may call back.
    ComPtr<IDispatch> sink = std::move(it->sink);
    connections_.erase(it);
    return S_OK;
  }
  return CONNECT_E_NOCONNECTION;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = new ConnectionEnumerator(std::make_shared<const std::vector<Connection>>(Connections()));
  return S_OK;
}

// Earlier ids let a client that asks for a former version of the event interface reach this same
// point.
bool ConnectionPoint::Accepts(REFIID riid) const {
  if (riid == iid_) return true;
  for (const IID& earlier : earlier_iids_)
    if (riid == earlier) return true;
  return false;
}

std::vector<ConnectionPoint::Connection> ConnectionPoint::Connections() const { return connections_; }

bool ConnectionPoint::IsConnected(DWORD cookie) const {
  for (const auto& c : connections_)
    if (c.cookie == cookie) return true;
  return false;
}

// Calls the sinks connected when the round starts, in list order. One added by a handler waits for
// the next round, and one removed before its turn is skipped. An empty list takes the last path
// and calls nothing.
void ConnectionPoint::ForEachSink(void (*call)(IDispatch*, void*), void* context) const {
  // Events may come by the million: the usual handful of sinks is held on
  // the stack rather than in a copy of the list.
  constexpr std::size_t kOnStack = 8;
  if (connections_.size() == 1) {  // the usual case: one client
    // The local reference keeps the sink alive if it disconnects itself during the call. No cookie
    // check is needed, as nothing has run since the list was read.
    const ComPtr<IDispatch> sink = connections_.front().sink;
    call(sink.get(), context);
    return;
  }
  if (connections_.size() > kOnStack) {
    // The temporary copy lives until the loop ends, so handlers may change connections_ without
    // upsetting the iteration.
    for (const Connection& c : Connections()) {
      if (IsConnected(c.cookie)) call(c.sink.get(), context);
    }
    return;
  }
  struct Held {
    IDispatch* sink[kOnStack];
    DWORD cookie[kOnStack];
    std::size_t count = 0;
    // Being a destructor, this releases the held sinks even when a call throws.
    ~Held() {
      for (std::size_t i = 0; i < count; ++i) sink[i]->Release();
    }
  } held;
  // The array is filled before the first call, because a handler that changes connections_ would
  // invalidate this loop's iterators.
  for (const Connection& c : connections_) {
    held.sink[held.count] = c.sink.get();
    held.cookie[held.count] = c.cookie;
    c.sink->AddRef();
    ++held.count;
  }
  for (std::size_t i = 0; i < held.count; ++i) {
    // With A, B and C held, if A's handler disconnects B, B's cookie is no longer found and C is
    // called next.
    if (IsConnected(held.cookie[i])) call(held.sink[i], context);
  }
}

void ConnectionPoint::DisconnectAll() {
  std::vector<Connection> gone;
  // Swapping first means the sinks are released when connections_ is already empty, so a release
  // that calls back meets a consistent list.
  gone.swap(connections_);
  gone.clear();
}

HRESULT ConnectionPoints::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) const {
  if (!ppCP) return E_POINTER;
  *ppCP = nullptr;
  // The first point that accepts the id wins, so the order of points_ decides if two accept the
  // same one.
  for (ConnectionPoint* point : points_) {
    if (point->Accepts(riid)) {
      point->AddRef();
      *ppCP = point;
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

HRESULT ConnectionPoints::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) const {
  if (!ppEnum) return E_POINTER;
  // Copies the list as it stands now; the move below then hands it to the shared snapshot without
  // a second copy.
  std::vector<ComPtr<IConnectionPoint>> items(points_.begin(), points_.end());
  *ppEnum = new PointEnumerator(std::make_shared<const std::vector<ComPtr<IConnectionPoint>>>(std::move(items)));
  return S_OK;
}

}  // namespace com
