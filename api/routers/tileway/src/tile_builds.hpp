#pragma once

// The builds of tiles under way in this process. A tile missing from the cache is built once
// however many requests ask for it at the same time: in this process the first request builds
// it and the others wait for its outcome (the tile, "empty", or the failure's answer), each at
// most the build's time limit; across the processes on one Redis the build lock (build_lock.hpp)
// lets one build while the others read what it stored. One client may start at most
// kBuildsInFlightPerClient builds at once in a process; waiting for a build costs it nothing.

#include "failures.hpp"
#include "host/bytes.hpp"
#include "host/http.hpp"
#include "host/runtime.hpp"
#include "redis_budget.hpp"
#include "single_flight.hpp"
#include "tile_delivery.hpp"
#include "tileway/service.hpp"
#include "tileway/tile_builder.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace tileway {

// A tile to build, as its endpoint describes it.
struct BuildRequest {
    TileSlot slot;
    std::string client;  // whose builds in flight it counts toward
    // Seconds: the statement's time limit, which is also how long a request waits for a build
    // another request started and, with a margin, how long the build's lock lives.
    double time_limit;
    FailureAnswers failures;  // how a failed build is answered, to every request that waited
};

struct BuildOutcome {
    enum class Kind { built, empty, refused };
    Kind kind;
    std::shared_ptr<BuiltTile> tile;  // the tile, when built
};

// The answer to a build's outcome for this client: the built tile (with `max_age` and
// `x_cache` as tile_answer takes them), or 429 with Retry-After when the build was refused; null
// for an empty tile, which each endpoint answers in its own way.
std::optional<host::http::Response> build_answer(const Service& service,
                                                 const host::http::Request& request,
                                                 const TileSlot& slot, const BuildOutcome& outcome,
                                                 bool gzip, std::optional<std::int64_t> max_age,
                                                 const char* x_cache);

class TileBuilds {
  public:
    // Builds the tile: no row, a null value and no bytes are all an empty tile. Failures pass
    // through (the statement's time limit, database errors).
    using Build = std::function<host::awaitable<std::optional<host::Bytes>>()>;

    explicit TileBuilds(std::size_t builds_per_client = kBuildsInFlightPerClient)
        : builds_per_client_(builds_per_client) {}

    // The tile of `request`, built with `build` by this request unless another is building it,
    // here or in another process on the same Redis. A built tile is stored (raw, in the
    // background) before anyone is answered. A failed build throws the HTTPException its
    // `failures` give, to every request that waited for it; so does a wait past the time
    // limit. `budget` bounds the first Redis step.
    host::awaitable<BuildOutcome> run(const Service& service, const BuildRequest& request,
                                      const RedisBudget& budget, Build build);

  private:
    host::awaitable<std::shared_ptr<BuiltTile>> lead(const Service& service,
                                                     const BuildRequest& request,
                                                     const RedisBudget& budget, const Build& build);

    SingleFlight<std::shared_ptr<BuiltTile>> flights_;
    std::unordered_map<std::string, std::size_t> builds_of_client_;
    std::size_t builds_per_client_;
};

}  // namespace tileway
