// Cache invalidation against the program's own Redis: the endpoint's scopes, counts and
// messages, and the scheduling functions that run the workers in the background.
#include "harness.hpp"

#include "host/runtime.hpp"
#include "tileway/invalidation.hpp"
#include "tileway/routes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavara::test::tileway {
namespace {

using namespace std::chrono_literals;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// The detail of a 404 quotes this list word for word, in this order; "all" is accepted by the
// route but is not one of the names listed.
constexpr const char* kValidLayers = "['plots', 'beacons', 'cadzones', 'districts', 'lgas']";

class Invalidation : public ::testing::Test {
  protected:
    void SetUp() override {
        // load_app returns the app it already built when the servers are the same, so every test
        // of this file after the first reuses one service on the program's own Redis.
        load_app({program_redis().port(), database_url()});
        // Each test starts with an empty cache namespace, and the exact counts below (11, 6, 250)
        // depend on it. Keys outside the namespace are left alone.
        redis_.del_matching("mvt_v8:*");
    }

    // Three z/x/y tiles of plots, one of cadzones, one bounding box and one centroid, each
    // cached by its endpoint; every tile with its gzip entry, which its first hit adds.
    void cache_one_of_each_family() {
        std::vector<std::string> tiles;
        // Zooms 12, 13 and 14 give three different plot tiles, so three "mvt_v8:plots:*" keys are
        // expected below.
        for (std::int64_t z : {12, 13, 14})
            tiles.push_back("/gis/plots/" + tile_with_plots(z).path() + ".pbf");
        tiles.push_back("/gis/cadzones/" + tile_with_plots(12).path() + ".pbf");
        tiles.push_back("/gis/plots/bbox/?minx=7.44&miny=9.04&maxx=7.46&maxy=9.06");
        for (const auto& target : tiles) {
            // A new client for every request keeps rate-limit counters from adding up across the
            // two hits of a target or across tests.
            ASSERT_EQ(get(target, fresh_client()).status, 200u) << target;
            ASSERT_EQ(get(target, fresh_client()).status, 200u) << target;
        }
        // Asked with no client address. Of the eleven keys, this is the one the test of a layer
        // finds as "mvt_v8:centroid:plots".
        ASSERT_EQ(get("/gis/plots/", std::nullopt).status, 200u);
        ASSERT_EQ(redis_.keys("mvt_v8:plots:*").size(), 3u);
        ASSERT_EQ(redis_.keys("mvt_v8:gz:plots:*").size(), 3u);
        // 3 plot tiles + 3 gzip copies + cadzones tile and copy (2) + bounding box and copy (2) +
        // centroid (1) = 11.
        ASSERT_EQ(redis_.keys("mvt_v8:*").size(), 11u);
    }

    // Talks to the same Redis port as the service, so it sees and prepares the keys the service
    // reads and writes.
    RedisInspector redis_{program_redis().port()};
    // Captures from construction on, so each test sees only the lines logged during its own run.
    host::logging::Capture log_;
};

// Runs the loop for a while, so that background tasks get their turn.
void run_loop_for(std::chrono::milliseconds duration) {
    // run blocks until the coroutine finishes. While the timer waits, other work queued on the
    // loop, such as background invalidation, gets its turn.
    run([duration]() -> host::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }());
}

TEST_F(Invalidation, ALayerLosesItsTilesButKeepsBoundingBoxesAndCentroids) {
    cache_one_of_each_family();
    // 6 = three plot tiles and their three gzip copies. The bounding box and the centroid, though
    // also plot data, are kept.
    auto response = post("/gis/cache/invalidate/plots", std::nullopt);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body.view(),
              R"({"success":true,"status_code":200,)"
              R"("message":"Cache for layer 'plots' invalidated successfully. 6 keys deleted.",)"
              R"("data":{"layer":"plots","deleted_count":6}})");
    EXPECT_TRUE(redis_.keys("mvt_v8:plots:*").empty());
    EXPECT_TRUE(redis_.keys("mvt_v8:gz:plots:*").empty());
    EXPECT_EQ(redis_.keys("mvt_v8:gz:*").size(), 2u);  // of the cadzones tile and the box
    EXPECT_EQ(redis_.keys("mvt_v8:bbox:*").size(), 1u);
    EXPECT_TRUE(redis_.exists("mvt_v8:centroid:plots"));
    EXPECT_EQ(redis_.keys("mvt_v8:cadzones:*").size(), 1u);
    // The line is already logged when post returns, and the count in it matches deleted_count in
    // the answer.
    EXPECT_EQ(
        tileway_lines(log_, info),
        std::vector<std::string>{"Background task: Invalidated 6 cache entries for layer 'plots'"});

    // A second invalidation of an empty layer still succeeds, reporting 0.
    auto again = post("/gis/cache/invalidate/plots", std::nullopt);
    EXPECT_EQ(json_body(again)["data"]["deleted_count"], 0);
    EXPECT_EQ(json_body(again)["message"],
              "Cache for layer 'plots' invalidated successfully. 0 keys deleted.");
}

