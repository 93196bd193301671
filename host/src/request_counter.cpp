/*
 * Counts requests per key over a one-second Redis window, each count sent as one transaction.
 * count builds the command pair for the expiry form that form() gives: the configured one, or one
 * detected once from the major version in INFO server, with 7 or later choosing EXPIRE NX.
 * count_in takes the INCR reply at the index the pair names. When the transaction is refused,
 * refused() forgets a detected EXPIRE NX so the next count asks INFO again.
 */
#include "host/request_counter.hpp"

#include <charconv>

namespace host::redis {

// SET NX seeds an absent key with 0 and a one-second expiry, so INCR's reply is index 1; otherwise
// INCR runs first and EXPIRE NX adds an expiry only where none exists.
CounterCommands counter_commands(std::string_view key, CounterExpiry form) {
    if (form == CounterExpiry::set_nx)
        return {{{"SET", key, "0", "EX", "1", "NX"}, {"INCR", key}}, 1};
    return {{{"INCR", key}, {"EXPIRE", key, "1", "NX"}}, 0};
}

std::optional<int> redis_major_version(std::string_view info) {
    constexpr std::string_view field = "redis_version:";
    auto at = info.find(field);
    // A match counts only at the text's start or a line's start.
    while (at != std::string_view::npos && at != 0 && info[at - 1] != '\n')
        at = info.find(field, at + 1);
    if (at == std::string_view::npos)
        return std::nullopt;
    const char* digits = info.data() + at + field.size();
    const char* end = info.data() + info.size();
    int major = 0;
    auto [after, ec] = std::from_chars(digits, end, major);
    // "7.2.4" gives 7; digits must end at the text's end, a dot or a line break.
    if (ec != std::errc() || (after != end && *after != '.' && *after != '\r' && *after != '\n'))
        return std::nullopt;
    return major;
}

host::awaitable<std::int64_t> RequestCounter::count(std::string key) {
    const CounterCommands window = counter_commands(key, co_await form());
    std::vector<Reply> replies;
    try {
        replies = co_await client_.transaction(window.commands);
    } catch (const ReplyError&) {
        refused();
        throw;
    }
    co_return count_in(window, replies);
}

std::int64_t RequestCounter::count_in(const CounterCommands& window,
                                      const std::vector<Reply>& replies) {
    // Fewer replies than the index, or a non-integer reply, throws.
    if (replies.size() <= window.count_reply ||
        replies[window.count_reply].type != Reply::Type::integer)
        throw RedisError("unexpected reply to INCR");
    return replies[window.count_reply].integer;
}

void RequestCounter::refused() noexcept {
    // EXPIRE ... NX refused: the server may not be the one whose version was asked. (A counter
    // INCR cannot increment is refused too; asking again costs one INFO.)
    if (detected_ == CounterExpiry::expire_nx)
        detected_.reset();
}

std::optional<CounterExpiry> RequestCounter::known_form() const noexcept {
    if (expiry_ != CounterExpiry::detect)
        return expiry_;
    return detected_;
}

host::awaitable<CounterExpiry> RequestCounter::form() {
    if (expiry_ != CounterExpiry::detect)
        co_return expiry_;
    if (!detected_) {
        std::optional<int> major;
        try {
            const std::vector<std::string_view> info{"INFO", "server"};
            auto reply = co_await client_.command(info);
            major = redis_major_version(reply.str.view());
        } catch (const ReplyError&) {
            // INFO is refused (renamed or disabled): the form every version accepts.
        }
        // No readable version, or one below 7, falls back to SET NX.
        detected_ = major && *major >= 7 ? CounterExpiry::expire_nx : CounterExpiry::set_nx;
    }
    co_return *detected_;
}

}  // namespace host::redis
