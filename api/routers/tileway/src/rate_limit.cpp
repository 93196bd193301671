#include "rate_limit.hpp"

#include "failures.hpp"
#include "host/metrics.hpp"
#include "recent_refusals.hpp"
#include "tileway/tile_encoding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace tileway {
namespace {

void warn_rate_limit(const Service& service, const RateLimit& rule, const char* error) {
    if (rule.log_failures)
        service.logger()->warn("Rate limit check failed: {}", error);
}

void refuse_if_over(const Service& service, const RateLimit& rule, const std::string& rate_key,
                    std::int64_t request_count) {
    if (request_count > rule.limit) {
        host::metrics::add(host::metrics::kRateLimitRefusals, {{"limit", rule.metric_label}});
        service.recent_refusals().refused(rate_key);
        throw host::http::HTTPException(429, rule.detail);
    }
}

std::string rate_key_of(const RateLimit& rule, const host::http::Request& request) {
    return rule.key_prefix + client_ip(request);
}

const char* what_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

std::string client_ip(const host::http::Request& request) {
    if (!request.client_host || request.client_host->empty())
        return "unknown";
    return *request.client_host;
}

host::awaitable<void> enforce_rate_limit(const Service& service, const host::http::Request& request,
                                         const RateLimit& rule, const RedisBudget& budget) {
    const std::string rate_key = rate_key_of(rule, request);
    std::int64_t request_count = 0;
    try {
        const auto wait = budget.next_wait(host::seconds_to_duration(5.0));
        request_count = co_await host::wait_for(service.request_counter().count(rate_key), wait);
    } catch (const std::exception& e) {
        rethrow_if_cancelled(e);
        warn_rate_limit(service, rule, e.what());
        co_return;
    }
    refuse_if_over(service, rule, rate_key, request_count);
}

namespace {

using Clock = std::chrono::steady_clock;
using Commands = std::vector<std::vector<std::string_view>>;

// Runs `other` while the request is counted: its result once both are done, or HTTPException
// 429 as soon as the count says so (`other` is then abandoned). The count has a connection of
// its own, so the bytes `other` reads never hold it up. `other` must fail only by cancellation.
template <typename T>
host::awaitable<T> while_counting(const Service& service, const host::http::Request& request,
                                  const RateLimit& rule, const RedisBudget& budget,
                                  host::awaitable<T> other) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    auto [order, count_error, other_error, result] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, enforce_rate_limit(service, request, rule, budget),
                           asio::deferred),
            asio::co_spawn(executor, std::move(other), asio::deferred))
            .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    (void)order;
    if (count_error)
        std::rethrow_exception(count_error);
    if (other_error)
        std::rethrow_exception(other_error);
    co_return std::move(result);
}

// Whether every notice of a changed key that Redis sent before now has been read (a round trip
// on the connection that receives them); false when that cannot be known in time.
host::awaitable<bool> notices_caught_up(const Service& service, const RedisBudget& budget) {
    static const Commands no_transaction;
    try {
        const auto wait = budget.next_wait(host::seconds_to_duration(1.0));
        auto outcome =
            co_await service.redis_client().transaction_with_barrier(no_transaction, wait);
        co_return outcome.barrier;
    } catch (const std::exception& e) {
        rethrow_if_cancelled(e);
    }
    co_return false;
}

// A kept copy of the tile, if it is still the tile of the shared cache: the request is counted
// meanwhile, unless `counted_already` says it was. Null when there is no kept copy, it was
// invalidated, or the notices could not be caught up with (then the caller reads Redis); the
// count has been made either way when `counted_already` is set.
host::awaitable<std::optional<host::NearCache::Kept>> kept_tile(
    const Service& service, const host::http::Request& request, const RateLimit& rule,
    const std::string& full_key, const RedisBudget& budget, bool& counted_already) {
    if (!service.redis_client().tracking() || !service.kept_tiles().find(full_key))
        co_return std::nullopt;
    // Awaited into named locals: GCC 12 miscompiles a co_await inside the condition.
    bool caught_up = false;
    if (counted_already) {
        caught_up = co_await notices_caught_up(service, budget);
    } else {
        counted_already = true;
        caught_up = co_await while_counting(service, request, rule, budget,
                                            notices_caught_up(service, budget));
    }
    if (!caught_up)
        co_return std::nullopt;
    co_return service.kept_tiles().find_kept(full_key);
}

// The replies to `reads`, written together, or the failure that stopped them.
struct Replies {
    std::vector<host::redis::Outcome> commands;
    std::exception_ptr error;
};

host::awaitable<Replies> read_together(const Service& service, const Commands& reads,
                                       const RedisBudget& budget, double timeout) {
    static const Commands no_transaction;
    Replies replies;
    try {
        const auto wait = budget.next_wait(host::seconds_to_duration(timeout));
        auto outcome =
            co_await service.redis_client().transaction_and_commands(no_transaction, reads, wait);
        replies.commands = std::move(outcome.commands);
    } catch (const std::exception& e) {
        rethrow_if_cancelled(e);
        replies.error = std::current_exception();
    }
    co_return replies;
}