TEST_F(Invalidation, AllDeletesEveryKeyOfTheNamespaceAndNothingElse) {
    cache_one_of_each_family();
    // Neither this rate-limit key nor the older-namespace key below is under "mvt_v8:", so "all"
    // must leave both in place.
    redis_.command({"SET", "rate_limit:gis:kept", "5", "EX", "60"});
    redis_.set("mvt_v7:plots:1:0:0", "an older namespace");

    auto response = post("/gis/cache/invalidate/all", std::nullopt);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body.view(),
              R"({"success":true,"status_code":200,)"
              R"("message":"All cache invalidated successfully. 11 keys deleted.",)"
              R"("data":{"deleted_count":11}})");
    EXPECT_TRUE(redis_.keys("mvt_v8:*").empty());
    EXPECT_TRUE(redis_.exists("rate_limit:gis:kept"));
    EXPECT_TRUE(redis_.exists("mvt_v7:plots:1:0:0"));
    EXPECT_EQ(tileway_lines(log_, info),
              std::vector<std::string>{
                  "Background task: Invalidated ALL cache entries: 11 keys deleted"});
    // Removed by hand: SetUp only clears "mvt_v8:*", and the program's Redis is shared by every
    // test.
    redis_.del("rate_limit:gis:kept");
    redis_.del("mvt_v7:plots:1:0:0");
}

TEST_F(Invalidation, ANameOutsideTheCatalogueIs404AndDeletesNothing) {
    redis_.set("mvt_v8:plots:14:1:1", "tile");
    // Names are compared exactly. "All" and "ALL" are refused although "all" is accepted, and
    // "plots*" is not taken as a pattern.
    for (const char* name : {"All", "roads", "ALL", "plots*"}) {
        auto response = post(fmt::format("/gis/cache/invalidate/{}", name), std::nullopt);
        EXPECT_EQ(response.status, 404u) << name;
        EXPECT_EQ(detail(response),
                  fmt::format("Layer '{}' not found. Valid layers: {}", name, kValidLayers));
    }
    EXPECT_TRUE(redis_.exists("mvt_v8:plots:14:1:1"));
    // Only POST is routed, so a GET is answered 405 and deletes nothing.
    EXPECT_EQ(get("/gis/cache/invalidate/plots", std::nullopt).status, 405u);
    EXPECT_TRUE(redis_.exists("mvt_v8:plots:14:1:1"));
}

TEST_F(Invalidation, ManyKeysAreDeletedAcrossScanPages) {
    // 250 keys are more than one SCAN page holds at Redis's default count, so all 250 are deleted
    // only if the cursor is followed to its end.
    for (int i = 0; i < 250; ++i)
        redis_.set(fmt::format("mvt_v8:lgas:9:{}:0", i), "tile");
    // Begins with "lgas" but not with "lgas:", so it must survive.
    redis_.set("mvt_v8:lgasx:9:0:0", "another layer's prefix");
    auto response = post("/gis/cache/invalidate/lgas", std::nullopt);
    EXPECT_EQ(json_body(response)["data"]["deleted_count"], 250);
    EXPECT_TRUE(redis_.keys("mvt_v8:lgas:*").empty());
    EXPECT_TRUE(redis_.exists("mvt_v8:lgasx:9:0:0"));
}

// A separate service on the program's Redis that differs only in its admin token. The shared app()
// has none.
std::shared_ptr<const ::tileway::Service> service_with_token(std::optional<std::string> token) {
    return std::make_shared<const ::tileway::Service>(
        ::tileway::Settings{
            .redis = {.redis_host = "127.0.0.1", .redis_port = program_redis().port()},
            .admin_token = std::move(token)},
        host::event_loop().get_executor());
}

