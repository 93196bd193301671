#pragma once

// How a tile goes to one client: gzip-compressed when the client takes it, with the strong
// entity tag of what is sent, and 304 without a body when the client already holds it.

#include "host/bytes.hpp"
#include "host/http.hpp"
#include "host/runtime.hpp"
#include "rate_limit.hpp"
#include "tileway/service.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tileway {

struct TileBody {
    host::Bytes body;
    std::string etag;
    bool gzip = false;
};

// Where a tile is kept in the cache: its key, how long, and the account its bytes (and its gzip
// entry's) are charged to, if any.
struct TileSlot {
    std::string cache_key;
    std::int64_t ttl;
    std::optional<CacheAccount> account = std::nullopt;
};

// A tile just built, or found stored by another process while this one waited for it, shared by
// every request that waited: what its clients are sent is worked out once.
struct BuiltTile {
    host::Bytes raw;
    std::string tag = {};    // the content tag of `raw`, once a client needed it
    host::Bytes entry = {};  // the gzip entry, once a gzip client needed it
};

// The body for this client from the raw tile and its gzip entry (see tile_encoding.hpp).
TileBody tile_body(const host::Bytes& raw, const host::Bytes& entry, bool gzip);

// The cached tile for this client, from what was read under the tile's key (`read`: the gzip
// entry for a gzip client, else the raw tile with its tag); null on a miss. A tile cached without
// its gzip entry gets one now, stored in the background in `slot`; a gzip client whose entry is
// missing costs one more read, of the raw tile, within what is left of `budget` (none when the
// first read failed).
host::awaitable<std::optional<TileBody>> cached_tile_body(const Service& service,
                                                          const TileSlot& slot, CachedRead& read,
                                                          bool gzip, const RedisBudget& budget);

// Reads what cached_tile_body needs for this client, each read bounded by `timeout` and, with
// `budget`, by what is left of it.
host::awaitable<CachedRead> read_cached_tile(const Service& service, const std::string& cache_key,
                                             double timeout, bool gzip,
                                             const RedisBudget* budget = nullptr);

// Stores a built tile's raw bytes in the background in `slot`.
void store_built_tile(const Service& service, const TileSlot& slot, const BuiltTile& tile);

// The body of a built tile for one client. The first gzip client makes the gzip entry and stores
// it in `slot`; a tile only ever sent raw leaves it to its first hit (see cached_tile_body).
TileBody built_tile_body(const Service& service, const TileSlot& slot, BuiltTile& tile, bool gzip);

// 200 with the body, or 304 when If-None-Match names its tag; both carry Cache-Control with
// `max_age` (when given), X-Cache with `x_cache` (when given), Vary and the ETag.
host::http::Response tile_answer(const host::http::Request& request, TileBody tile,
                                 std::optional<std::int64_t> max_age, const char* x_cache);

}  // namespace tileway
