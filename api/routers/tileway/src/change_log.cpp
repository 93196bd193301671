/*
 * Gathers the tile cache keys touched by recorded changes, deletes them, and turns a change into a
 * JSON event whose extent is in degrees. add ignores layers missing from LAYER_CONFIG and hands
 * each present extent to add_extent. add_extent keeps small covers as keys in a set, shared across
 * edits, and large covers as walkers. It also keeps every extent per layer. purge deletes the set,
 * walks each large cover, then purges bbox tiles by those extents, summing the counts.
 */
#include "tileway/change_log.hpp"

#include "tileway/catalogue.hpp"
#include "tileway/tile_grid.hpp"
#include "tileway/tile_purge.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tileway {
namespace {

// Covers up to this many tiles are listed, so that neighbouring edits share their tiles; larger
// ones are walked when purged, so that memory stays small whatever the extent.
constexpr std::int64_t kListedCoverLimit = 20000;
constexpr std::size_t kKeysPerStep = 512;

// Inverse spherical Mercator from metres to degrees; x = kEarthRadius·π gives 180.
double longitude(double x) {
    return x / kEarthRadius * 180.0 / std::numbers::pi;
}

double latitude(double y) {
    return std::atan(std::sinh(y / kEarthRadius)) * 180.0 / std::numbers::pi;
}

// The union of the old and new extents; at least one must be present, which change_event checks
// before calling.
TileBounds covering(const ChangeRecord& change) {
    if (!change.old_extent)
        return *change.new_extent;
    if (!change.new_extent)
        return *change.old_extent;
    const TileBounds& a = *change.old_extent;
    const TileBounds& b = *change.new_extent;
    return {std::min(a.minx, b.minx), std::min(a.miny, b.miny), std::max(a.maxx, b.maxx),
            std::max(a.maxy, b.maxy)};
}

}  // namespace

void ChangedTiles::add(const ChangeRecord& change) {
    if (!LAYER_CONFIG.contains(change.layer))
        return;
    for (const auto& extent : {change.old_extent, change.new_extent})
        if (extent)
            add_extent(change.layer, *extent);
}

void ChangedTiles::add_extent(const std::string& layer, const TileBounds& extent) {
    extents_[layer].push_back(extent);
    // The cover spans zooms 1 to MAX_ZOOM and is widened by the clipping buffer.
    LayerTileCover cover(layer, extent, 1, MAX_ZOOM, Margin::clipping_buffer);
    if (cover.size() > kListedCoverLimit) {
        large_.push_back(std::move(cover));
        return;
    }
    std::vector<std::string> keys;
    // Drains the cover into keys, 512 at a time, until next_keys returns 0.
    while (cover.next_keys(keys, kKeysPerStep) > 0) {
    }
    // The set drops keys that neighbouring edits have already listed.
    listed_.insert(keys.begin(), keys.end());
}

host::awaitable<std::int64_t> ChangedTiles::purge(const BinaryRedisCache& cache) {
    const std::vector<std::string> keys(listed_.begin(), listed_.end());
    std::int64_t deleted = co_await delete_cache_keys(cache, keys);
    for (LayerTileCover cover : large_)  // a copy: the cover is used up by walking it
        deleted += co_await purge_tile_cover(cache, cover);
    // Bbox tiles are purged against every extent of the layer, small or large.
    for (const auto& [layer, extents] : extents_)
        deleted += co_await purge_bbox_tiles(cache, layer, extents);
    co_return deleted;
}

nlohmann::ordered_json change_event(const ChangeRecord& change) {
    nlohmann::ordered_json event;
    event["layer"] = change.layer;
    // A change with neither extent gets no "extent" field.
    if (change.old_extent || change.new_extent) {
        const TileBounds box = covering(change);
        event["extent"] = {longitude(box.minx), latitude(box.miny), longitude(box.maxx),
                           latitude(box.maxy)};
    }
    return event;
}

}  // namespace tileway
