/*
 * Limits plan requests per client: each request bumps a Redis counter keyed by the client's host,
 * and a count above per_second_ is refused with 429. Without a Redis client no counter exists and
 * enforce returns at once; a Redis error or a slow counter only logs a warning.
 */
#include "plan_rate_limit.hpp"

#include "host/logging.hpp"
#include "host/metrics.hpp"

#include <chrono>
#include <string>

namespace site_plans {
namespace {

// A counter costs one round trip on loopback; past this the plan goes ahead uncounted.
constexpr auto kCounterTimeLimit = std::chrono::milliseconds(500);

// Requests with no client host, or an empty one, all share the one "unknown" counter.
std::string client_of(const host::http::Request& request) {
    if (!request.client_host || request.client_host->empty())
        return "unknown";
    return *request.client_host;
}

}  // namespace

// counter_ is built only when redis_ is non-null, which is what enforce tests first.
PlanRateLimit::PlanRateLimit(std::shared_ptr<host::redis::Client> redis, std::int64_t per_second,
                             host::redis::CounterExpiry expiry)
    : redis_(std::move(redis)),
      counter_(redis_ ? std::make_shared<host::redis::RequestCounter>(*redis_, expiry) : nullptr),
      per_second_(per_second) {}

host::awaitable<void> PlanRateLimit::enforce(const host::http::Request& request) const {
    if (!counter_)
        co_return;
    std::int64_t count = 0;
    try {
        count = co_await host::wait_for(counter_->count("rate_limit:plots:" + client_of(request)),
                                        kCounterTimeLimit);
    } catch (const host::redis::RedisError& e) {
        host::get_logger()->warn("Plan rate limit check failed: {}", e.what());
        co_return;
    } catch (const host::TimeoutError& e) {
        host::get_logger()->warn("Plan rate limit check failed: {}", e.what());
        co_return;
    }
    // A count equal to per_second_ still passes: with a limit of 5, the sixth request in a window
    // is refused.
    if (count > per_second_) {
        host::metrics::add(host::metrics::kRateLimitRefusals, {{"limit", "plans"}});
        throw host::http::HTTPException(429, "Too many plan requests.");
    }
}

}  // namespace site_plans
