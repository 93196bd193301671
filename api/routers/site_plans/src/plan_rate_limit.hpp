#pragma once

#include "host/http.hpp"
#include "host/redis.hpp"
#include "host/request_counter.hpp"
#include "host/runtime.hpp"

#include <cstdint>
#include <memory>

namespace site_plans {

// Plans per client in one-second windows of Redis counters under "rate_limit:plots:{client}",
// counted by the host's window counter as the tiles are (the counter's expiry in the same
// MULTI/EXEC, in the form the server's version accepts). Beyond `per_second` the request is
// answered 429. When Redis fails or is slow the plan is drawn anyway, with a warning: the memory
// budget still bounds the damage.
class PlanRateLimit {
  public:
    PlanRateLimit(std::shared_ptr<host::redis::Client> redis, std::int64_t per_second,
                  host::redis::CounterExpiry expiry = host::redis::CounterExpiry::detect);

    host::awaitable<void> enforce(const host::http::Request& request) const;

  private:
    std::shared_ptr<host::redis::Client> redis_;
    // Remembers the form it chose for the server: shared by the copies of this limit.
    std::shared_ptr<host::redis::RequestCounter> counter_;
    std::int64_t per_second_;
};

}  // namespace site_plans
