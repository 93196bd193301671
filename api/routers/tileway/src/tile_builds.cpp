/*
 * Runs tile builds so that each cache key is built once at a time, and caps how many builds each
 * client may lead at once. Within the process, `SingleFlight` lets later requests for the same key
 * join the running build. Across processes, a `BuildLock` makes a builder either wait for
 * another's build or take the tile it stored. A build's outcome (refused, built or empty) is
 * turned into an HTTP answer separately by `build_answer`.
 */
#include "tile_builds.hpp"

#include "build_lock.hpp"
#include "host/metrics.hpp"

#include <chrono>
#include <utility>

namespace tileway {
namespace {

// The build lock outlives the statement's time limit by this much, so a build that ends in
// time, and its store, are done while it holds the lock.
constexpr auto kLockMargin = std::chrono::seconds(2);

// One build a client has in flight, counted while it lives.
class ClientBuild {
  public:
    // Increments the client's count on construction and decrements it on destruction. The entry is
    // erased at zero, so the map holds only clients with builds running.
    ClientBuild(std::unordered_map<std::string, std::size_t>& counts, const std::string& client)
        : counts_(&counts), client_(client) {
        ++counts[client];
    }
    // The moved-from object gets a null map pointer, so its destructor leaves the count alone.
    ClientBuild(ClientBuild&& other) noexcept
        : counts_(std::exchange(other.counts_, nullptr)), client_(std::move(other.client_)) {}
    ClientBuild(const ClientBuild&) = delete;
    ClientBuild& operator=(const ClientBuild&) = delete;
    ClientBuild& operator=(ClientBuild&&) = delete;
    ~ClientBuild() {
        if (!counts_)
            return;
        auto found = counts_->find(client_);
        if (--found->second == 0)
            counts_->erase(found);
    }

  private:
    std::unordered_map<std::string, std::size_t>* counts_;
    std::string client_;
};

[[noreturn]] void answer_wait_timeout(const Service& service, const FailureAnswers& failures) {
    service.logger()->error("{}", failures.timeout.log);
    throw host::http::HTTPException(failures.timeout.status, failures.timeout.detail);
}

}  // namespace

std::optional<host::http::Response> build_answer(const Service& service,
                                                 const host::http::Request& request,
                                                 const TileSlot& slot, const BuildOutcome& outcome,
                                                 bool gzip, std::optional<std::int64_t> max_age,
                                                 const char* x_cache) {
    // An empty outcome gives null, leaving the caller to choose the answer for a tile with no
    // data.
    switch (outcome.kind) {
        case BuildOutcome::Kind::refused: {
            host::metrics::add(host::metrics::kRateLimitRefusals, {{"limit", "builds"}});
            auto response = host::http::error_response(
                429, "Too many tiles being built at once for this client.");
            response.headers.emplace_back("Retry-After", "1");
            return response;
        }
        case BuildOutcome::Kind::built:
            return tile_answer(request, built_tile_body(service, slot, *outcome.tile, gzip),
                               max_age, x_cache);
        case BuildOutcome::Kind::empty:
            break;
    }
    return std::nullopt;
}

host::awaitable<BuildOutcome> TileBuilds::run(const Service& service, const BuildRequest& request,
                                              const RedisBudget& budget, Build build) {
    const std::string& key = request.slot.cache_key;
    std::optional<ClientBuild> counted;
    // Only a request that will lead a new build is counted or refused; one joining a key already
    // in flight never is. For example, with a cap of 2 and two builds running, a new key is
    // refused while a key in flight is joined. Nothing suspends between this check and
    // `flights_.run`, so the answer still holds when the run starts.
    if (!flights_.in_flight(key)) {
        const auto running = builds_of_client_.find(request.client);
        if (running != builds_of_client_.end() && running->second >= builds_per_client_)
            co_return BuildOutcome{BuildOutcome::Kind::refused, nullptr};
        // `counted` lives until `run` returns, so the count holds for the whole build.
        counted.emplace(builds_of_client_, request.client);
    }
    std::shared_ptr<BuiltTile> tile;
    try {
        // The limit bounds only a joiner's wait; on timeout it gets the configured timeout answer.
        tile = co_await flights_.run(
            key, [&] { return lead(service, request, budget, build); },
            host::seconds_to_duration(request.time_limit));
    } catch (const host::TimeoutError&) {
        answer_wait_timeout(service, request.failures);
    }
    if (!tile)
        co_return BuildOutcome{BuildOutcome::Kind::empty, nullptr};
    co_return BuildOutcome{BuildOutcome::Kind::built, std::move(tile)};
}

host::awaitable<std::shared_ptr<BuiltTile>> TileBuilds::lead(const Service& service,
                                                             const BuildRequest& request,
                                                             const RedisBudget& budget,
                                                             const Build& build) {
    const auto limit = host::seconds_to_duration(request.time_limit);
    // The lock's expiry is the time limit plus `kLockMargin`. For example, a 10-second limit gives
    // a 12000 ms lock.
    BuildLock lock(service, request.slot.cache_key,
                   std::chrono::duration_cast<std::chrono::milliseconds>(limit + kLockMargin));
    auto claim = co_await lock.claim(budget, BuildLock::Clock::now() + limit);
    if (claim.timed_out)
        answer_wait_timeout(service, request.failures);
    // Another process built and stored the tile while the lock was waited for, so it is used as
    // is.
    if (claim.stored)
        co_return std::make_shared<BuiltTile>(BuiltTile{.raw = std::move(*claim.stored)});
    std::optional<host::Bytes> bytes;
    try {
        bytes = co_await build();
    } catch (...) {
        answer_current_failure(service.logger(), request.failures);
    }
    // A build that yields no bytes, or zero bytes, is reported as empty and never stored.
    if (!bytes || bytes->empty())
        co_return nullptr;
    auto tile = std::make_shared<BuiltTile>(BuiltTile{.raw = std::move(*bytes)});
    // Queued before the lock is let go (as `lock` ends), on the same connection: a process
    // waiting for this build finds the tile once the lock is gone.
    store_built_tile(service, request.slot, *tile);
    co_return tile;
}

}  // namespace tileway
