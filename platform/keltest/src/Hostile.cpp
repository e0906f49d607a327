/*
 * Drives one hostile case: code under test reports each attribute through hit(), which either
 * records it or performs the case's action once. waitFor() runs the activity loop until a
 * condition holds, and cuts the wait short after the action. The descriptor helpers compare open
 * descriptors before and after, to show what was left open.
 */
#include <KelTest/Hostile.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace KelTest {

char const* hostilePhaseName(HostilePhase phase) noexcept {
  static char const* const names[] = {"enable", "receive", "transmit", "error", "disable"};
  return U32(phase) < hostilePhases ? names[U32(phase)] : "?";
}

char const* hostileActionName(HostileAction action) noexcept {
  static char const* const names[] = {"none", "drop", "disable", "reconfigure"};
  return U32(action) < 4 ? names[U32(action)] : "?";
}

// Searches from the type itself up through its bases, so the nearest match wins; an unknown id
// comes back as its number.
std::string hostileAttrName(Kel::TypeInfo const* type, Kel::AttributeId id) {
  for (Kel::TypeInfo const* t = type; t; t = t->base())
    for (Kel::AttrInfo const& a : t->attrs())
      if (a.id == id) return a.name;
  return std::to_string(id);
}

std::vector<std::string> hostileDescriptors() {
  std::vector<std::string> fds;
  DIR* const d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  int const own = ::dirfd(d);
  while (dirent const* e = ::readdir(d)) {
    // The stream's own descriptor is closed before the caller sees the list, so it is left out.
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    char target[256] = {};
    ssize_t const n = ::readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
    fds.push_back(std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, size_t(n)) : "?"));
  }
  ::closedir(d);
  return fds;
}

// Number and target are compared together: with "5 -> /a" before and "5 -> /b" now, descriptor 5
// counts as added.
std::string hostileDescriptorsAdded(std::vector<std::string> const& before) {
  std::string added;
  for (std::string const& fd : hostileDescriptors())
    if (std::find(before.begin(), before.end(), fd) == before.end()) added += " " + fd;
  return added;
}

std::string HostileRun::caseName(HostileCase const& c) const {
  return std::string(type_ ? type_->name() : "?") + " " + hostilePhaseName(c.phase) + "/" +
         hostileAttrName(type_, c.attr) + "/" + hostileActionName(c.action);
}

bool HostileRun::hit(Kel::AttributeId attr) {
  if (!driving_) return false;
  // A case without action is the survey: each phase and attribute pair is kept once, in order of
  // first sight.
  if (case_.action == HostileAction::none) {
    std::pair<HostilePhase, Kel::AttributeId> const p(phase_, attr);
    if (std::find(seen_.begin(), seen_.end(), p) == seen_.end()) seen_.push_back(p);
    return false;
  }
  if (fired_ || phase_ != case_.phase || attr != case_.attr) return false;
  // Set before acting, so a hit raised from within the action can't fire it again.
  fired_ = true;
  act(case_.action);
  return true;
}

bool HostileRun::waitFor(std::function<bool()> const& pred, double realSeconds) {
  using Clock = std::chrono::steady_clock;
  auto const deadline = Clock::now() + std::chrono::duration<double>(realSeconds);
  auto m = Kel::activityManager();
  // After the action what was awaited may never come: a few turns without waiting, then on.
  int turnsAfterAction = 0;
  while (!gone() && !pred()) {
    if (fired_) {
      // Gives up after 100 turns, or sooner when a turn reports false.
      if (++turnsAfterAction > 100 || !turn()) break;
      continue;
    }
    double const left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0.0) break;
    m->runOnce(std::min(left, 0.01));
  }
  return !gone() && pred();
}

}  // namespace KelTest
