/*
 * Three notifying containers: two sets keep one plain value per Entry, and a directory keeps one
 * ResponseSet per name. The accessors forward to a collection member, which is constructed with
 * the owner, an attribute identifier and a callback; the callback leads through the class's own
 * notify method to the notifiee method taking the key. A notifiee is thus told which key is
 * concerned and reads the value back from its notifier. Requests and responses share the key type
 * but no state, so nothing here pairs a response with its request or removes one with the other.
 */
#pragma once
// The RIB's next-hop requests and their answers, exchanged per VRF by the platform's
// processes (nothing in the library reads them):
//   RequestSet   Entry -> U32 (request)
//   ResponseDir  VRF name -> ResponseSet
//   ResponseSet  Entry -> bool (response)
//
// The type names, attribute names and identifiers of each TypeInfo are what other processes
// read. The collections keep the neighbour directories' rules (Orvan/NeighborDir.h).
// Destroying a directory deletes its sets one by one, each notified; a set's entries go
// silently.
#include <Kel/Collections.h>
#include <Kel/Entity.h>
#include <Orvan/ArpTypes.h>

namespace Arp::RibNextHop {

// The U32 is stored and handed back as it is; this class gives it no meaning.
class RequestSet : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { requestId = Kel::firstAttributeId };
  class NotifieeConst : public Kel::NotifieeOf<RequestSet, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    // The overloads share one name, so a derived notifiee that overrides one of them hides the
    // other from calls made through the derived type.
    virtual void onRequest(Entry const&) {}
    virtual void onRequestkelImmediate() {}
    virtual void onRequest() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    RequestSet* notifier() const { return const_cast<RequestSet*>(NotifieeConst::notifier()); }
  };

  using RequestColl = Kel::ValueColl<Entry, U32>;
  using KelRequest = RequestColl::Map::Entry;

  explicit RequestSet(Kel::Name const& n) : Entity(n) {}

  U32 request(Entry const& e) const { return request_.get(e); }
  // Needed to tell a stored 0 from a missing entry, since request() gives 0 for both.
  bool requestHas(Entry const& e) const { return request_.has(e); }
  void requestIs(Entry const& e, U32 v) { request_.is(e, v); }
  RequestColl::Iterator newRequest(Entry const& e, U32 v) { return request_.create(e, v); }
  // The removed value: 0 both when nothing was removed and when 0 was.
  U32 requestDel(Entry const& e) { return request_.del(e); }
  U32 requestDel(RequestColl::Iterator const& it) { return request_.del(it); }
  void requestDelAll() { request_.delAll(); }
  // Changes nothing in the collection: a direct call only notifies for e.
  void requestNotify(Entry const& e) { notify(requestId, &NotifieeConst::onRequest, e); }
  U32 requests() const noexcept { return request_.size(); }
  RequestColl::Iterator requestIter() const noexcept { return request_.begin(); }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  // The callback captures this, so it is tied to this very object. The identifier given here must
  // stay the one requestNotify passes.
  RequestColl request_{*this, requestId, [this](Entry const& e) { requestNotify(e); }};
};

class ResponseSet : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { responseId = Kel::firstAttributeId };
  class NotifieeConst : public Kel::NotifieeOf<ResponseSet, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onResponse(Entry const&) {}
    virtual void onResponsekelImmediate() {}
    virtual void onResponse() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    ResponseSet* notifier() const { return const_cast<ResponseSet*>(NotifieeConst::notifier()); }
  };

  using ResponseColl = Kel::ValueColl<Entry, bool>;
  using KelResponse = ResponseColl::Map::Entry;

  explicit ResponseSet(Kel::Name const& n) : Entity(n) {}

  bool response(Entry const& e) const { return response_.get(e); }
  // A false response is still an entry: after responseIs(e, false), response(e) is false and this
  // is true; after responseDel(e), response(e) is still false but this is false too.
  bool responseHas(Entry const& e) const { return response_.has(e); }
  void responseIs(Entry const& e, bool v) { response_.is(e, v); }
  ResponseColl::Iterator newResponse(Entry const& e, bool v) { return response_.create(e, v); }
  // The removed value: false both when nothing was removed and when false was.
  bool responseDel(Entry const& e) { return response_.del(e); }
  bool responseDel(ResponseColl::Iterator const& it) { return response_.del(it); }
  void responseDelAll() { response_.delAll(); }
  void responseNotify(Entry const& e) { notify(responseId, &NotifieeConst::onResponse, e); }
  U32 responses() const noexcept { return response_.size(); }
  ResponseColl::Iterator responseIter() const noexcept { return response_.begin(); }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  ResponseColl response_{*this, responseId, [this](Entry const& e) { responseNotify(e); }};
};

class ResponseDir : public Kel::Entity {
 public:
  // The same number as requestId and responseId, so an identifier means something only together
  // with its class.
  enum AttrId : Kel::AttributeId { vrfId = Kel::firstAttributeId };
  class NotifieeConst : public Kel::NotifieeOf<ResponseDir, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onVrf(Kel::Name const&) {}
    virtual void onVrfkelImmediate() {}
    virtual void onVrf() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    ResponseDir* notifier() const { return const_cast<ResponseDir*>(NotifieeConst::notifier()); }
  };

  using VrfColl = Kel::InstColl<Kel::Name, ResponseSet>;

  explicit ResponseDir(Kel::Name const& n) : Entity(n) {}
  // Done in the body because vrf_ and the ResponseDir part still exist here, and the callback of
  // vrf_ uses both through this.
  ~ResponseDir() override { vrf_.delAll(); }  // members deleted one by one, notified

  Kel::Ptr<ResponseSet> vrf(Kel::Name const& n) const { return vrf_.get(n); }
  // The set is built only if the collection calls the lambda, which holds n by reference and so
  // must not outlive this call.
  Kel::Ptr<ResponseSet> vrfIs(Kel::Name const& n) { return vrf_.is(n, [&] { return make(n); }); }
  Kel::Ptr<ResponseSet> newVrf(Kel::Name const& n) { return vrf_.create(n, [&] { return make(n); }); }
  // The returned pointer shares ownership, so the caller can still read the set once it has left
  // the directory.
  Kel::Ptr<ResponseSet> vrfDel(Kel::Name const& n) { return vrf_.del(n); }
  Kel::Ptr<ResponseSet> vrfDel(VrfColl::Iterator const& it) { return vrf_.del(it); }
  void vrfDelAll() { vrf_.delAll(); }
  void vrfNotify(Kel::Name const& n) { notify(vrfId, &NotifieeConst::onVrf, n); }
  U32 vrfs() const noexcept { return vrf_.size(); }
  VrfColl::Iterator vrfIter() const noexcept { return vrf_.begin(); }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  // The key becomes the set's own name, so a set made here can be traced back to its entry.
  static Kel::Ptr<ResponseSet> make(Kel::Name const& n) { return new ResponseSet(n); }

  VrfColl vrf_{*this, vrfId, [this](Kel::Name const& n) { vrfNotify(n); }};
};

Kel::Ptr<RequestSet> requestSetFactory(Kel::Name const& name);
Kel::Ptr<ResponseDir> responseDirFactory(Kel::Name const& name);

}  // namespace Arp::RibNextHop
