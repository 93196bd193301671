#pragma once

#include <cstdint>

namespace tileway {

// Bytes of bounding-box tiles (and their gzip copies) one layer may store in the cache per
// window of CACHE_TTL_SHORT; beyond it tiles are still answered but not stored. Every entry
// expires within a window of its store, so a layer never holds more than twice this.
inline constexpr std::int64_t kBboxCacheBudgetBytes = std::int64_t{128} << 20;

// The area of a rectangle in square degrees, whatever the order of its corners.
double calculate_bbox_area_degrees(double minx, double miny, double maxx, double maxy);

}  // namespace tileway
