#include "SampleCounter.h"

#include <Kel/Life.h>

#include <unistd.h>

namespace Sample {

class SampleCounter::KelFileDesc : public Kel::FileDescriptor::Notifiee {
 public:
  // Qualified: inside the owner, plain Notifiee names the owner's own interface.
  KelFileDesc(Kel::Ptr<Kel::FileDescriptor> const& fd, SampleCounter* counter)
      : Kel::FileDescriptor::Notifiee(fd), counter_(counter) {}
  void counterIs(SampleCounter* counter) { counter_ = counter; }
  void onReadableCount() override {
    if (counter_) counter_->handleReadable();
  }
  void onWritableCount() override {
    if (counter_) counter_->handleWritable();
  }
  void onNotifier() override {
    onReadableCount();
    if (!zombie()) onWritableCount();
  }

 private:
  SampleCounter* counter_;  // plain back pointer, never counted
};

Kel::Ptr<SampleCounter> SampleCounter::SampleCounterIs(Kel::Name const& name,
                                                       Kel::Ptr<Kel::FileDescriptor> const& fileDesc) {
  return new SampleCounter(name, fileDesc);
}

SampleCounter::SampleCounter(Kel::Name const& name, Kel::Ptr<Kel::FileDescriptor> const& fileDesc)
    : Entity(name), fileDesc_(fileDesc), kelFileDesc_(new KelFileDesc(fileDesc, this)) {}

SampleCounter::~SampleCounter() {
  kelFileDesc_->zombieIs(true);
  kelFileDesc_->counterIs(nullptr);
  kelFileDesc_ = nullptr;
}

void SampleCounter::fileDescIs(Kel::Ptr<Kel::FileDescriptor> const& fileDesc) {
  Kel::Ptr<Kel::FileDescriptor> const wanted = fileDesc;
  if (!attrIs(fileDesc_, wanted)) return;
  // The reactor's handlers run first, and their observers may drop or re-point the counter.
  Kel::Keep const keep(this);
  kelFileDesc_->notifierIs(wanted);
  if (fileDesc_ != wanted) return;
  notify(fileDescId, &NotifieeConst::onFileDesc);
}

// The new value is returned as computed: an observer may have dropped the counter.
U32 SampleCounter::bytesInc(U32 n) {
  U32 const v = bytes_ + n;
  if (attrIs(bytes_, v)) notify(bytesId, &NotifieeConst::onBytes);
  return v;
}

U32 SampleCounter::writableCountInc(U32 n) {
  U32 const v = writableCount_ + n;
  if (attrIs(writableCount_, v)) notify(writableCountId, &NotifieeConst::onWritableCount);
  return v;
}

void SampleCounter::handleReadable() {
  // A few reads per notification; what is left is reported again at the next turn.
  char buf[512];
  U32 got = 0;
  for (int reads = 0; reads < 8; ++reads) {
    ssize_t n = ::read(fileDesc_->descriptor(), buf, sizeof buf);
    if (n > 0) {
      got += U32(n);
      continue;
    }
    // The peer has gone: stop listening, or the loop reports the hang-up at every turn.
    if (n == 0) fileDesc_->notifyOnReadableIs(false);
    break;
  }
  if (got) bytesInc(got);
}

}  // namespace Sample
