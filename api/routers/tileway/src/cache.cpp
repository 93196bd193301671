#include "tileway/cache.hpp"

#include "tileway/tile_encoding.hpp"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace tileway {
namespace {

// KEYS: the tile, its gzip copy[, the account, its index]; ARGV: the bytes, their TTL in
// seconds[, the account's budget, the tile's key as the index lists it]. 1 when stored, 0 when
// the account has no room left for the bytes.
constexpr const char* kStoreTileScript = R"(if KEYS[3] then
  local spent = tonumber(redis.call('GET', KEYS[3]) or '0')
  if spent + #ARGV[1] > tonumber(ARGV[3]) then return 0 end
  redis.call('INCRBY', KEYS[3], #ARGV[1])
  if redis.call('TTL', KEYS[3]) < 0 then redis.call('EXPIRE', KEYS[3], ARGV[2]) end
end
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
redis.call('DEL', KEYS[2])
if KEYS[4] then
  local now = redis.call('TIME')
  local ms = tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000)
  redis.call('ZREMRANGEBYSCORE', KEYS[4], '-inf', ms)
  redis.call('ZADD', KEYS[4], ms + tonumber(ARGV[2]) * 1000, ARGV[4])
  if redis.call('TTL', KEYS[4]) < tonumber(ARGV[2]) then redis.call('EXPIRE', KEYS[4], ARGV[2]) end
end
return 1)";

// KEYS: the tile, its gzip copy[, the account]; ARGV: the copy, the SHA-1 of the raw bytes it was
// made from[, the account's budget]. Stores the copy with the tile's remaining lifetime, only
// while the tile holds those bytes. 1 when stored, else 0.
constexpr const char* kStoreCopyScript = R"(local raw = redis.call('GET', KEYS[1])
if not raw or redis.sha1hex(raw) ~= ARGV[2] then return 0 end
local ttl = redis.call('PTTL', KEYS[1])
if KEYS[3] then
  local spent = tonumber(redis.call('GET', KEYS[3]) or '0')
  if spent + #ARGV[1] > tonumber(ARGV[3]) then return 0 end
  redis.call('INCRBY', KEYS[3], #ARGV[1])
  if redis.call('PTTL', KEYS[3]) < 0 and ttl > 0 then redis.call('PEXPIRE', KEYS[3], ttl) end
end
if ttl > 0 then
  redis.call('SET', KEYS[2], ARGV[1], 'PX', ttl)
else
  redis.call('SET', KEYS[2], ARGV[1])
end
return 1)";

// The SHA-1 of `bytes` in lower-case hex, as Redis's scripts write it.
std::string sha1_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xf]);
    }
    return hex;
}

// EVAL of `script` over a tile's key and its copy's (full keys), with `value` and `second` as
// arguments; with an account, its key and budget too, and with `indexed` its index and the
// tile's key as listed there.
host::awaitable<host::redis::Reply> eval_on_tile(host::redis::Client& redis, const char* script,
                                                 const std::string& tile_key,
                                                 const std::string& copy_key,
                                                 std::string_view value, std::string_view second,
                                                 const CacheAccount* account,
                                                 std::string_view indexed = {}) {
    const bool listed = account && !account->index.empty() && !indexed.empty();
    std::vector<std::string_view> args{"EVAL", script,
                                       !account ? "2"
                                       : listed ? "4"
                                                : "3",
                                       tile_key, copy_key};
    if (account)
        args.push_back(account->key);
    if (listed)
        args.push_back(account->index);
    args.push_back(value);
    args.push_back(second);
    const std::string budget = account ? std::to_string(account->budget) : std::string();
    if (account)
        args.push_back(budget);
    if (listed)
        args.push_back(indexed);
    return redis.command(args);
}

}  // namespace

std::string BinaryRedisCache::_make_key(std::string_view key) const {
    std::string full;
    full.reserve(namespace_.size() + 1 + key.size());
    full.append(namespace_).append(":").append(key);
    return full;
}

host::awaitable<std::optional<host::Bytes>> BinaryRedisCache::get(std::string_view key) const {
    const std::string full = _make_key(key);
    co_return co_await redis_.get(full);
}

host::awaitable<void> BinaryRedisCache::set(std::string_view key, host::Bytes value,
                                            std::int64_t ttl) const {
    const std::string full = _make_key(key);
    co_await redis_.set(full, value.view(), ttl);
}

host::awaitable<void> BinaryRedisCache::del(std::string_view key) const {
    const std::string full = _make_key(key);
    co_await redis_.del(full);
}

host::awaitable<host::redis::Reply> BinaryRedisCache::store_tile(
    std::string_view key, std::string_view raw, std::int64_t ttl,
    const CacheAccount* account) const {
    return eval_on_tile(redis_, kStoreTileScript, _make_key(key), _make_key(gzip_cache_key(key)),
                        raw, std::to_string(ttl), account, key);
}

host::awaitable<host::redis::Reply> BinaryRedisCache::store_gzip_copy(
    std::string_view key, std::string_view raw, std::string_view entry,
    const CacheAccount* account) const {
    return eval_on_tile(redis_, kStoreCopyScript, _make_key(key), _make_key(gzip_cache_key(key)),
                        entry, sha1_hex(raw), account);
}

}  // namespace tileway
