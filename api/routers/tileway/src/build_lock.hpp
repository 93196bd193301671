#pragma once

// One build of a tile at a time across the processes that share a Redis. The process that is
// about to build a tile takes a short lock on it (SET NX PX with a token of its own); another
// process that finds the lock taken waits, reading now and then whether the tile has been
// stored, and builds it itself once the lock is gone without a tile (the builder failed, or the
// tile was empty and so not stored) or has expired. The lock lives a little longer than the
// build's time limit, so a builder that ends in time still holds it; it is let go by its holder
// only, once the tile's store is queued.

#include "host/bytes.hpp"
#include "host/runtime.hpp"
#include "redis_budget.hpp"
#include "tileway/service.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace tileway {

class BuildLock {
  public:
    using Clock = std::chrono::steady_clock;

    // How often a process waiting for another one's build looks whether it is done.
    static constexpr auto kPollInterval = std::chrono::milliseconds(50);

    // The lock on building the tile cached under `cache_key`, not taken yet; `ttl` is how long
    // it lives once taken.
    BuildLock(const Service& service, const std::string& cache_key, std::chrono::milliseconds ttl);
    // Lets the lock go (in the background, behind every command sent before) when it was taken.
    ~BuildLock();
    BuildLock(const BuildLock&) = delete;
    BuildLock& operator=(const BuildLock&) = delete;

    struct Claim {
        std::optional<host::Bytes> stored = std::nullopt;  // what another process stored meanwhile
        bool timed_out = false;  // another process held the lock past the deadline
    };
    // Waits until this process may build the tile (the lock is taken, or Redis cannot be asked:
    // the tile is then built without it), the tile is stored by another process, or `deadline`
    // passes while another holds the lock. The first attempt waits at most what is left of
    // `budget`. Only cancellation throws.
    host::awaitable<Claim> claim(const RedisBudget& budget, Clock::time_point deadline);

  private:
    const Service& service_;
    std::string lock_key_;
    std::string tile_key_;
    std::string token_;
    std::string ttl_ms_;
    bool held_ = false;
};

}  // namespace tileway
