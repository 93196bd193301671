// One piece of work per key for concurrent callers: what the leader's work returns or throws
// reaches every caller that joined it, a caller that waits past its own limit gets TimeoutError
// while the others still get the outcome, a cancelled leader leaves its waiters a failure of
// their own, and a finished flight is never reused.
#include "single_flight.hpp"

#include "support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Flights = tileway::SingleFlight<int>;

host::awaitable<void> sleep_for(std::chrono::milliseconds how_long) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, how_long);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// What one caller got: the value, or the name of what it caught.
host::awaitable<std::string> outcome_of(host::awaitable<int> call) {
    try {
        co_return std::to_string(co_await std::move(call));
    } catch (const host::TimeoutError&) {
        co_return "timeout";
    } catch (const tileway::FlightAbandoned&) {
        co_return "abandoned";
    } catch (const std::runtime_error& e) {
        co_return e.what();
    }
}

TEST(SingleFlight, EveryCallerGetsTheOutcomeOfTheOneRunOfItsKey) {
    enum class Leader { returns, throws, is_cancelled };
    const struct Case {
        const char* what;
        Leader leader;
        std::vector<std::chrono::milliseconds> waiter_limits;
        std::vector<std::string> outcomes;  // the leader's, then each waiter's
    } cases[] = {
        {"a value", Leader::returns, {1s, 1s, 1s}, {"7", "7", "7", "7"}},
        {"a failure", Leader::throws, {1s, 1s}, {"no tile", "no tile", "no tile"}},
        {"one waiter's limit passes first",
         Leader::returns,
         {1s, 20ms, 1s},
         {"7", "7", "timeout", "7"}},
        {"the leader is cancelled",
         Leader::is_cancelled,
         {1s, 1s},
         {"timeout", "abandoned", "abandoned"}},
    };
    for (const auto& c : cases) {
        Flights flights;
        int runs = 0;
        const Flights::Work work = [&]() -> host::awaitable<int> {
            ++runs;
            co_await sleep_for(100ms);
            if (c.leader == Leader::throws)
                throw std::runtime_error("no tile");
            co_return 7;
        };
        const auto outcomes = kavara::test::run([&]() -> host::awaitable<std::vector<std::string>> {
            auto leader = flights.run("plots:9:1:2", work, 1s);
            if (c.leader == Leader::is_cancelled)
                leader = host::wait_for(std::move(leader), 20ms);
            std::vector<host::awaitable<std::string>> calls;
            calls.push_back(outcome_of(std::move(leader)));
            for (auto limit : c.waiter_limits)
                calls.push_back(outcome_of(flights.run("plots:9:1:2", work, limit)));
            auto executor = co_await boost::asio::this_coro::executor;
            std::vector<std::string> got(calls.size());
            std::size_t pending = calls.size();
            boost::asio::steady_timer all_done(executor,
                                               std::chrono::steady_clock::time_point::max());
            for (std::size_t i = 0; i < calls.size(); ++i)
                boost::asio::co_spawn(executor, std::move(calls[i]),
                                      [&, i](std::exception_ptr, std::string outcome) {
                                          got[i] = std::move(outcome);
                                          if (--pending == 0)
                                              all_done.cancel();
                                      });
            co_await all_done.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            co_return got;
        }());
        EXPECT_EQ(outcomes, c.outcomes) << c.what;
        EXPECT_EQ(runs, 1) << c.what;
        EXPECT_FALSE(flights.in_flight("plots:9:1:2")) << c.what;

        // Nothing is kept: the next call runs the work afresh.
        kavara::test::run(outcome_of(flights.run("plots:9:1:2", work, 1s)));
        EXPECT_EQ(runs, 2) << c.what;
    }
}

}  // namespace
