// The one layout of a plan: the scale chosen for the plot and the window of ground the paper
// covers, which the renderer draws and the records lookup chooses the surroundings by.
#include "plot_support.hpp"

#include <plots/plan_window.hpp>
#include <plots/plot.hpp>
#include <plots/setup.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plots {
namespace {

const Json& target_of(const Json& input) {
    for (const auto& parcel : input["parcel_data"])
        if (parcel["parcel_number"] == input["selected_parcel_number"])
            return parcel;
    throw std::runtime_error("no target in the input");
}

PlanWindow window_for(const Json& input, const Paper& paper) {
    auto grid = project_geometry(Geometry::from_geojson(target_of(input)["geometry"]));
    return plan_window(grid.bounds(), grid.centroid(), paper);
}

TEST(PlanWindow, CoversThePaperAtTheChosenScale) {
    // A 10 x 10 m plot with its 15 m margins needs 40 x 40 m: too tall for 1:250 on the default
    // paper (40 m is 160 mm), so 1:500, whose 190 x 160 mm cover 95 x 80 m around the centroid.
    auto window = plan_window({100, 200, 110, 210}, {104, 206}, DEFAULT_PAPER);
    EXPECT_EQ(window.scale, 500);
    EXPECT_DOUBLE_EQ(window.ground.minx, 104 - 47.5);
    EXPECT_DOUBLE_EQ(window.ground.maxx, 104 + 47.5);
    EXPECT_DOUBLE_EQ(window.ground.miny, 206 - 40);
    EXPECT_DOUBLE_EQ(window.ground.maxy, 206 + 40);
    // On a wider, taller paper the same plot fits at 1:250.
    EXPECT_EQ(plan_window({100, 200, 110, 210}, {104, 206}, {190, 250}).scale, 250);
}

TEST(PlanWindow, IsTheWindowThePlanIsDrawnIn) {
    const std::vector<Paper> papers{DEFAULT_PAPER, {190, 277}, {60, 40}, {1189, 841}};
    for (const char* name : {"small_residential", "large_irregular", "neighbours_all_sides"}) {
        Json input = test::plan_input(name);
        for (const auto& paper : papers) {
            SCOPED_TRACE(std::string(name) + " on " + std::to_string(paper.width_mm) + " x " +
                         std::to_string(paper.height_mm) + " mm");
            auto window = window_for(input, paper);
            auto plan = compose_plot(
                input["parcel_data"], input["selected_parcel_number"], input["road_data"],
                {.max_width_mm = paper.width_mm, .max_height_mm = paper.height_mm});
            const auto& ax = plan.figure.axes();
            EXPECT_EQ(window.scale, plan.scale);
            EXPECT_NEAR(window.ground.minx, ax.xlim().low, 1e-6);
            EXPECT_NEAR(window.ground.maxx, ax.xlim().high, 1e-6);
            EXPECT_NEAR(window.ground.miny, ax.ylim().low, 1e-6);
            EXPECT_NEAR(window.ground.maxy, ax.ylim().high, 1e-6);
        }
    }
}

// A right triangle 300 x 10 m: centred on its centroid, a third of the way along, the window
// would cut off the tip. It moves just far enough to keep the tip 15 m inside, and stays centred
// on the centroid across the triangle.
TEST(PlanWindow, MovesOffTheCentroidOnlyAsFarAsAThinPlotNeeds) {
    constexpr double third = 10.0 / 3;
    const struct {
        std::vector<Point> corners;  // metres from `origin`
        Limits x, y;
    } cases[] = {
        // 1:2000, 380 x 320 m; centred, x would run from -90 to 290.
        {{{0, 0}, {300, 0}, {0, 10}}, {-65, 315}, {third - 160, third + 160}},
        {{{0, 0}, {-300, 0}, {0, 10}}, {-315, 65}, {third - 160, third + 160}},
        // 1:2500, 475 x 400 m; centred, y would run from -100 to 300.
        {{{0, 0}, {10, 0}, {0, 300}}, {third - 237.5, third + 237.5}, {-85, 315}},
    };
    constexpr Point origin{324000, 1000500};
    for (const auto& c : cases) {
        std::vector<Point> ring;
        Json boundary = Json::array();
        for (Point p : c.corners) {
            ring.push_back({origin.x + p.x, origin.y + p.y});
            boundary.push_back(
                Json{{"beacon_name", "PB"}, {"geometry", test::web_point(ring.back())}});
        }
        Json target{{"parcel_number", 1},
                    {"name", "Plot 1"},
                    {"geometry", test::web_polygon(ring)},
                    {"boundary", boundary}};
        Plan plan = compose_plot(Json::array({target}), Json(1), nullptr);
        const Axes& ax = plan.figure.axes();
        EXPECT_NEAR(ax.xlim().low - origin.x, c.x.low, 1e-3);
        EXPECT_NEAR(ax.xlim().high - origin.x, c.x.high, 1e-3);
        EXPECT_NEAR(ax.ylim().low - origin.y, c.y.low, 1e-3);
        EXPECT_NEAR(ax.ylim().high - origin.y, c.y.high, 1e-3);

        std::vector<Point> drawn = test::shapes<FilledPolygon>(ax).at(0).shape->ring;
        for (const auto& beacon : test::shapes<Markers>(ax))
            drawn.push_back(beacon.shape->points[0]);
        for (Point p : drawn) {
            EXPECT_TRUE(ax.xlim().low < p.x && p.x < ax.xlim().high && ax.ylim().low < p.y &&
                        p.y < ax.ylim().high)
                << p.x - origin.x << ", " << p.y - origin.y << " is off the page";
        }
    }
}

}  // namespace
}  // namespace plots
