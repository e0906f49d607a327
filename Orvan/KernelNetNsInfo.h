#pragma once
// The published list of the host's named network namespaces and the watcher that keeps it.
//
// A `Root` holds one `Node` per namespace file of the run directory that can be entered,
// reached by the inode number of the file (`netNs`) and by its name (`netNsByName`). Root and
// Node only hold data and notify; the `Manager` keeps the two collections in step: it lists
// the run directory once, then follows it through inotify, and retries files that cannot be
// entered yet once a second on the activity clock. It publishes only through the Root.
#include <Kel/Activity.h>
#include <Kel/Collections.h>
#include <Kel/Entity.h>
#include <Kel/HashMap.h>
#include <Orvan/NamespaceName.h>

namespace KernelNetNsInfo {

class Node : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { iNodeId = Kel::firstAttributeId, ifNameId };
  class NotifieeConst : public Kel::NotifieeOf<Node, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onIfName() {}
  };
  using Notifiee = NotifieeConst;

  explicit Node(U32 iNode) : iNode_(iNode) {}
  U32 iNode() const noexcept { return iNode_; }
  Orvan::NamespaceName const& ifName() const noexcept { return ifName_; }
  void ifNameIs(Orvan::NamespaceName const& name);

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  ~Node() override = default;

 private:
  U32 const iNode_;
  Orvan::NamespaceName ifName_;
};

class Root : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { netNsId = Kel::firstAttributeId, netNsByNameId };
  class NotifieeConst : public Kel::NotifieeOf<Root, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onNetNs(U32) {}
    virtual void onNetNs() {}
    virtual void onNetNsByName(Orvan::NamespaceName const&) {}
    virtual void onNetNsByName() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    Root* notifier() const { return const_cast<Root*>(NotifieeConst::notifier()); }
  };

  using NetNsColl = Kel::InstColl<U32, Node>;
  using NetNsByNameColl = Kel::ValueColl<Orvan::NamespaceName, Kel::Ptr<Node>>;

  explicit Root(Kel::Name const& name);

  Kel::Ptr<Node> netNs(U32 iNode) const { return netNs_.get(iNode); }
  Kel::Ptr<Node> netNsIs(U32 iNode);
  Kel::Ptr<Node> netNsDel(U32 iNode) { return netNs_.del(iNode); }
  void netNsDelAll() { netNs_.delAll(); }
  void netNsNotify(U32 iNode) { notify(netNsId, &NotifieeConst::onNetNs, iNode); }
  U32 netNss() const noexcept { return netNs_.size(); }
  NetNsColl::Iterator netNsIter() const { return netNs_.begin(); }

  Kel::Ptr<Node> netNsByName(Orvan::NamespaceName const& name) const { return netNsByName_.get(name); }
  // A null node removes the entry.
  void netNsByNameIs(Orvan::NamespaceName const& name, Kel::Ptr<Node> const& node);
  Kel::Ptr<Node> netNsByNameDel(Orvan::NamespaceName const& name) { return netNsByName_.del(name); }
  void netNsByNameDelAll() { netNsByName_.delAll(); }
  void netNsByNameNotify(Orvan::NamespaceName const& name) {
    notify(netNsByNameId, &NotifieeConst::onNetNsByName, name);
  }
  U32 netNsByNames() const noexcept { return netNsByName_.size(); }
  NetNsByNameColl::Iterator netNsByNameIter() const { return netNsByName_.begin(); }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  // Every Node leaves `netNs`, each notified; `netNsByName` empties silently.
  ~Root() override;

 private:
  NetNsColl netNs_{*this, netNsId, [this](U32 const& k) { netNsNotify(k); }};
  NetNsByNameColl netNsByName_{*this, netNsByNameId,
                               [this](Orvan::NamespaceName const& k) { netNsByNameNotify(k); }};
};

Kel::Ptr<Root> rootFactory(Kel::Name const& name);

// The watcher of the run directory. Not an entity and not replicated; its trace lines carry
// the name "<unknown>". A file that exists but cannot be entered yet waits in `crudFile`.
class Manager : public Kel::PtrInterface {
 public:
  using CrudFileColl = Kel::HashMap<Kel::String8, bool>;

  // Lists the run directory and sets the watch before it returns; inotify failures throw
  // Kel::ErrnoException (errno kept, empty text). The Root must be empty.
  static Kel::Ptr<Manager> ManagerIs(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Root> const& root);

  Kel::Ptr<Kel::ActivityConfig> const& activityConfig() const noexcept { return config_; }
  void activityConfigIs(Kel::Ptr<Kel::ActivityConfig> const& config) { config_ = config; }
  Kel::Ptr<Root> const& root() const noexcept { return root_; }
  // The activity carrying the inotify descriptor; null while the watcher is inert.
  Kel::Ptr<Kel::FileDescriptor> netnsFd() const noexcept { return netnsFd_; }
  Kel::Ptr<Kel::FileDescriptor> netnsFdIs(Kel::Name const& name);
  // Closes the inotify descriptor, and lets the activity and its reactor go.
  void netnsFdDel();
  Kel::Ptr<Kel::Clock const> clock() const noexcept;
  void clockIs(Kel::Ptr<Kel::Clock const> const& clock);
  void clockDel();
  bool clockRunning() const noexcept { return clockRunning_; }
  void clockRunningIs(bool running) noexcept { clockRunning_ = running; }
  bool crudFile(Kel::String8 const& name) const;
  void crudFileIs(Kel::String8 const& name, bool value);
  bool crudFileDel(Kel::String8 const& name);
  void crudFileDelAll() { crudFile_.clear(); }
  U32 crudFiles() const noexcept { return crudFile_.size(); }
  CrudFileColl::Iterator crudFileIter() const { return crudFile_.begin(); }
  bool initialized() const noexcept { return initialized_; }
  void initializedIs(bool initialized) noexcept { initialized_ = initialized; }

  // Switches notification of both nested reactors.
  void hasNotificationActiveIs(bool active);
  void kelDoZombieReactors(bool zombie);

  // `netNs` is a file name relative to the run directory. A name of more than 150 bytes
  // throws Kel::RangeException where it would become a NamespaceName.
  void addNetNsToRoot(Kel::String8 const& netNs);
  void deleteNetNsFromRoot(Kel::String8 const& netNs);

  void handleInitialized();
  // Lists the run directory and watches it on a new descriptor; the one it had is closed.
  void doInitializeFd();
  void handleNetnsFdReadable();
  void handleTimer();
  void handleDestruction();

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  ~Manager() override;

 private:
  class KelNetnsFd;
  class KelClock;
  Manager(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Root> const& root);
  // addNetNsToRoot for a name from the kernel or the directory: a refused name is traced and
  // the caller goes on with the others.
  void addFoundName(Kel::String8 const& name);
  void deleteFoundName(Kel::String8 const& name);
  // After an inotify queue overflow: the Root and crudFile made equal to the directory.
  void doRelist();
  // Still reading fd: no listener took the descriptor away or had it set up again.
  bool reads(int fd) const noexcept { return netnsFd_ && netnsFd_->descriptor() == fd; }

  Kel::Ptr<Kel::ActivityConfig> config_;
  Kel::Ptr<Root> root_;
  Kel::Ptr<Kel::FileDescriptor> netnsFd_;
  Kel::Ptr<KelNetnsFd> kelNetnsFd_;
  Kel::Ptr<KelClock> kelClock_;
  bool clockRunning_ = false;
  CrudFileColl crudFile_;
  bool initialized_ = false;
};

Kel::Ptr<Manager> managerFactory(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Root> const& root);

}  // namespace KernelNetNsInfo
