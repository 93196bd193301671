/*
 * Turns a tile read from the cache, or just built, into the body, entity tag and encoding one
 * client is sent, and then into the 200 or 304 response. read_cached_tile fetches the gzip entry
 * for a gzip client; for any other client it fetches the raw tile and, by GETRANGE, the leading
 * tag bytes of its gzip entry. cached_tile_body chooses the body from that read; when the gzip
 * entry is missing, it makes the entry from the raw bytes and stores it in the background.
 * built_tile_body fills the tag or entry of a shared BuiltTile in place, so each is worked out at
 * most once however many requests wait on it.
 */
#include "tile_delivery.hpp"

#include "failures.hpp"
#include "host/negotiation.hpp"
#include "tile_query.hpp"
#include "tileway/tile_encoding.hpp"

#include <fmt/format.h>

namespace tileway {
namespace {

// Null when the slot is charged to no account; otherwise it points into `slot` itself.
const CacheAccount* account_of(const TileSlot& slot) {
    return slot.account ? &*slot.account : nullptr;
}

// Makes the gzip entry of a tile and stores it in the background, next to the raw bytes it was
// made from (or not at all, once they are gone).
host::Bytes store_gzip_entry(const Service& service, const TileSlot& slot, const host::Bytes& raw) {
    host::Bytes entry = gzip_entry(raw.view());
    // The store only starts here and runs on its own, so the caller uses the entry at once without
    // waiting for Redis.
    service.store_in_background(
        service.cache().store_gzip_copy(slot.cache_key, raw.view(), entry.view(), account_of(slot)),
        gzip_cache_key(slot.cache_key));
    return entry;
}

// Works the gzip entry out for a tile cached without one.
TileBody complete_entry(const Service& service, const TileSlot& slot, const host::Bytes& raw,
                        bool gzip) {
    const host::Bytes entry = store_gzip_entry(service, slot, raw);
    // The entry's first kContentTagSize bytes are the content tag; it is recorded in kept_tiles
    // under the full Redis key that _make_key builds for the tile.
    service.kept_tiles().set_tag(service.cache()._make_key(slot.cache_key),
                                 entry.slice(0, kContentTagSize));
    return tile_body(raw, entry, gzip);
}

}  // namespace

// An entry is the tag followed by the gzip bytes: for a tag of kContentTagSize bytes and N gzip
// bytes, a gzip client gets the N bytes. Both encodings take their ETag from the same tag, through
// gzip_etag or identity_etag, so they never share one.
TileBody tile_body(const host::Bytes& raw, const host::Bytes& entry, bool gzip) {
    const std::string_view tag = entry.view().substr(0, kContentTagSize);
    if (gzip)
        return {entry.slice(kContentTagSize), gzip_etag(tag), true};
    return {raw, identity_etag(tag), false};
}

host::awaitable<std::optional<TileBody>> cached_tile_body(const Service& service,
                                                          const TileSlot& slot, CachedRead& read,
                                                          bool gzip, const RedisBudget& budget) {
    if (gzip) {
        // A missing or unreadable gzip entry falls through to a read of the raw tile.
        if (read.value) {
            if (auto copy = read_gzip_entry(*read.value))
                co_return TileBody{std::move(copy->body), gzip_etag(copy->tag.view()), true};
        }
        // A tile cached without its copy yet: the raw bytes, within what is left of the budget
        // (a Redis that failed the first read is not asked again).
        if (read.failed)
            co_return std::nullopt;
        read.value = co_await service.safe_cache_get(slot.cache_key, 1.0, &budget);
    }
    // An empty raw value counts as a miss, like a missing key.
    if (!read.value || read.value->empty())
        co_return std::nullopt;
    // Reaching here as a gzip client means the entry was missing. A raw client with no tag had no
    // readable gzip entry next to its tile. Either way the entry is made now.
    if (gzip || read.tag.empty())
        co_return complete_entry(service, slot, *read.value, gzip);
    // The raw bytes are moved out of `read`, which is left without them.
    co_return TileBody{std::move(*read.value), identity_etag(read.tag.view()), false};
}

host::awaitable<CachedRead> read_cached_tile(const Service& service, const std::string& cache_key,
                                             double timeout, bool gzip, const RedisBudget* budget) {
    const std::string gzip_key = gzip_cache_key(cache_key);
    CachedRead read;
    // A gzip client needs only its entry: one read, and no tag lookup.
    if (gzip) {
        read.value = co_await service.safe_cache_get(gzip_key, timeout, budget, &read.failed);
        co_return read;
    }
    read.value = co_await service.safe_cache_get(cache_key, timeout, budget, &read.failed);
    if (!read.value || read.value->empty())
        co_return read;
    // The tag comes from the first bytes of the gzip entry, not from the whole entry. A failure
    // here is only logged and leaves the tag empty, so cached_tile_body makes and stores the entry
    // again.
    try {
        const std::string full_key = service.cache()._make_key(gzip_key);
        const std::vector<std::string_view> command{"GETRANGE", full_key, "0", kContentTagEnd};
        auto limit = host::seconds_to_duration(timeout);
        // With a budget, this second wait is also capped by what the first read left of it.
        if (budget)
            limit = budget->next_wait(limit);
        auto reply = co_await host::wait_for(service.redis_client().command(command), limit);
        read.tag = content_tag_in(reply);
    } catch (const std::exception& e) {
        // Cancellation still propagates; only other errors are swallowed.
        rethrow_if_cancelled(e);
        service.logger()->warn("Cache get failed for {}: {}", gzip_key, e.what());
    }
    co_return read;
}

void store_built_tile(const Service& service, const TileSlot& slot, const BuiltTile& tile) {
    // Only the raw bytes are stored, with the slot's ttl; the gzip entry is left to
    // built_tile_body or to a later hit.
    service.store_in_background(
        service.cache().store_tile(slot.cache_key, tile.raw.view(), slot.ttl, account_of(slot)),
        slot.cache_key);
}

TileBody built_tile_body(const Service& service, const TileSlot& slot, BuiltTile& tile, bool gzip) {
    // The shared tile is changed, so later gzip clients of the same build reuse this entry.
    if (gzip && tile.entry.empty())
        tile.entry = store_gzip_entry(service, slot, tile.raw);
    if (!tile.entry.empty())
        return tile_body(tile.raw, tile.entry, gzip);
    // The gzip copy waits for the first hit: a miss answered raw costs no compression, and a
    // tile nobody asks for again is never compressed.
    if (tile.tag.empty())
        tile.tag = content_tag(tile.raw.view());
    return {tile.raw, identity_etag(tile.tag), false};
}

host::http::Response tile_answer(const host::http::Request& request, TileBody tile,
                                 std::optional<std::int64_t> max_age, const char* x_cache) {
    host::http::Headers headers;
    // Five is the most headers this function adds: Cache-Control, X-Cache, Vary, Content-Encoding
    // and ETag.
    headers.reserve(5);
    if (max_age)
        headers.emplace_back("Cache-Control", fmt::format("public, max-age={}", *max_age));
    if (x_cache)
        headers.emplace_back("X-Cache", x_cache);
    headers.emplace_back("Vary", "Accept-Encoding");
    if (tile.gzip)
        headers.emplace_back("Content-Encoding", "gzip");
    // The match is checked before the tag is moved into the headers.
    const bool held = host::http::matches_entity_tag(request.header("if-none-match"), tile.etag);
    headers.emplace_back("ETag", std::move(tile.etag));
    if (held) {
        host::http::Response not_modified = host::http::empty_response(304);
        // The 304 keeps every header of the 200, ETag included, but has no body.
        not_modified.headers = std::move(headers);
        return not_modified;
    }
    return host::http::raw_response(std::move(tile.body), kMvtMediaType, std::move(headers));
}

}  // namespace tileway
