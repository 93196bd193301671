/*
 * Deletes cached tiles from Redis, never putting more than kKeysPerCommand keys in one DEL.
 * delete_cache_keys splits a list of keys into such batches. purge_bbox_tiles scans a layer's bbox
 * index sorted set, deletes every tile whose bounds touch a given extent together with its gzip
 * entry, and drops those keys from the index. purge_tile_cover drains a LayerTileCover batch by
 * batch. Each returns the number of keys Redis reports as deleted.
 */
#include "tileway/tile_purge.hpp"

#include "tileway/cache_keys.hpp"
#include "tileway/tile_encoding.hpp"

#include <algorithm>
#include <string_view>

namespace tileway {
namespace {

// A DEL of this many keys takes Redis well under a millisecond.
constexpr std::size_t kKeysPerCommand = 512;

host::awaitable<std::int64_t> delete_batch(const BinaryRedisCache& cache,
                                           std::vector<std::string>::const_iterator first,
                                           std::vector<std::string>::const_iterator last) {
    // The command's string_views point into these strings, so they must stay alive until the reply
    // comes.
    std::vector<std::string> full_keys;
    full_keys.reserve(static_cast<std::size_t>(last - first));
    for (auto key = first; key != last; ++key)
        full_keys.push_back(cache._make_key(*key));
    std::vector<std::string_view> command{"DEL"};
    command.insert(command.end(), full_keys.begin(), full_keys.end());
    const auto reply = co_await cache.redis().command(command);
    // DEL's reply counts only the keys that existed.
    co_return reply.integer;
}

}  // namespace

host::awaitable<std::int64_t> delete_cache_keys(const BinaryRedisCache& cache,
                                                const std::vector<std::string>& keys) {
    std::int64_t deleted = 0;
    for (auto first = keys.begin(); first != keys.end();) {
        // For example, 1100 keys go as DELs of 512, 512 and 76; an empty list sends no command and
        // returns 0.
        const auto last =
            first + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                        kKeysPerCommand, static_cast<std::size_t>(keys.end() - first)));
        deleted += co_await delete_batch(cache, first, last);
        first = last;
    }
    co_return deleted;
}

bool boxes_touch(const TileBounds& a, const TileBounds& b) {
    // Closed intervals: two boxes that only share an edge or a corner touch.
    return a.minx <= b.maxx && b.minx <= a.maxx && a.miny <= b.maxy && b.miny <= a.maxy;
}

host::awaitable<std::int64_t> purge_bbox_tiles(const BinaryRedisCache& cache,
                                               const std::string& layer_name,
                                               const std::vector<TileBounds>& extents) {
    const std::string index = bbox_index_key(cache.key_namespace(), layer_name);
    // The whole index comes back in one reply.
    const std::vector<std::string_view> listing{"ZRANGE", index, "0", "-1"};
    const auto listed = co_await cache.redis().command(listing);
    std::vector<std::string> stale;
    std::vector<std::string_view> unlisting{"ZREM", index};
    for (const auto& entry : listed.elements) {
        const auto key = entry.str.view();
        const auto box = bbox_key_bounds(key);
        // A key whose bounds cannot be read stays in the index and in the cache.
        if (!box)
            continue;
        // The key's corners are rounded to whole metres: a metre more on every side.
        const TileBounds widened{box->minx - 1, box->miny - 1, box->maxx + 1, box->maxy + 1};
        if (std::none_of(extents.begin(), extents.end(),
                         [&](const TileBounds& extent) { return boxes_touch(widened, extent); }))
            continue;
        stale.emplace_back(key);
        // The gzip entry goes with its tile, so the deleted count can include both.
        stale.push_back(gzip_cache_key(key));
        unlisting.push_back(key);
    }
    // With nothing stale, neither DEL nor ZREM is sent; ZREM needs at least one member.
    if (stale.empty())
        co_return 0;
    const std::int64_t deleted = co_await delete_cache_keys(cache, stale);
    // The index is trimmed only after the deletes; if a DEL throws, the keys stay listed and a
    // later purge finds them again.
    co_await cache.redis().command(unlisting);
    co_return deleted;
}

host::awaitable<std::int64_t> purge_tile_cover(const BinaryRedisCache& cache,
                                               LayerTileCover& cover) {
    std::int64_t deleted = 0;
    std::vector<std::string> keys;
    // Each round deletes up to kKeysPerCommand keys of the cover; a round that yields no keys ends
    // the loop.
    while (cover.next_keys(keys, kKeysPerCommand) > 0) {
        deleted += co_await delete_batch(cache, keys.begin(), keys.end());
        // Cleared so that each DEL holds only the keys of one round.
        keys.clear();
    }
    co_return deleted;
}

}  // namespace tileway
