// The tile routes under load, against the program's own Redis and the shared database: many
// requests for a few cold tiles run one statement per tile (in one process and across two on one
// Redis), one client's builds in flight are capped, the limiter counts exactly while large tiles
// are read, and bounding-box tiles stop being stored once their layer's budget is spent.
#include "harness.hpp"

#include "host/metrics.hpp"
#include "tileway/bbox.hpp"
#include "tileway/routes.hpp"
#include "tileway/tile_builder.hpp"
#include "tileway/tile_encoding.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>

namespace kavara::test::tileway {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBox = "/gis/plots/bbox/?minx=7.44&miny=9.04&maxx=7.46&maxy=9.06";

// Tile statements run by this process so far, every layer and band together but `except`.
long statements_run(std::string_view except = "none") {
    std::istringstream exposition(host::metrics::exposition());
    long total = 0;
    for (std::string line; std::getline(exposition, line);)
        if (line.rfind("kavara_tile_statement_duration_seconds_count", 0) == 0 &&
            line.find(fmt::format("zoom_band=\"{}\"", except)) == std::string::npos)
            total += std::stol(line.substr(line.rfind(' ') + 1));
    return total;
}

std::string xyz_target(const TileAddress& tile) {
    return "/gis/plots/" + tile.path() + ".pbf";
}

// A second tile service on the same servers, as another process on the same Redis would be.
const host::http::App& other_process() {
    static const auto* other = [] {
        auto service = std::make_shared<const ::tileway::Service>(
            ::tileway::Settings{
                .redis = {.redis_host = "127.0.0.1", .redis_port = program_redis().port()}},
            host::event_loop().get_executor());
        auto* app = new host::http::App();  // lives as long as the process, like the first
        app->mount(::tileway::make_router(service));
        return app;
    }();
    return *other;
}

class UnderLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        load_app({program_redis().port(), database_url()});
        redis_.del_matching("mvt_v8*");
    }

    RedisInspector redis_{program_redis().port()};
    host::logging::Capture log_;
};

TEST_F(UnderLoad, ManyRequestsForAFewColdTilesRunOneStatementPerTile) {
    struct Case {
        std::string target;
        unsigned status;
    };
    const std::vector<Case> cases{{xyz_target(tile_with_plots(8)), 200},
                                  {xyz_target(tile_with_plots(9)), 200},
                                  {xyz_target(tile_with_plots(10)), 200},
                                  {xyz_target(tile_with_plots(11)), 200},
                                  {xyz_target(tile_at(-60.0, -40.0, 16)), 204},  // no plots there
                                  {kBox, 200}};
    std::vector<ConcurrentGet> gets;
    for (int round = 0; round < 20; ++round)
        for (const auto& c : cases)
            gets.push_back({c.target, fresh_client()});
    // An empty tile is not stored, so a request that comes after its build has ended builds it
    // again: its statements (z15-16) are not counted.
    const long before = statements_run("z15-16");
    const auto answers = get_concurrently(gets);
    EXPECT_EQ(statements_run("z15-16") - before, static_cast<long>(cases.size()) - 1);
    std::map<std::string, host::Bytes> first_body;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const auto& c = cases[i % cases.size()];
        ASSERT_EQ(answers[i].status, c.status) << c.target << ": " << answers[i].body.view();
        auto [first, inserted] = first_body.emplace(c.target, answers[i].body);
        EXPECT_TRUE(inserted || first->second == answers[i].body) << c.target;
    }
}

TEST_F(UnderLoad, TwoProcessesOnOneRedisBuildEachColdTileOnce) {
    const std::vector<std::string> targets{
        xyz_target(tile_with_plots(12)), xyz_target(tile_with_plots(13)),
        "/gis/plots/bbox/?minx=7.43&miny=9.03&maxx=7.45&maxy=9.05"};
    std::vector<ConcurrentGet> gets;
    for (int round = 0; round < 10; ++round)
        for (const auto& target : targets)
            gets.push_back({target, fresh_client(), round % 2 ? &other_process() : nullptr});
    const long before = statements_run();
    for (const auto& answer : get_concurrently(gets))
        EXPECT_EQ(answer.status, 200u) << answer.body.view();
    EXPECT_EQ(statements_run() - before, static_cast<long>(targets.size()));
    EXPECT_TRUE(redis_.keys("mvt_v8_lock:*").empty()) << "every build let go of its lock";
}

