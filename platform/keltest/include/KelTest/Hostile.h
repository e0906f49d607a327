#pragma once
// The hostile reactor: one fixture for every type that notifies. Its reactor watches one
// object (the subject) and, at the first notification of one attribute in one phase of a
// drive (enable, receive, transmit, error, disable), does what the platform lets any reactor
// do: drops every outside reference to the subject, disables it, or changes its configuration.
// The drive then goes on with whatever is left. A case passes when no sanitizer report and no
// assertion stopped the process, the notification came, a disable took effect, nothing was
// told from a destructor, and once the subject is gone no descriptor and no counted object is
// left over.
//
// A type's test gives a Hostile<T>::Subject: how to make the subject, a reactor on it (derived
// from HostileReactor<T::NotifieeConst>, each onX calling hit(xId) first and returning when it
// is true, else doing what a plain user does), a step per phase, and what "disable" and
// "change the configuration" mean for T. survey() drives once without acting and lists every
// (phase, attribute) notified, times the three actions; run(case) plays one case, so each
// known fault is a named test; sweep() plays every case the survey found.
#include <Kel/Entity.h>
#include <KelTest/Time.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace KelTest {

enum class HostilePhase : U8 { enable, receive, transmit, error, disable };
inline constexpr U32 hostilePhases = 5;
// none is the survey's: the reactor only records what it is told.
enum class HostileAction : U8 { none, drop, disable, reconfigure };

char const* hostilePhaseName(HostilePhase phase) noexcept;
char const* hostileActionName(HostileAction action) noexcept;
// The attribute's name in type or one of its bases, else its number.
std::string hostileAttrName(Kel::TypeInfo const* type, Kel::AttributeId id);
// The process's open descriptors as "<number> -> <target>", and those of now not in before.
std::vector<std::string> hostileDescriptors();
std::string hostileDescriptorsAdded(std::vector<std::string> const& before);

struct HostileCase {
  HostilePhase phase;
  Kel::AttributeId attr;
  HostileAction action;
};

// The half of the fixture its reactors and steps talk to.
class HostileRun {
 public:
  HostileRun() = default;
  HostileRun(HostileRun const&) = delete;
  HostileRun& operator=(HostileRun const&) = delete;

  // Told by the reactor at every notification of attr. True when the case's action ran in this
  // call: the reactor returns at once, as the subject may be gone.
  bool hit(Kel::AttributeId attr);
  HostilePhase phase() const noexcept { return phase_; }
  // The case's action has run.
  bool fired() const noexcept { return fired_; }
  // Turns the loop until pred() holds or the subject is gone; once the action has run, at most
  // a hundred turns without waiting, ending at one that delivers nothing. pred() as it ends.
  bool waitFor(std::function<bool()> const& pred, double realSeconds = 5.0);
  std::string caseName(HostileCase const& c) const;

 protected:
  virtual ~HostileRun() = default;
  virtual void act(HostileAction action) = 0;
  virtual bool gone() const noexcept = 0;
  // The (phase, attribute) pairs of the survey, in the order first met.
  std::vector<std::pair<HostilePhase, Kel::AttributeId>> seen_;
  HostileCase case_{HostilePhase::enable, 0, HostileAction::none};
  HostilePhase phase_ = HostilePhase::enable;
  Kel::TypeInfo const* type_ = nullptr;
  bool driving_ = false;
  bool fired_ = false;
};

// The base of a type's reactor: holds the subject weakly, so that the run's reference is the
// only outside one.
template <class N>
class HostileReactor : public N {
 public:
  template <class S>
  HostileReactor(S const* subject, HostileRun& run) : N(subject, Kel::Hold::weak), run_(run) {}

 protected:
  // An object tells nobody from its destructor: such a call is a failure, and the reactor
  // returns at once.
  bool hit(Kel::AttributeId id) {
    if (auto const* n = this->notifier(); n && n->references() == 0) {
      ADD_FAILURE() << "told of attribute " << id << " by an object being destroyed";
      return true;
    }
    return run_.hit(id);
  }
  HostileRun& run_;
};

