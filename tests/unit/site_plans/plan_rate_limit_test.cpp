// The plan limiter against a server older than Redis 7, played by a script: it refuses
// EXPIRE ... NX (a MULTI holding it aborts), so the limiter must count with the form every version
// accepts and go on refusing plans past the limit instead of letting every one through.
#include "plan_rate_limit.hpp"
#include "scripted_server.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kavara::test::Peer;
using kavara::test::ScriptedServer;

std::string bulk(std::string_view value) {
    return "$" + std::to_string(value.size()) + "\r\n" + std::string(value) + "\r\n";
}

// Answers a Redis 6 would give: its version, SET ... NX and INCR queued in MULTI and their
// replies at EXEC (the count going up by one per transaction), and a refused EXPIRE ... NX that
// aborts its transaction.
void play_redis_6(Peer& peer, int transactions) {
    int count = 0;
    std::vector<std::string> queued;
    bool aborted = false;
    while (transactions > 0) {
        const auto command = peer.read_command();
        const std::string& name = command.at(0);
        if (name == "INFO") {
            peer.send(bulk("# Server\r\nredis_version:6.2.14\r\n"));
        } else if (name == "MULTI") {
            queued.clear();
            aborted = false;
            peer.send("+OK\r\n");
        } else if (name == "EXPIRE") {
            aborted = true;
            peer.send("-ERR syntax error\r\n");
        } else if (name == "EXEC") {
            --transactions;
            if (aborted) {
                peer.send("-EXECABORT Transaction discarded because of previous errors.\r\n");
                continue;
            }
            std::string replies = "*" + std::to_string(queued.size()) + "\r\n";
            for (const auto& queued_name : queued)
                replies += queued_name == "INCR" ? ":" + std::to_string(++count) + "\r\n"
                                                 : std::string("+OK\r\n");
            peer.send(replies);
        } else {
            queued.push_back(name);
            peer.send("+QUEUED\r\n");
        }
    }
}

TEST(PlanRateLimit, LimitsOnARedisThatRefusesExpireNx) {
    constexpr int kPerSecond = 3;
    ScriptedServer server([](ScriptedServer& self) {
        Peer peer = self.accept();
        play_redis_6(peer, kPerSecond + 2);
    });
    host::redis::Options options;
    options.host = "127.0.0.1";
    options.port = server.port();
    options.socket_timeout = 2.0;
    const site_plans::PlanRateLimit limit(
        std::make_shared<host::redis::Client>(host::event_loop().get_executor(), options),
        kPerSecond);
    host::http::Request request;
    request.client_host = "10.0.0.7";

    std::vector<unsigned> statuses;
    for (int i = 0; i < kPerSecond + 2; ++i) {
        try {
            kavara::test::run(limit.enforce(request));
            statuses.push_back(200);
        } catch (const host::http::HTTPException& e) {
            statuses.push_back(e.status());
        }
    }
    EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200, 200, 429, 429}));
    EXPECT_EQ(server.finish(), "");
}

}  // namespace
