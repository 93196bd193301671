// Beacon marks, their names, leg bearings and distances, and the schedule of short legs.
#include "plot_support.hpp"

#include <plots/beacons.hpp>
#include <plots/errors.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace plots {
namespace {

using test::shapes;

// Plan coordinates of the tests' origin, near 7.4E 9.05N.
constexpr Point origin{324000, 1000500};

// Offsets are in plan metres from the origin, so at the default 1:1000 scale one metre here is one
// millimetre of paper; the tests' 9 m and 2 m offsets below are 9 mm and 2 mm.
Point at(double dx, double dy) {
    return {origin.x + dx, origin.y + dy};
}

// RecordsThatCannotBeDrawnAreInputErrors shows that a record without either field, or with a field
// of the wrong type, makes annotate_beacons throw InputError.
Json beacon(const std::string& name, double dx, double dy) {
    return Json{{"beacon_name", name}, {"geometry", test::web_point(at(dx, dy))}};
}

// Takes Json rather than numbers, so tests can pass minutes as the string "05" or a distance as
// the string "40".
Json with_leg(Json record, Json deg, Json min, Json distance) {
    record["bearing_deg_to_next"] = std::move(deg);
    record["bearing_min_to_next"] = std::move(min);
    record["distance_to_next"] = std::move(distance);
    return record;
}

// Repeats the first point at the end so the GeoJSON ring is closed; callers pass open rings such
// as square_ring.
Geometry plan_polygon(const std::vector<Point>& ring) {
    Json coords = Json::array();
    for (const auto& p : ring)
        coords.push_back(Json::array({p.x, p.y}));
    coords.push_back(coords.front());
    return Geometry::from_geojson(
        Json{{"type", "Polygon"}, {"coordinates", Json::array({coords})}});
}

// The axes take 190 by 160 mm, given in inches. The schedule collects the legs too short to label.
struct Annotated {
    Axes ax{190 / 25.4, 160 / 25.4};
    std::vector<Json> schedule;
};

// The plot is passed both as the target polygon and through its centroid. The 10 is the names'
// point size, which NamesSitOutsideTheCornerOnItsBisector checks.
Annotated annotate(const Json& beacons, const std::vector<Point>& ring, int scale = 1000) {
    Annotated out;
    Geometry target = plan_polygon(ring);
    annotate_beacons(out.ax, beacons, target, target.centroid(), scale, 10, out.schedule);
    return out;
}

// Clockwise from the south-west corner; 40 m legs are labelled at 1:1000 (more than 15 m).
Json square_beacons() {
    // One distance is 40.0 and the rest are 40, so both integer and floating JSON numbers pass
    // through.
    return Json::array({with_leg(beacon("PB 1", 0, 0), 0, 0, 40),
                        with_leg(beacon("PB 2", 0, 40), 90, 0, 40),
                        with_leg(beacon("PB 3", 40, 40), 180, 0, 40.0),
                        with_leg(beacon("SC/AB 1234", 40, 0), 270, 0, 40)});
}
const std::vector<Point> square_ring = {at(0, 0), at(0, 40), at(40, 40), at(40, 0)};

// std::remainder maps an angle into [-180, 180], so 360 and 0 both give 0 and 350 gives -10.
// Rotations can then be compared without caring which turn they were written in.
double near_360(double angle) {
    return std::remainder(angle, 360);
}

// Markers are drawn at zorder 6, below the texts at 7. The schedule is empty because every 40 m
// leg is 40 mm of paper, over the 15 mm limit.
TEST(Beacons, EveryBeaconGetsABlackMarker) {
    auto out = annotate(square_beacons(), square_ring);
    auto markers = shapes<Markers>(out.ax);
    ASSERT_EQ(markers.size(), 4u);
    EXPECT_NEAR(test::distance(markers[2].shape->points[0], at(40, 40)), 0, 1e-6);
    EXPECT_EQ(markers[0].shape->color, colors::black);
    EXPECT_EQ(markers[0].shape->size_pt, 3);
    EXPECT_EQ(markers[0].zorder, 6);
    EXPECT_TRUE(out.schedule.empty());
}

// At the south-west corner the outward bisector points to minus x and minus y. The name therefore
// lies at equal negative offsets, and is rotated 45 degrees rather than -135.
TEST(Beacons, NamesSitOutsideTheCornerOnItsBisector) {
    auto out = annotate(square_beacons(), square_ring);
    Geometry target = plan_polygon(square_ring);
    const Text& short_name = test::text_artist(out.ax, "PB 1");
    EXPECT_NEAR(test::distance(short_name.at, at(0, 0)), 9, 1e-6) << "9 mm at 1:1000";
    EXPECT_NEAR(short_name.at.x - origin.x, short_name.at.y - origin.y, 1e-6) << "on the bisector";
    EXPECT_LT(short_name.at.x, origin.x) << "turned outward";
    EXPECT_NEAR(short_name.rotation_deg, 45, 1e-6) << "-135 degrees reads upside down";
    EXPECT_EQ(short_name.ha, HAlign::center);
    EXPECT_EQ(short_name.size_pt, 10);

    // "PB 1" has four characters and sits at 9 mm. This ten-character name is 6 characters longer,
    // and at 1.5 mm each it sits 9 mm further out, at 18.
    const Text& long_name = test::text_artist(out.ax, "SC/AB 1234");
    EXPECT_NEAR(test::distance(long_name.at, at(40, 0)), 18, 1e-6)
        << "9 + 6 x 1.5 mm for 10 characters";
    for (const auto& name : {"PB 1", "PB 2", "PB 3", "SC/AB 1234"}) {
        EXPECT_FALSE(target.contains(test::text_artist(out.ax, name).at)) << name;
    }
}

// In this L shape, B3 at (20, 20) is the inner corner. Its name lies 9 m along the diagonal into
// the notch, which is 9/√2, about 6.36 m, on each axis.
TEST(Beacons, AtAReflexCornerTheFirstPositionIsUsed) {
    std::vector<Point> l_shape = {at(0, 0),   at(0, 40),  at(20, 40),
                                  at(20, 20), at(40, 20), at(40, 0)};
    Json beacons = Json::array();
    for (std::size_t i = 0; i < l_shape.size(); ++i) {
        beacons.push_back(beacon(std::string("B").append(std::to_string(i)),
                                 l_shape[i].x - origin.x, l_shape[i].y - origin.y));
    }
    auto out = annotate(beacons, l_shape);
    const Text& reflex = test::text_artist(out.ax, "B3");
    double leg = 9 / std::sqrt(2.0);
    EXPECT_NEAR(reflex.at.x, origin.x + 20 + leg, 1e-6);
    EXPECT_NEAR(reflex.at.y, origin.y + 20 + leg, 1e-6);
}

// The top leg runs from (0, 40) to (40, 40). A quarter of its length is x = 10, and 2 mm outside
// is y = 42. Bearings use 9 pt, against 10 pt for names.
TEST(Beacons, DueEastLegReadsFromItsFirstBeacon) {
    auto out = annotate(square_beacons(), square_ring);
    const Text& deg = test::text_artist(out.ax, "90");  // PB 2 -> PB 3 along the top
    EXPECT_NEAR(deg.at.x, origin.x + 10, 1e-6) << "a quarter along from PB 2";
    EXPECT_NEAR(deg.at.y, origin.y + 42, 1e-6) << "2 mm outside";
    EXPECT_NEAR(near_360(deg.rotation_deg), 0, 1e-6);
    EXPECT_EQ(deg.size_pt, 9);
    EXPECT_FALSE(deg.bold);
}

TEST(Beacons, DueWestLegIsTurnedToReadLeftToRight) {
    auto out = annotate(square_beacons(), square_ring);
    const Text& deg = test::text_artist(out.ax, "270");  // SC/AB 1234 -> PB 1 along the bottom
    // Measured from SC/AB 1234 at x = 40, three quarters of the bottom leg is 40 - 30 = 10.
    EXPECT_NEAR(deg.at.x, origin.x + 10, 1e-6) << "degrees three quarters along, at the left";
    EXPECT_NEAR(deg.at.y, origin.y - 2, 1e-6);
    EXPECT_NEAR(near_360(deg.rotation_deg), 0, 1e-6) << "180 turned by 180";
}

// Distances print with two decimals and a trailing "m". Texts of at most three characters are the
// degree and minute labels, while every name here is longer and falls in neither branch.
TEST(Beacons, DistancesSitInsideInBoldAndBearingsOutside) {
    auto out = annotate(square_beacons(), square_ring);
    Geometry target = plan_polygon(square_ring);
    int distances = 0;
    for (const auto& found : shapes<Text>(out.ax)) {
        const Text& text = *found.shape;
        EXPECT_EQ(found.zorder, 7);
        if (text.text == "40.00m") {
            ++distances;
            EXPECT_TRUE(text.bold);
            EXPECT_TRUE(target.contains(text.at));
        } else if (text.text.size() <= 3) {  // degrees and minutes
            EXPECT_FALSE(target.contains(text.at)) << text.text;
        }
    }
    EXPECT_EQ(distances, 4);
}

// The leg is converted to paper millimetres as metres / scale × 1000 and must be strictly over 15.
// So 15 m at 1:1000 and 30 m at 1:2000, both exactly 15 mm, are not labelled.
TEST(Beacons, ALegLongerThan15MmOfPaperIsLabelled) {
    EXPECT_FALSE(leg_carries_labels(15, 1000));
    EXPECT_TRUE(leg_carries_labels(15.01, 1000));
    EXPECT_FALSE(leg_carries_labels(30, 2000));
    EXPECT_TRUE(leg_carries_labels(30.01, 2000));
}

TEST(Beacons, ShortLegsGoToTheScheduleInBoundaryOrder) {
    // A 40 x 14.99 m plot: its two short ends are listed, its long sides labelled.
    Json beacons = Json::array({with_leg(beacon("PB 1", 0, 0), 1, "05", 14.99),
                                with_leg(beacon("PB 2", 0, 14.99), 90, 0, 40),
                                with_leg(beacon("PB 3", 40, 14.99), 180, 30, 14.99),
                                with_leg(beacon("PB 4", 40, 0), 270, 0, 40)});
    auto out = annotate(beacons, {at(0, 0), at(0, 14.99), at(40, 14.99), at(40, 0)});
    ASSERT_EQ(out.schedule.size(), 2u);
    // The bearing joins degrees and minutes with a space, keeping "05" as given. The distance is
    // written with two decimals.
    EXPECT_EQ(out.schedule[0].dump(),
              R"({"from":"PB 1","to":"PB 2","bearing":"1 05","distance":"14.99"})");
    EXPECT_EQ(out.schedule[1].dump(),
              R"({"from":"PB 3","to":"PB 4","bearing":"180 30","distance":"14.99"})");
    auto all = test::texts(out.ax);
    // Only the two 40 m sides carry distance labels; the 14.99 m ends appear in the schedule
    // instead.
    EXPECT_EQ(std::count(all.begin(), all.end(), "40.00m"), 2);
}

// Where each marker and text is, in no particular order.
std::multiset<std::string> drawn(const Axes& ax) {
    std::multiset<std::string> out;
    for (const auto& found : shapes<Markers>(ax)) {
        Point p = found.shape->points[0];
        out.insert("marker " + std::to_string(p.x) + " " + std::to_string(p.y));
    }
    for (const auto& found : shapes<Text>(ax)) {
        const Text& t = *found.shape;
        out.insert(t.text + " " + std::to_string(t.at.x) + " " + std::to_string(t.at.y) + " " +
                   std::to_string(t.rotation_deg));
    }
    return out;
}

// A beacon recorded twice in a row is annotated as if recorded once: one marker, one name on the
// same corner, and the leg on from it labelled or listed. Corners A, B, C, D of a 3 x 40 m plot:
// at 1:1000 its 40 m legs are labelled and its 3 m legs listed.
TEST(Beacons, ARepeatedBeaconIsAnnotatedAsIfRecordedOnce) {
    const std::vector<Point> corners{{0, 0}, {0, 40}, {3, 40}, {3, 0}};
    auto boundary = [&](const std::vector<std::size_t>& order) {
        Json beacons = Json::array();
        for (std::size_t i = 0; i < order.size(); ++i) {
            std::size_t k = order[i];
            Json record =
                beacon(std::string(1, static_cast<char>('A' + k)), corners[k].x, corners[k].y);
            // Only the last record in a run of the same beacon gets leg fields. The legs are 90×k
            // degrees and k minutes, 3 m for B to C and 40 m otherwise. D's leg keeps the
            // defaults, which show up as bearing " " and distance "0.00".
            if (order[(i + 1) % order.size()] != k && k != 3)  // D's leg keeps the defaults
                record = with_leg(record, 90 * k, k, k == 1 ? 3.0 : 40.0);
            beacons.push_back(record);
        }
        return beacons;
    };
    const std::vector<Point> ring{at(0, 0), at(0, 40), at(3, 40), at(3, 0)};
    // Legs A to B and C to D are 40 m and labelled; B to C is 3 m and D to A is 0 m, so those two
    // are listed.
    const Annotated once = annotate(boundary({0, 1, 2, 3}), ring);
    ASSERT_EQ(once.schedule.size(), 2u);
    EXPECT_EQ(once.schedule[0]["from"], "B");
    EXPECT_EQ(once.schedule[1].dump(), R"({"from":"D","to":"A","bearing":" ","distance":"0.00"})");

    const std::vector<std::vector<std::size_t>> repeated{
        {0, 1, 1, 2, 3},     // B's leg on is listed
        {0, 1, 2, 2, 3},     // C's leg on is labelled
        {0, 1, 1, 1, 2, 3},  // three times
        {0, 0, 1, 2, 3},     // the first beacon twice
        {0, 1, 2, 3, 0},     // the first beacon again at the end, closing the boundary
    };
    // For {0, 1, 2, 3, 0}, the closing A is followed by order[0], which is also A, so it carries
    // no leg. The first A keeps its leg to B.
    for (const auto& order : repeated) {
        SCOPED_TRACE(testing::PrintToString(order));
        Annotated out = annotate(boundary(order), ring);
        EXPECT_EQ(drawn(out.ax), drawn(once.ax));
        EXPECT_EQ(Json(out.schedule), Json(once.schedule));
    }
    // Beacons all on one spot are one marker, as a single beacon is.
    EXPECT_EQ(drawn(annotate(boundary({0, 0}), ring).ax), drawn(annotate(boundary({0}), ring).ax));
}

// Even a named beacon gets no name text when it is alone.
TEST(Beacons, OneBeaconIsOnlyAMarker) {
    auto out = annotate(Json::array({beacon("PB 1", 0, 0)}), square_ring);
    EXPECT_EQ(shapes<Markers>(out.ax).size(), 1u);
    EXPECT_TRUE(shapes<Text>(out.ax).empty());
    EXPECT_TRUE(out.schedule.empty());
}

// The polygon lies far away, so it has no influence on the names' placement. Each name is 9 m
// toward the other beacon: 0 + 9 and 30 - 9.
TEST(Beacons, TwoBeaconsNameTowardsEachOtherAndHandleTheirLegTwice) {
    Json beacons = Json::array(
        {with_leg(beacon("PB 1", 0, 0), 90, 0, 30), with_leg(beacon("PB 2", 30, 0), 270, 0, 30)});
    auto out = annotate(beacons, {at(500, 500), at(500, 520), at(520, 520)});  // far away
    EXPECT_NEAR(test::text_artist(out.ax, "PB 1").at.x, origin.x + 9, 1e-6);
    EXPECT_NEAR(test::text_artist(out.ax, "PB 2").at.x, origin.x + 21, 1e-6);
    auto all = test::texts(out.ax);
    EXPECT_EQ(std::count(all.begin(), all.end(), "30.00m"), 2);
    EXPECT_EQ(all.size(), 8u) << "two names, and degrees, minutes and distance from each end";
}

// The five records are: no geometry; a LineString; no name; a numeric name; and a distance given
// as a string. After them, the beacons are passed as an object instead of an array.
TEST(Beacons, RecordsThatCannotBeDrawnAreInputErrors) {
    auto fails = [](Json record) {
        Json beacons = square_beacons();
        beacons[1] = std::move(record);
        EXPECT_THROW(annotate(beacons, square_ring), InputError) << beacons[1].dump();
    };
    fails(Json{{"beacon_name", "PB 2"}});
    fails(Json{{"beacon_name", "PB 2"},
               {"geometry", Json{{"type", "LineString"}, {"coordinates", Json::array()}}}});
    fails(Json{{"geometry", test::web_point(at(0, 40))}});
    fails(Json{{"beacon_name", 2}, {"geometry", test::web_point(at(0, 40))}});
    fails(with_leg(beacon("PB 2", 0, 40), 90, 0, "40"));
    std::vector<Json> schedule;
    Axes ax(1, 1);
    EXPECT_THROW(
        annotate_beacons(ax, Json::object(), plan_polygon(square_ring), origin, 1000, 10, schedule),
        InputError);
}

}  // namespace
}  // namespace plots