TEST_F(UnderLoad, OneClientsBuildsInFlightAreCappedWithRetryAfter) {
    const auto centre = tile_with_plots(16);
    constexpr std::size_t extra = 4;
    std::vector<std::string> targets;
    for (std::size_t i = 0; i < ::tileway::kBuildsInFlightPerClient + extra; ++i)
        targets.push_back(xyz_target({16, centre.x + static_cast<std::int64_t>(i), centre.y}));
    const long before = statements_run();
    const auto answers = get_concurrently(targets, fresh_client());
    std::size_t refused = 0;
    for (const auto& answer : answers) {
        if (answer.status != 429) {
            EXPECT_TRUE(answer.status == 200 || answer.status == 204) << answer.status;
            continue;
        }
        ++refused;
        EXPECT_EQ(detail(answer), "Too many tiles being built at once for this client.");
        EXPECT_EQ(answer.header("Retry-After"), "1");
    }
    EXPECT_EQ(refused, extra);
    EXPECT_EQ(statements_run() - before, static_cast<long>(::tileway::kBuildsInFlightPerClient));
    // Other clients are not held up by it.
    EXPECT_NE(get(targets.back(), fresh_client()).status, 429u);
}

// The count travels apart from the tile bytes: 300 reads of a 200 KB tile (cached with its gzip
// entry, as after its first hit) cannot delay it past its budget, whether the tile is read from
// Redis (the first burst finds it, so the second reads it tracked and keeps it) or from the
// process's copy (third burst). (A read that misses its own budget makes a miss, still 200.)
TEST_F(UnderLoad, TheLimiterCountsExactlyWhileLargeTilesAreRead) {
    const auto tile = tile_with_plots(12);
    std::string large(200 * 1024, '\0');
    std::mt19937 random(29);
    std::generate(large.begin(), large.end(), [&] { return static_cast<char>(random()); });
    const auto key = fmt::format("plots:{}:{}:{}", tile.z, tile.x, tile.y);
    redis_.command({"SET", "mvt_v8:" + key, large, "EX", "600"});
    redis_.command({"SET", "mvt_v8:gz:" + key, ::tileway::gzip_entry(large).str(), "EX", "600"});
    const std::vector<std::string> targets(300, xyz_target(tile));
    for (const char* burst : {"from Redis", "tracked from Redis", "from the process's copy"}) {
        const auto client = fresh_client();
        log_.clear();
        const auto start = std::chrono::steady_clock::now();
        const auto answers = get_concurrently(targets, client);
        ASSERT_LT(seconds_since(start), 0.9) << burst << ": the requests did not fit in one window";
        std::map<unsigned, int> by_status;
        for (const auto& answer : answers)
            ++by_status[answer.status];
        EXPECT_EQ(by_status, (std::map<unsigned, int>{{200, 40}, {429, 260}})) << burst;
        for (const auto& line : tileway_lines(log_, spdlog::level::warn))
            EXPECT_NE(line.rfind("Rate limit check failed", 0), 0u) << burst << ": " << line;
    }
}

// Each stored bounding-box tile, and the gzip copy its first hit adds, is charged to its layer's
// account, which lives as long as the tiles; once the budget is spent tiles are answered but not
// stored.
TEST_F(UnderLoad, BoundingBoxTilesAreStoredOnlyWithinTheLayersBudget) {
    const std::string account = "mvt_v8_bbox_bytes:plots";
    struct Case {
        const char* what;
        std::optional<std::int64_t> spent;
        bool stored;
    };
    const Case cases[] = {{"an empty account", std::nullopt, true},
                          {"a spent budget", ::tileway::kBboxCacheBudgetBytes - 1, false}};
    for (const auto& c : cases) {
        redis_.del_matching("mvt_v8*");
        if (c.spent)
            redis_.command({"SET", account, std::to_string(*c.spent), "EX", "60"});
        const auto miss = get(kBox, fresh_client());
        ASSERT_EQ(miss.status, 200u) << c.what;
        EXPECT_EQ(miss.header("X-Cache"), "MISS") << c.what;
        const auto stored = redis_.keys("mvt_v8:bbox:plots:*");
        ASSERT_EQ(stored.size(), c.stored ? 1u : 0u) << c.what;
        if (!c.stored) {
            EXPECT_EQ(redis_.get(account), std::to_string(*c.spent)) << c.what;
            EXPECT_EQ(get(kBox, fresh_client()).header("X-Cache"), "MISS") << c.what;
            continue;
        }
        EXPECT_EQ(redis_.get(account), std::to_string(miss.body.size())) << c.what;
        const auto ttl = redis_.ttl(account);
        EXPECT_GT(ttl, 1700) << c.what;
        EXPECT_LE(ttl, 1800) << c.what;
        ASSERT_EQ(get(kBox, fresh_client()).header("X-Cache"), "HIT") << c.what;
        const auto gzip_entry = redis_.get("mvt_v8:gz:" + stored[0].substr(7));
        ASSERT_TRUE(gzip_entry.has_value()) << c.what;
        EXPECT_EQ(redis_.get(account), std::to_string(miss.body.size() + gzip_entry->size()))
            << c.what;
    }
}

}  // namespace
}  // namespace kavara::test::tileway
