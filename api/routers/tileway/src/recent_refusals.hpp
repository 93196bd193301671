#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tileway {

// The rate-limit counters this process saw over their limit in their current window. A request
// under such a counter is counted before its tile is read, rather than at the same time: while
// its client stays over the limit it costs a count, never a tile's bytes on the connection that
// other clients' tiles come through. Only the order changes: every request is still counted in
// Redis, which alone decides. Bounded: when full, the expired entries go, and then all. Used on
// the event loop only.
class RecentRefusals {
  public:
    using Clock = std::chrono::steady_clock;

    // A window lasts one second from its first count, so no refusal outlives this.
    static constexpr auto kWindow = std::chrono::seconds(1);
    static constexpr std::size_t kCapacity = 4096;

    void refused(const std::string& rate_key, Clock::time_point now = Clock::now()) {
        if (until_.size() >= kCapacity)
            forget_expired(now);
        until_[rate_key] = now + kWindow;
    }

    bool refused_lately(const std::string& rate_key, Clock::time_point now = Clock::now()) const {
        const auto found = until_.find(rate_key);
        return found != until_.end() && found->second > now;
    }

  private:
    void forget_expired(Clock::time_point now) {
        std::erase_if(until_, [now](const auto& entry) { return entry.second <= now; });
        if (until_.size() >= kCapacity)
            until_.clear();
    }

    std::unordered_map<std::string, Clock::time_point> until_;
};

}  // namespace tileway
