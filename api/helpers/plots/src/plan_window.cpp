#include "plots/plan_window.hpp"

#include "plots/scale.hpp"

#include <utility>

namespace plots {
namespace {

// The ground kept free around the plot on every side when the scale is chosen.
constexpr double plot_margin_m = 15;

// Along one axis: `half` metres either side of `centre`, moved by the least distance that
// brings [low, high] inside. The scale is chosen so that it always fits; only where it would be
// cut off does the window leave the centre.
std::pair<double, double> fitted_span(double centre, double half, double low, double high) {
    if (low < centre - half)
        centre = low + half;
    else if (high > centre + half)
        centre = high - half;
    return {centre - half, centre + half};
}

}  // namespace

PlanWindow plan_window(const Bounds& target, Point centroid, const Paper& paper) {
    double survey_w = (target.maxx - target.minx) + 2 * plot_margin_m;
    double survey_h = (target.maxy - target.miny) + 2 * plot_margin_m;
    int scale = get_recommended_scale(survey_w, survey_h, paper.width_mm, paper.height_mm);
    double half_w = paper.width_mm * scale / 1000 / 2;
    double half_h = paper.height_mm * scale / 1000 / 2;
    auto [minx, maxx] =
        fitted_span(centroid.x, half_w, target.minx - plot_margin_m, target.maxx + plot_margin_m);
    auto [miny, maxy] =
        fitted_span(centroid.y, half_h, target.miny - plot_margin_m, target.maxy + plot_margin_m);
    return {scale, {minx, miny, maxx, maxy}};
}

}  // namespace plots
