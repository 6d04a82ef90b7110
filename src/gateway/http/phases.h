#pragma once

namespace kovra::gateway::http {

// A life that moves on only in the steps `allows(from, to)` names, starting at `first`.
template <typename Phase, bool (*allows)(Phase, Phase)>
class Phases {
 public:
  explicit constexpr Phases(Phase first) noexcept : now_(first) {}

  Phase now() const noexcept { return now_; }
  bool may_enter(Phase next) const noexcept { return allows(now_, next); }
  // Moves on to `next`; false, changing nothing, when the phase it is in does not allow it.
  bool enter(Phase next) noexcept {
    if (!allows(now_, next)) return false;
    now_ = next;
    return true;
  }

 private:
  Phase now_;
};

}  // namespace kovra::gateway::http