// The cached bytes in a GET's outcome, or null on a miss or a failure (warned, and `failed` set).
std::optional<host::Bytes> read_value(const Service& service, const std::string& cache_key,
                                      host::redis::Outcome& read, bool& failed) {
    if (read.error) {
        service.logger()->warn("Cache get failed for {}: {}", cache_key, what_of(read.error));
        failed = true;
        return std::nullopt;
    }
    if (read.reply.is_nil())
        return std::nullopt;
    if (read.reply.type != host::redis::Reply::Type::string) {
        service.logger()->warn("Cache get failed for {}: Unexpected reply type to GET", cache_key);
        failed = true;
        return std::nullopt;
    }
    return std::move(read.reply.str);
}

// Keeps a value read tracked in the process's copy until the key's expiry (`ttl`, the PTTL
// reply), unless a notice came while it travelled (the tracking epoch moved) or the key is gone.
void keep_read_value(const Service& service, const std::string& full_key, const host::Bytes& value,
                     const host::redis::Outcome& ttl, Clock::time_point sent, std::uint64_t epoch,
                     const host::Bytes& tag) {
    auto& redis = service.redis_client();
    if (!redis.tracking() || redis.tracking_epoch() != epoch || ttl.error ||
        ttl.reply.type != host::redis::Reply::Type::integer || ttl.reply.integer == -2)
        return;
    const auto expires = ttl.reply.integer >= 0
                             ? sent + std::chrono::milliseconds(ttl.reply.integer)
                             : sent + std::chrono::hours(1);
    service.kept_tiles().store(full_key, value, expires, tag);
}

}  // namespace

host::Bytes content_tag_in(const host::redis::Reply& reply) {
    if (reply.type != host::redis::Reply::Type::string || reply.str.size() != kContentTagSize)
        return {};
    return reply.str;
}

host::awaitable<CachedRead> enforce_rate_limit_and_read(
    const Service& service, const host::http::Request& request, const RateLimit& rule,
    const std::string& cache_key, double cache_timeout, const RedisBudget& budget, bool read_tag) {
    const std::string full_key = service.cache()._make_key(cache_key);
    bool counted_already = false;
    if (service.recent_refusals().refused_lately(rate_key_of(rule, request))) {
        co_await enforce_rate_limit(service, request, rule, budget);
        counted_already = true;
    }
    if (auto kept = co_await kept_tile(service, request, rule, full_key, budget, counted_already))
        co_return CachedRead{std::move(kept->value), std::move(kept->tag)};

    // The gzip entry's key, written on the frame: no allocation for a tile's key.
    std::array<char, 192> tag_key_buffer;
    const auto tag_key_end =
        fmt::format_to_n(tag_key_buffer.data(), tag_key_buffer.size(), "{}:gz:{}",
                         service.cache().key_namespace(), cache_key);
    const std::string_view tag_key(tag_key_buffer.data(),
                                   std::min(tag_key_end.size, tag_key_buffer.size()));
    read_tag = read_tag && tag_key_end.size <= tag_key_buffer.size();
    static constexpr std::string_view kTagEnd = kContentTagEnd;

    // Read from Redis, while the request is counted unless it was above. A tracked read (CLIENT
    // CACHING YES just before it) may be kept when no notice came while it travelled. Only a key
    // found by an earlier read is tracked: a tile still to be built, as on every miss, is not
    // worth a tracking record in Redis and the notice its own store would then send back.
    auto& redis = service.redis_client();
    auto& kept_tiles = service.kept_tiles();
    const bool keep = redis.tracking() && kept_tiles.was_found(full_key);
    Commands reads;
    if (keep)
        reads.push_back({"CLIENT", "CACHING", "YES"});
    reads.push_back({"GET", full_key});
    if (keep)
        reads.push_back({"PTTL", full_key});
    if (read_tag)
        reads.push_back({"GETRANGE", tag_key, "0", kTagEnd});
    const auto epoch = redis.tracking_epoch();
    const auto sent = Clock::now();
    auto read = read_together(service, reads, budget, cache_timeout);
    Replies replies;
    if (counted_already)
        replies = co_await std::move(read);
    else
        replies = co_await while_counting(service, request, rule, budget, std::move(read));
    if (replies.error) {
        service.logger()->warn("Cache get failed for {}: {}", cache_key, what_of(replies.error));
        CachedRead failed_read;
        failed_read.failed = true;
        co_return failed_read;
    }
    bool failed = false;
    auto value = read_value(service, cache_key, replies.commands[keep ? 1 : 0], failed);
    const auto& tag_read = replies.commands.back();
    host::Bytes tag = read_tag && !tag_read.error ? content_tag_in(tag_read.reply) : host::Bytes();
    const bool found = value && !value->empty();
    if (found && !keep)
        kept_tiles.note_found(full_key);
    if (found && keep)
        keep_read_value(service, full_key, *value, replies.commands[2], sent, epoch, tag);
    co_return CachedRead{std::move(value), std::move(tag), failed};
}

}  // namespace tileway