TEST_F(Invalidation, AServiceWithoutAnAdminTokenWarnsOnceWhenCreated) {
    // An empty token counts as no token and warns like a missing one.
    const std::optional<std::string> tokens[] = {std::nullopt, "", "s3cret"};
    for (const auto& token : tokens) {
        log_.clear();
        // Constructing the service is enough to log the warning; the service is dropped at once.
        service_with_token(token);
        const auto expected = token && !token->empty()
                                  ? std::vector<std::string>{}
                                  : std::vector<std::string>{
                                        "No admin token is set (KAVARA_ADMIN_TOKEN): cache "
                                        "invalidation is open to every client"};
        EXPECT_EQ(tileway_lines(log_, warn), expected) << token.value_or("(none)");
    }
}

// With a token set, every invalidation asks for it as a bearer token before anything else is
// looked at, and deletes nothing when refused; the token never reaches the log.
TEST_F(Invalidation, AnAdminTokenIsAskedForBeforeAnythingElse) {
    // An application of the test's own, so the token guards only these requests.
    host::http::App guarded;
    guarded.mount(::tileway::make_router(service_with_token("s3cret-token")));
    redis_.set("mvt_v8:plots:14:1:1", "tile");
    struct Case {
        const char* layer;
        std::optional<std::string> authorization;
        unsigned status;
    };
    // 401 when no usable bearer token is sent (missing header, another scheme, no token after
    // "Bearer", or no space after it). 403 when a token is sent but differs at all, even by case
    // or one character. The "roads" rows show authorization comes before the layer lookup. The
    // scheme's case is not checked, and spaces around the token are ignored.
    const Case cases[] = {
        {"all", std::nullopt, 401},
        {"plots", std::nullopt, 401},
        {"roads", std::nullopt, 401},
        {"all", "Basic czNjcmV0LXRva2Vu", 401},
        {"all", "Bearer", 401},
        {"all", "Bearer   ", 401},
        {"all", "Bearers3cret-token", 401},
        {"all", "Bearer s3cret-toke", 403},
        {"all", "Bearer s3cret-token2", 403},
        {"all", "Bearer s3cret-tokem", 403},
        {"all", "Bearer S3CRET-TOKEN", 403},
        {"roads", "bearer s3cret-token", 404},
        {"plots", "Bearer  s3cret-token ", 200},
    };
    for (const auto& c : cases) {
        host::http::Headers headers;
        if (c.authorization)
            headers.emplace_back("authorization", *c.authorization);
        auto response =
            request(guarded, "POST", fmt::format("/gis/cache/invalidate/{}", c.layer), headers);
        const auto label = fmt::format("{} {}", c.layer, c.authorization.value_or("(none)"));
        EXPECT_EQ(response.status, c.status) << label;
        // The challenge header goes only with a 401.
        EXPECT_EQ(response.header("WWW-Authenticate"), c.status == 401 ? "Bearer" : "") << label;
        if (c.status == 401 || c.status == 403) {
            EXPECT_EQ(detail(response),
                      c.status == 401 ? "Admin token required" : "Invalid admin token")
                << label;
        }
        // The key is deleted only by the last case, the one 200. Every case before it must still
        // find the key, so that case has to stay last.
        EXPECT_EQ(redis_.exists("mvt_v8:plots:14:1:1"), c.status != 200) << label;
    }
    // Covers every captured record, not only the service's lines.
    for (const auto& record : log_.records())
        EXPECT_EQ(record.message.find("s3cret"), std::string::npos) << record.message;
}

class BackgroundInvalidation : public Invalidation {
  protected:
    void SetUp() override {
        Invalidation::SetUp();
        // Debug level is set so that lower-level lines are captured too. TearDown puts info back
        // for the tests that follow.
        host::logging::configure(debug);
        // Against "plots:18:*", "plots:180:1:2" does not match, because the pattern keeps the
        // colon after 18. Neither 17 nor beacons matches.
        for (const char* key : {"mvt_v8:plots:18:1:2", "mvt_v8:plots:18:3:4", "mvt_v8:plots:17:1:2",
                                "mvt_v8:plots:180:1:2", "mvt_v8:beacons:18:1:2"})
            redis_.set(key, "tile");
    }
    void TearDown() override { host::logging::configure(spdlog::level::info); }