template <class T>
class Hostile : public HostileRun {
 public:
  struct Subject {
    std::function<Kel::Ptr<T>()> make;
    // The reactor on a new subject (a HostileReactor).
    std::function<Kel::Ptr<Kel::NotifieeBase>(T*, HostileRun&)> watch;
    // Indexed by HostilePhase; an empty step is skipped. A step reaches the subject through
    // subject() after every call that may notify: it is null once dropped.
    std::array<std::function<void(Hostile&)>, hostilePhases> phases;
    std::function<void(T&)> disable;
    // Whether the subject is enabled: read after the phase whose notification disabled it,
    // where it must read false (a disable taken back by the call that notified is lost).
    std::function<bool(T const&)> enabled;
    std::function<void(T&)> reconfigure;
    // References the test keeps beside the run's: dropped with it.
    std::function<void()> dropOthers;
    // After the subject is gone: closes what the test opened for this run (its peers).
    std::function<void()> end;
  };

  explicit Hostile(Subject s) : s_(std::move(s)) {}

  T* subject() const noexcept { return subject_.ptr(); }

  std::vector<HostileCase> survey() {
    warm_ = true;
    seen_.clear();
    case_ = {HostilePhase::enable, 0, HostileAction::none};
    start();
    drive();
    finish();
    std::vector<HostileCase> cases;
    for (auto const& [phase, attr] : seen_) {
      cases.push_back({phase, attr, HostileAction::drop});
      if (s_.disable) cases.push_back({phase, attr, HostileAction::disable});
      if (s_.reconfigure) cases.push_back({phase, attr, HostileAction::reconfigure});
    }
    return cases;
  }

  void run(HostileCase const& c) {
    // Once first: what the drive starts for the whole process (a closer thread, a pool) is
    // then no case's leftover.
    if (!warm_) survey();
    std::vector<std::string> const fds = hostileDescriptors();
    S64 const live = Kel::PtrInterface::liveObjects();
    case_ = c;
    start();
    std::string const name = caseName(c);
    SCOPED_TRACE(name);
    // A sanitizer report stops the process: this line names the case it belongs to.
    std::fprintf(stderr, "[ hostile  ] %s\n", name.c_str());
    drive();
    bool const fired = fired_;
    finish();
    EXPECT_TRUE(fired) << name << ": the notification never came";
    // A descriptor may be closed by a closer thread a little later.
    EXPECT_TRUE(runUntil([&] { return hostileDescriptors().size() <= fds.size(); }))
        << name << ": descriptors left open:" << hostileDescriptorsAdded(fds);
    EXPECT_EQ(Kel::PtrInterface::liveObjects(), live) << name << ": objects left alive";
  }

  // Every case of the survey; the number played.
  size_t sweep() {
    std::vector<HostileCase> const cases = survey();
    EXPECT_FALSE(cases.empty()) << "the drive notified nothing";
    for (HostileCase const& c : cases) {
      run(c);
      if (::testing::Test::HasFatalFailure()) break;
    }
    return cases.size();
  }

 protected:
  void act(HostileAction action) override {
    switch (action) {
      case HostileAction::drop:
        if (s_.dropOthers) s_.dropOthers();
        subject_ = nullptr;
        break;
      case HostileAction::disable:
        s_.disable(*subject_);
        break;
      case HostileAction::reconfigure:
        s_.reconfigure(*subject_);
        break;
      case HostileAction::none:
        break;
    }
  }
  bool gone() const noexcept override { return !subject_; }

 private:
  void start() {
    fired_ = false;
    subject_ = s_.make();
    type_ = &subject_->fwkType();
    reactor_ = s_.watch(subject_.ptr(), *this);
  }
  void drive() {
    driving_ = true;
    for (U32 p = 0; p < hostilePhases && subject_; ++p) {
      phase_ = HostilePhase(p);
      bool const before = fired_;
      if (s_.phases[p]) s_.phases[p](*this);
      if (!before && fired_ && case_.action == HostileAction::disable && subject_ && s_.enabled) {
        EXPECT_FALSE(s_.enabled(*subject_)) << caseName(case_) << ": the disable was lost";
      }
    }
    driving_ = false;
  }
  void finish() {
    if (s_.dropOthers) s_.dropOthers();
    subject_ = nullptr;
    settle();
    reactor_ = nullptr;
    if (s_.end) s_.end();
    settle();
  }

  Subject s_;
  bool warm_ = false;
  Kel::Ptr<T> subject_;
  Kel::Ptr<Kel::NotifieeBase> reactor_;
};

}  // namespace KelTest
