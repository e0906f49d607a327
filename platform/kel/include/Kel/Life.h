#pragma once
// Staying sound while reactors run. A reactor may, in any handler, drop the last outside
// reference to what notified it, disable it or change its configuration. So a member function
// that notifies and then goes on keeps the object for the rest of the call with a Kel::Keep, and
// after each notification reads again what it relies on, stopping when a reactor changed it.
// Where a call cannot keep the object it works for (a helper or reactor with a plain back
// pointer to an owner that is still being built, or that is not counted), the owner has a
// Kel::Life and the call watches it: the watch reads dead once the owner's destructor began.
// No destructor notifies: a reactor told from one would meet an object half gone.
#include <Kel/Ptr.h>

namespace Kel {

// Holds a counted object for a scope. An object whose count is 0 (being built, before its
// first Ptr, or being destroyed) is not held: nobody outside can release it then, and a hold
// dropped there would destroy it a second time. The last outside reference dropped during the
// scope destroys the object when the scope ends.
class Keep {
 public:
  explicit Keep(PtrInterface const* object) noexcept {
    if (object && object->references() > 0) p_ = object;
  }
  Keep(Keep const&) = delete;
  Keep& operator=(Keep const&) = delete;

 private:
  Ptr<PtrInterface const> p_;
};

// A token an object owns and a call watches: one allocation with the owner, none per watch.
class Life {
  struct Token : PtrInterface {
    bool alive = true;
  };

 public:
  class Watch {
   public:
    // False from the start of the owner's destructor (or its end()) on.
    bool alive() const noexcept { return token_->alive; }
    explicit operator bool() const noexcept { return alive(); }

   private:
    friend class Life;
    explicit Watch(Ptr<Token const> const& token) noexcept : token_(token) {}
    Ptr<Token const> token_;
  };

  Life() : token_(new Token) {}
  ~Life() { end(); }
  Life(Life const&) = delete;
  Life& operator=(Life const&) = delete;

  Watch watch() const noexcept { return Watch(token_); }
  // For an owner whose destructor lets reactors go before its members are destroyed.
  void end() noexcept { token_->alive = false; }

 private:
  Ptr<Token> const token_;
};

}  // namespace Kel