    // Calls `schedule` on the loop and reports what was logged by the time it returned; then
    // lets the loop run until the worker's info line appears.
    std::vector<std::string> schedule_and_wait(const std::function<void()>& schedule) {
        std::vector<std::string> at_return;
        run([&]() -> host::awaitable<void> {
            // Called inside a coroutine on the loop, which the scheduling functions require (see
            // the last test). The records copied next show what was logged before the worker ran.
            schedule();
            for (const auto& r : log_.records())
                at_return.push_back(r.message);
            co_return;
        }());
        // Each poll runs the loop for 20 ms so the worker can make progress. The test fails if no
        // info line appears within 3 s.
        EXPECT_TRUE(eventually(
            [&] {
                run_loop_for(20ms);
                return !tileway_lines(log_, info).empty();
            },
            3s));
        return at_return;
    }
};

// The gzip copies of the matching tiles go with them: a copy left behind would be served to gzip
// clients once the tile is built anew.
TEST_F(BackgroundInvalidation, APatternDeletesExactlyTheMatchingKeysAndTheirCopies) {
    for (const char* key :
         {"mvt_v8:gz:plots:18:1:2", "mvt_v8:gz:plots:18:3:4", "mvt_v8:gz:plots:17:1:2"})
        redis_.set(key, "copy");
    const auto at_return =
        schedule_and_wait([] { ::tileway::invalidate_cache_by_pattern(service(), "plots:18:*"); });
    EXPECT_EQ(at_return, std::vector<std::string>{
                             "Scheduled background cache invalidation for pattern 'plots:18:*'"});
    EXPECT_EQ(tileway_lines(log_, info),
              std::vector<std::string>{
                  "Background task: Invalidated 4 cache entries matching pattern 'plots:18:*'"});
    EXPECT_EQ(redis_.keys("mvt_v8:*"),
              (std::vector<std::string>{"mvt_v8:beacons:18:1:2", "mvt_v8:gz:plots:17:1:2",
                                        "mvt_v8:plots:17:1:2", "mvt_v8:plots:180:1:2"}));
}

TEST_F(BackgroundInvalidation, ALayerIsScheduledAndReturnsBeforeAnythingIsDeleted) {
    const auto at_return =
        schedule_and_wait([] { ::tileway::invalidate_layer_cache(service(), "plots"); });
    EXPECT_EQ(at_return, std::vector<std::string>{
                             "Scheduled background cache invalidation for layer 'plots'"});
    EXPECT_EQ(
        tileway_lines(log_, info),
        std::vector<std::string>{"Background task: Invalidated 4 cache entries for layer 'plots'"});
    EXPECT_EQ(redis_.keys("mvt_v8:*"), std::vector<std::string>{"mvt_v8:beacons:18:1:2"});
}

TEST_F(BackgroundInvalidation, EverythingIsScheduledTheSameWay) {
    // All five seeded keys are under the namespace, so 5 are reported deleted.
    const auto at_return = schedule_and_wait([] { ::tileway::invalidate_all_cache(service()); });
    EXPECT_EQ(at_return,
              std::vector<std::string>{"Scheduled background cache invalidation for ALL layers"});
    EXPECT_EQ(
        tileway_lines(log_, info),
        std::vector<std::string>{"Background task: Invalidated ALL cache entries: 5 keys deleted"});
    EXPECT_TRUE(redis_.keys("mvt_v8:*").empty());
}

TEST_F(BackgroundInvalidation, OffTheEventLoopSchedulingThrowsAndSchedulesNothing) {
    // Called without run, so not on the event loop.
    EXPECT_THROW(::tileway::invalidate_layer_cache(service(), "plots"), std::logic_error);
    EXPECT_THROW(::tileway::invalidate_all_cache(service()), std::logic_error);
    EXPECT_THROW(::tileway::invalidate_cache_by_pattern(service(), "plots:18:*"), std::logic_error);
    // Giving the loop time shows that nothing was queued before the throws: no line is logged and
    // all five keys remain.
    run_loop_for(200ms);
    EXPECT_TRUE(log_.records().empty());
    EXPECT_EQ(redis_.keys("mvt_v8:*").size(), 5u);
}

}  // namespace
}  // namespace kavara::test::tileway
