#include "build_lock.hpp"

#include "failures.hpp"
#include "tileway/cache_keys.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <random>
#include <vector>

namespace tileway {
namespace {

// KEYS: the lock, the tile; ARGV: the token, the lock's life in milliseconds. The stored tile
// as {1, bytes}; {2} when the lock was free and is now the caller's; {0} when another holds it.
constexpr const char* kClaimScript = R"(local tile = redis.call('GET', KEYS[2])
if tile then return {1, tile} end
if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then return {2} end
return {0})";

// KEYS: the lock; ARGV: the token. Deletes the lock only while it is still the caller's: one
// that expired may have been taken by another process since.
constexpr const char* kReleaseScript = R"(if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('DEL', KEYS[1])
end
return 0)";

enum class ClaimReply { held = 0, stored = 1, taken = 2 };

std::string new_token() {
    static std::mt19937_64 random{std::random_device{}()};
    return fmt::format("{:016x}{:016x}", random(), random());
}

host::awaitable<void> pause(BuildLock::Clock::duration how_long) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, how_long);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

host::awaitable<void> release(host::awaitable<host::redis::Reply> command) {
    try {
        co_await host::wait_for(std::move(command), RedisBudget::kPerRequest);
    } catch (const std::exception&) {
        // The lock expires on its own.
    }
}

}  // namespace

BuildLock::BuildLock(const Service& service, const std::string& cache_key,
                     std::chrono::milliseconds ttl)
    : service_(service),
      lock_key_(build_lock_key(service.cache().key_namespace(), cache_key)),
      tile_key_(service.cache()._make_key(cache_key)),
      token_(new_token()),
      ttl_ms_(std::to_string(ttl.count())) {}

BuildLock::~BuildLock() {
    if (!held_)
        return;
    const std::vector<std::string_view> args{"EVAL", kReleaseScript, "1", lock_key_, token_};
    try {
        host::spawn_background(release(service_.redis_client().command(args)));
    } catch (const std::exception&) {
        // Off the event loop (a shutdown): the lock expires on its own.
    }
}

host::awaitable<BuildLock::Claim> BuildLock::claim(const RedisBudget& budget,
                                                   Clock::time_point deadline) {
    const std::vector<std::string_view> args{"EVAL",    kClaimScript, "2",    lock_key_,
                                             tile_key_, token_,       ttl_ms_};
    for (const RedisBudget* allowance = &budget;; allowance = nullptr) {
        host::redis::Reply reply;
        try {
            // Later attempts each get a budget of their own: the time between is not Redis's.
            const auto limit = allowance ? allowance->next_wait(RedisBudget::kPerRequest)
                                         : RedisBudget().next_wait(RedisBudget::kPerRequest);
            reply = co_await host::wait_for(service_.redis_client().command(args), limit);
        } catch (const std::exception& e) {
            rethrow_if_cancelled(e);
            co_return Claim{};
        }
        if (reply.type != host::redis::Reply::Type::array || reply.elements.empty())
            co_return Claim{};
        switch (static_cast<ClaimReply>(reply.elements[0].integer)) {
            case ClaimReply::stored:
                if (reply.elements.size() == 2)
                    co_return Claim{std::move(reply.elements[1].str)};
                co_return Claim{};
            case ClaimReply::taken:
                held_ = true;
                co_return Claim{};
            case ClaimReply::held:
                break;
        }
        if (Clock::now() + kPollInterval >= deadline)
            co_return Claim{.timed_out = true};
        co_await pause(kPollInterval);
    }
}

}  // namespace tileway
