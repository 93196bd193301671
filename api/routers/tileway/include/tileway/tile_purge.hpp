#pragma once

#include "host/runtime.hpp"
#include "tileway/cache.hpp"
#include "tileway/tile_cover.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tileway {

// Deletes `keys` (relative to the cache's namespace) in DEL commands of a few hundred keys, one
// after the other, so that the requests sharing the Redis connection never queue behind one
// long command; returns how many of them existed. Deleting is idempotent: several processes may
// purge the same keys. Redis failures reach the caller.
host::awaitable<std::int64_t> delete_cache_keys(const BinaryRedisCache& cache,
                                                const std::vector<std::string>& keys);

// Deletes the keys of every tile of `cover`, computed from the grid (no SCAN): the cover is
// walked batch by batch and never becomes a list. Returns how many keys existed.
host::awaitable<std::int64_t> purge_tile_cover(const BinaryRedisCache& cache,
                                               LayerTileCover& cover);

// True when the two rectangles share a point.
bool boxes_touch(const TileBounds& a, const TileBounds& b);

// Deletes the layer's bounding-box tiles (and their gzip copies) whose box touches one of
// `extents` (EPSG:3857), found in the layer's bbox index (cache_keys.hpp) rather than by SCAN,
// and takes them off the index. Returns how many keys existed. Redis failures reach the caller.
host::awaitable<std::int64_t> purge_bbox_tiles(const BinaryRedisCache& cache,
                                               const std::string& layer_name,
                                               const std::vector<TileBounds>& extents);

}  // namespace tileway
