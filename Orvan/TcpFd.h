#pragma once
// One TCP socket descriptor as an entity, and its only owner: it opens a stream socket in a
// namespace or accepts one from a listening TcpFd, hands the descriptor to a descriptor
// activity while enabled (non-blocking from then on), and closes it, directly, when cleaned
// up or destroyed. Users switch readiness notifications on through the forwarding accessors.
#include <Kel/Activity.h>
#include <Kel/Collections.h>
#include <Kel/Entity.h>
#include <Orvan/BasicTypes.h>
#include <Orvan/NamespaceName.h>

#include <iosfwd>

namespace Orvan {

class TcpFd : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { sdId = Kel::firstAttributeId, fileDescId, enabledId, initializedId };
  class NotifieeConst : public Kel::NotifieeOf<TcpFd, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onSd() {}
    virtual void onFileDesc() {}
    virtual void onEnabled() {}
    virtual void onInitialized() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    TcpFd* notifier() const { return const_cast<TcpFd*>(NotifieeConst::notifier()); }
  };

  // A new TcpFd holding the socket, or null with errno kept. Any family but ipv4 and ipv6
  // is a broken precondition.
  static Kel::Ptr<TcpFd> socket(AddressFamily af, NamespaceName const& networkNamespace);
  // Accepts one connection on the listener's descriptor; the socket belongs to the
  // listener's namespace, which networkNamespace only names in the trace.
  static Kel::Ptr<TcpFd> socketAccept(Kel::Ptr<TcpFd> const& listener, AddressFamily af,
                                      NamespaceName const& networkNamespace);

  int sd() const noexcept { return sd_; }
  void sdIs(int sd);
  Kel::Ptr<Kel::FileDescriptor> fileDesc() const noexcept { return fileDesc_.get(); }
  Kel::Ptr<Kel::FileDescriptor> fileDescIs(Kel::Name const& name);
  Kel::Ptr<Kel::FileDescriptor> fileDescDel() { return fileDesc_.del(); }
  bool enabled() const noexcept { return enabled_; }
  // True: an activity named "TcpFd" watches sd, non-blocking. False: the activity goes, the
  // socket stays open. Nothing once cleaned up.
  void enabledIs(bool b);
  bool initialized() const noexcept { return initialized_; }
  void initializedIs(bool b);
  // Disables, then closes the descriptor; only the first call does anything.
  void cleanup();
  void handleInitialized();

  // The activity's, -1 or false without one; the switches need one (enabled).
  int descriptor() const noexcept;
  bool notifyOnReadable() const noexcept;
  void notifyOnReadableIs(bool b);
  bool notifyOnWritable() const noexcept;
  void notifyOnWritableIs(bool b);
  bool notifyOnException() const noexcept;
  void notifyOnExceptionIs(bool b);

  // "<sd=3 enabled=1 notifyOnReadable=1 notifyOnWritable=0>"
  Kel::String8 formatDerivedType() const;

  Kel::TypeInfo const& fwkType() const override;

 protected:
  TcpFd();
  ~TcpFd() override;

 private:
  friend Kel::Ptr<TcpFd> tcpFdFactory();
  Kel::FileDescriptor& activity() const;

  int sd_ = -1;
  Kel::ChildAttr<Kel::FileDescriptor> fileDesc_{*this, fileDescId, "fileDesc",
                                               [this] { notify(fileDescId, &NotifieeConst::onFileDesc); }};
  bool enabled_ = false;
  bool initialized_ = false;
};

Kel::Ptr<TcpFd> tcpFdFactory();

// The text form, or "NULL".
std::ostream& operator<<(std::ostream& os, TcpFd const* fd);
std::ostream& operator<<(std::ostream& os, Kel::Ptr<TcpFd> const& fd);

}  // namespace Orvan
