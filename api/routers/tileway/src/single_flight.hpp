#pragma once

#include "host/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace tileway {

// What the callers that joined a flight get when its leader was cancelled (its request was
// abandoned) before it had an outcome: their own requests were not.
class FlightAbandoned : public std::runtime_error {
  public:
    FlightAbandoned() : std::runtime_error("the build this request waited for was abandoned") {}
};

// Concurrent calls for the same key share one piece of work: the first caller (the leader) runs
// it, and every caller that comes while it runs gets what it returned, or the failure it threw,
// instead of running it again. Nothing is kept once the work is done: the next call runs it
// afresh. Used on the event loop only.
template <typename T>
class SingleFlight {
  public:
    using Clock = std::chrono::steady_clock;
    using Work = std::function<host::awaitable<T>()>;

    bool in_flight(const std::string& key) const { return flights_.contains(key); }

    // Leads when no flight of `key` is under way: runs `work` and returns (or throws) its
    // outcome. Otherwise waits for the outcome of the flight under way, at most `limit` (then
    // TimeoutError, and the flight goes on for the others).
    host::awaitable<T> run(std::string key, Work work, Clock::duration limit) {
        if (auto found = flights_.find(key); found != flights_.end()) {
            const std::shared_ptr<Flight> flight = found->second;
            co_return co_await host::wait_for(flight->outcome(), limit);
        }
        const auto executor = co_await boost::asio::this_coro::executor;
        auto flight = std::make_shared<Flight>(executor);
        flights_.emplace(key, flight);
        std::optional<T> value;
        std::exception_ptr failure;
        try {
            value = co_await work();
        } catch (...) {
            failure = std::current_exception();
        }
        flights_.erase(key);
        flight->finish(std::move(value), failure);
        if (failure)
            std::rethrow_exception(failure);
        co_return *flight->value;  // a copy: the waiters read it after this
    }

  private:
    struct Flight {
        explicit Flight(const boost::asio::any_io_executor& executor)
            : done_signal(executor, Clock::time_point::max()) {}

        void finish(std::optional<T> outcome, std::exception_ptr failure) {
            value = std::move(outcome);
            error = failure ? for_waiters(failure) : nullptr;
            done = true;
            done_signal.cancel();
        }

        host::awaitable<T> outcome() {
            if (!done)
                co_await done_signal.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (!done)  // this caller's wait was cancelled
                throw boost::system::system_error(boost::asio::error::operation_aborted);
            if (error)
                std::rethrow_exception(error);
            co_return *value;
        }

        static std::exception_ptr for_waiters(std::exception_ptr failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                if (host::is_cancellation(e))
                    return std::make_exception_ptr(FlightAbandoned());
            } catch (...) {
            }
            return failure;
        }

        boost::asio::steady_timer done_signal;  // never expires: cancelled once the work is done
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
    };

    std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace tileway
