/*
 * Builds the Redis key strings for tiles, bbox tiles, centroids, build locks, per-layer bbox byte
 * accounts and indexes, and the SCAN patterns that invalidation deletes by. Tile, bbox and
 * centroid keys are relative, and the cache later puts "namespace:" in front of them. Lock,
 * account and index keys carry the namespace themselves, followed by an underscore, so the
 * namespace-wide pattern does not reach them. bbox_key_bounds reads the corners back out of a bbox
 * key.
 */
#include "tileway/cache_keys.hpp"

#include "tileway/tile_encoding.hpp"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <charconv>

namespace tileway {

std::string tile_cache_key(std::string_view layer_name, std::int64_t z, std::int64_t x,
                           std::int64_t y) {
    return fmt::format("{}:{}:{}:{}", layer_name, z, x, y);
}

void append_tile_keys(std::vector<std::string>& keys, std::string_view layer_name,
                      const TileAddress& tile) {
    keys.push_back(tile_cache_key(layer_name, tile.z, tile.x, tile.y));
    // The gzip key is derived from the plain key just pushed, so each tile adds two entries: plain
    // first, then its copy.
    keys.push_back(gzip_cache_key(keys.back()));
}

// Corners become whole numbers, so boxes that round to the same metres share a key; the simplified
// flag is spelled "True" or "False".
std::string bbox_cache_key(std::string_view layer_name, double min_x, double min_y, double max_x,
                           double max_y, std::int64_t max_features, bool simplified) {
    // "%.0f": whole metres, halves to even on the exact binary value.
    return fmt::format("bbox:{}:{}:{}:{}:{}:{}:{}", layer_name, fmt::sprintf("%.0f", min_x),
                       fmt::sprintf("%.0f", min_y), fmt::sprintf("%.0f", max_x),
                       fmt::sprintf("%.0f", max_y), max_features, simplified ? "True" : "False");
}

std::string centroid_cache_key(std::string_view layer_name) {
    return fmt::format("centroid:{}", layer_name);
}

std::string build_lock_key(std::string_view key_namespace, std::string_view cache_key) {
    return fmt::format("{}_lock:{}", key_namespace, cache_key);
}

std::string bbox_account_key(std::string_view key_namespace, std::string_view layer_name) {
    return fmt::format("{}_bbox_bytes:{}", key_namespace, layer_name);
}

std::string bbox_index_key(std::string_view key_namespace, std::string_view layer_name) {
    return fmt::format("{}_bbox_index:{}", key_namespace, layer_name);
}

// Skips past the first two colons ("bbox:" and the layer), then reads four numbers, each of which
// must end at a ':'. For example, "bbox:roads:-10:20:30:40:500:True" gives {-10, 20, 30, 40}.
std::optional<TileBounds> bbox_key_bounds(std::string_view cache_key) {
    // bbox:{layer}:{minx}:{miny}:{maxx}:{maxy}:...
    std::size_t at = 0;
    for (int field = 0; field < 2; ++field) {
        at = cache_key.find(':', at);
        if (at == std::string_view::npos)
            return std::nullopt;
        ++at;
    }
    if (!cache_key.starts_with("bbox:"))
        return std::nullopt;
    double corners[4];
    for (double& corner : corners) {
        const char* begin = cache_key.data() + at;
        const char* end = cache_key.data() + cache_key.size();
        const auto [after, ec] = std::from_chars(begin, end, corner);
        // A key that ends straight after maxy, or has a non-number where a corner should be,
        // yields nullopt.
        if (ec != std::errc() || after == end || *after != ':')
            return std::nullopt;
        at = static_cast<std::size_t>(after - cache_key.data()) + 1;
    }
    return TileBounds{corners[0], corners[1], corners[2], corners[3]};
}

std::string layer_invalidation_pattern(std::string_view key_namespace,
                                       std::string_view layer_name) {
    return fmt::format("{}:{}:*", key_namespace, layer_name);
}

std::vector<std::string> layer_invalidation_patterns(std::string_view key_namespace,
                                                     std::string_view layer_name) {
    // The second pattern reaches the layer's gzip copies, named under "gz:". Neither pattern
    // matches bbox keys, which begin "bbox:" rather than with the layer.
    return {layer_invalidation_pattern(key_namespace, layer_name),
            fmt::format("{}:gz:{}:*", key_namespace, layer_name)};
}

std::vector<std::string> pattern_invalidation_patterns(std::string_view key_namespace,
                                                       std::string_view pattern) {
    // The pattern is passed through gzip_cache_key, so the gzip copies of the matching tiles are
    // deleted too.
    return {fmt::format("{}:{}", key_namespace, pattern),
            fmt::format("{}:{}", key_namespace, gzip_cache_key(pattern))};
}

std::string namespace_pattern(std::string_view key_namespace) {
    return fmt::format("{}:*", key_namespace);
}

}  // namespace tileway
