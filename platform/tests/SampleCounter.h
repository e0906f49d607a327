#pragma once
// Sample: a counter entity driven by a descriptor reactor. Every owner of a descriptor
// activity copies this shape:
// - the reactor is a nested class named after what it watches (KelFileDesc), holding the
//   activity by counted reference and its owner by a plain back pointer;
// - created directly on an activity no handler runs; pointed at a new one it runs its
//   handlers once, so whatever arrived before is not left waiting;
// - the owner's destructor retires the reactor and clears the back pointer, because a
//   notification pass may still hold the reactor;
// - counters are raised by xInc, which returns the new value.
#include <Kel/Activity.h>
#include <Kel/Entity.h>

namespace Sample {

class SampleCounter : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { fileDescId = Kel::firstAttributeId, bytesId, writableCountId };
  class NotifieeConst : public Kel::NotifieeOf<SampleCounter, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onFileDesc() {}
    virtual void onBytes() {}
    virtual void onWritableCount() {}
  };
  using Notifiee = NotifieeConst;

  static Kel::Ptr<SampleCounter> SampleCounterIs(Kel::Name const& name,
                                                 Kel::Ptr<Kel::FileDescriptor> const& fileDesc = {});

  Kel::Ptr<Kel::FileDescriptor> const& fileDesc() const noexcept { return fileDesc_; }
  void fileDescIs(Kel::Ptr<Kel::FileDescriptor> const& fileDesc);
  U32 bytes() const noexcept { return bytes_; }
  U32 bytesInc(U32 n);
  U32 writableCount() const noexcept { return writableCount_; }
  U32 writableCountInc(U32 n);

 protected:
  ~SampleCounter() override;

 private:
  class KelFileDesc;
  SampleCounter(Kel::Name const& name, Kel::Ptr<Kel::FileDescriptor> const& fileDesc);
  void handleReadable();
  void handleWritable() { writableCountInc(1); }

  Kel::Ptr<Kel::FileDescriptor> fileDesc_;
  Kel::Ptr<KelFileDesc> kelFileDesc_;
  U32 bytes_ = 0;
  U32 writableCount_ = 0;
};

}  // namespace Sample
