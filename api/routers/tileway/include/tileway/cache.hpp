#pragma once

#include "host/bytes.hpp"
#include "host/redis.hpp"
#include "host/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tileway {

// The namespace of the service's cache: every key the tile routes store begins "mvt_v8:".
inline constexpr std::string_view kTileCacheNamespace = "mvt_v8";

// An account in Redis that stored values are charged to: a store that would take it past
// `budget` bytes is skipped. The account lives as long as the first value charged to it, so it
// counts what was stored within one lifetime of a value.
struct CacheAccount {
    std::string key;  // the account's Redis key, in full
    std::int64_t budget;
    // With a name (a full key): a sorted set where each tile stored is listed under its key,
    // scored by its expiry (Unix milliseconds), so that an edit finds the tiles it touches
    // without scanning Redis. Entries past their expiry are trimmed as tiles are stored.
    std::string index = {};
};

// Simple Redis cache for binary MVT tiles without UTF-8 decoding. Keys are namespaced
// "{namespace}:{key}"; values are stored and returned as raw bytes. Its operations hand every
// failure on to the caller.
class BinaryRedisCache {
  public:
    BinaryRedisCache(host::redis::Client& redis_client, std::string key_namespace = "mvt")
        : redis_(redis_client), namespace_(std::move(key_namespace)) {}

    host::redis::Client& redis() const noexcept { return redis_; }
    const std::string& key_namespace() const noexcept { return namespace_; }

    // Create namespaced key.
    std::string _make_key(std::string_view key) const;
    // Get binary data from cache: the stored bytes, or null when the key does not exist.
    host::awaitable<std::optional<host::Bytes>> get(std::string_view key) const;
    // Set binary data in cache with TTL.
    host::awaitable<void> set(std::string_view key, host::Bytes value,
                              std::int64_t ttl = 3600) const;
    // Delete key from cache.
    host::awaitable<void> del(std::string_view key) const;

    // A tile and its gzip copy (tile_encoding.hpp). The copy, and the tag at its head, are only
    // ever served with the raw bytes they were made from, because every write keeps them
    // together: storing a tile deletes its copy in the same step, a copy is stored only while
    // the tile still holds the bytes it was made from (compared by digest in Redis) and expires
    // with it, and every delete of tiles takes their copies along (cache_keys.hpp).
    //
    // Each call encodes its command at once, so its arguments need not outlive it; the reply is
    // 1 when stored, 0 when skipped (a spent account, or a copy of bytes no longer cached).
    host::awaitable<host::redis::Reply> store_tile(std::string_view key, std::string_view raw,
                                                   std::int64_t ttl,
                                                   const CacheAccount* account = nullptr) const;
    host::awaitable<host::redis::Reply> store_gzip_copy(
        std::string_view key, std::string_view raw, std::string_view entry,
        const CacheAccount* account = nullptr) const;

  private:
    host::redis::Client& redis_;
    std::string namespace_;
};

}  // namespace tileway
