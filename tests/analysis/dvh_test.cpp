#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include "analysis/dvh.hpp"
#include "base/par.hpp"
#include "base/text.hpp"

namespace qrv::dvh {
namespace {

using geometry::Vec3;
using Kind = Metric::Kind;

// A dose grid on an axis-aligned lattice whose value at each voxel centre is f(position).
rtdose::DoseGrid dose_grid(std::array<std::size_t, 3> n, Vec3 origin, double spacing,
                           const std::function<double(const Vec3&)>& f) {
    rtdose::DoseGrid d;
    d.cols = n[0];
    d.rows = n[1];
    d.frames = n[2];
    d.spacing = {spacing, spacing};
    d.origin = origin;
    d.row_dir = {1, 0, 0};
    d.col_dir = {0, 1, 0};
    d.normal = {0, 0, 1};
    d.units = "GY";
    d.label = "plan";
    for (std::size_t k = 0; k < n[2]; ++k) d.frame_offsets.push_back(static_cast<double>(k) * spacing);
    d.dose.resize(n[0] * n[1] * n[2]);
    for (std::size_t k = 0; k < n[2]; ++k)
        for (std::size_t j = 0; j < n[1]; ++j)
            for (std::size_t i = 0; i < n[0]; ++i) {
                const Vec3 p = origin + Vec3{double(i), double(j), double(k)} * spacing;
                const float v = static_cast<float>(f(p));
                d.dose[(k * n[1] + j) * n[0] + i] = v;
                d.max_dose = std::max(d.max_dose, v);
            }
    return d;
}

volume::Grid grid_of(std::array<std::size_t, 3> n, Vec3 origin, Vec3 spacing) {
    volume::Grid g;
    g.dims = n;
    g.origin = origin;
    g.spacing = spacing;
    return g;
}

std::vector<std::uint8_t> mask_of(const volume::Grid& g, const std::function<bool(const Vec3&)>& inside) {
    std::vector<std::uint8_t> m(g.voxel_count(), 0);
    for (std::size_t k = 0; k < g.dims[2]; ++k)
        for (std::size_t j = 0; j < g.dims[1]; ++j)
            for (std::size_t i = 0; i < g.dims[0]; ++i)
                m[(k * g.dims[1] + j) * g.dims[0] + i] = inside(g.position(double(i), double(j), double(k))) ? 1 : 0;
    return m;
}

Dvh make_dvh(std::vector<double> bins, double width) {
    Dvh d;
    d.name = "PTV";
    d.units = "GY";
    d.dose_label = "plan";
    d.bins = std::move(bins);
    d.bin_width = width;
    for (double b : d.bins) d.volume_cc += b;
    // The extremes a computed histogram carries: the edges of its outer non-empty bins.
    for (std::size_t b = 0; b < d.bins.size(); ++b)
        if (d.bins[b] > 0.0) {
            if (d.max == 0.0) d.min = static_cast<double>(b) * width;
            d.max = static_cast<double>(b + 1) * width;
        }
    return d;
}

TEST(Dvh, BinsAndRefusals) {
    const auto g = grid_of({4, 4, 4}, {0, 0, 0}, {1, 1, 1});
    const auto all = std::vector<std::uint8_t>(64, 1);
    const auto sixty = dose_grid({4, 4, 4}, {0, 0, 0}, 1.0, [](const Vec3& p) { return p.x * 20.0; });
    auto d = compute("PTV", {1, 2, 3}, all, std::nullopt, g, sixty);
    ASSERT_TRUE(d);
    EXPECT_DOUBLE_EQ(d->bin_width, 0.03);
    EXPECT_EQ(d->bins.size(), 2001u);
    EXPECT_EQ(d->colour, (std::array<std::uint8_t, 3>{1, 2, 3}));

    const auto zero = dose_grid({4, 4, 4}, {0, 0, 0}, 1.0, [](const Vec3&) { return 0.0; });
    EXPECT_EQ(compute("PTV", {}, all, std::nullopt, g, zero)->bins.size(), 2002u);
    EXPECT_EQ(compute("PTV", {}, all, 100.0, g, sixty)->bins.size(), 2u);

    for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        auto r = compute("PTV", {}, all, bad, g, sixty);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().chain(), "the bin width must be a positive number of dose units");
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    }
    auto tiny = compute("PTV", {}, all, 1e-9, g, sixty);
    ASSERT_FALSE(tiny);
    EXPECT_EQ(
        tiny.error().chain(),
        "the bin width 0.000000001 needs 60000000001 bins, more than the 1000000 a histogram may have (0.0000601 or "
        "wider fits)");
    EXPECT_EQ(compute("PTV", {}, std::vector<std::uint8_t>(63, 1), 1.0, g, sixty).error().chain(),
              "the mask does not match its lattice");
    EXPECT_EQ(compute("PTV", {}, std::vector<std::uint8_t>(64, 0), 1.0, g, sixty).error().chain(),
              "'PTV' has no voxels on this lattice");
}

TEST(Dvh, VoxelsOutsideTheDoseGridAreInNoBin) {
    const auto g = grid_of({4, 4, 4}, {100, 100, 100}, {2, 2, 2});
    const auto dose = dose_grid({4, 4, 4}, {0, 0, 0}, 1.0, [](const Vec3&) { return 5.0; });
    auto d = compute("far", {}, std::vector<std::uint8_t>(64, 1), 1.0, g, dose);
    ASSERT_TRUE(d);
    EXPECT_DOUBLE_EQ(d->volume_cc, 64 * 8 / 1000.0);
    EXPECT_DOUBLE_EQ(d->outside_cc, d->volume_cc);
    EXPECT_EQ(d->in_grid_cc(), 0.0);
    for (double b : d->bins) EXPECT_EQ(b, 0.0);
    EXPECT_EQ(d->min, 0.0);
    EXPECT_EQ(d->max, 0.0);
    EXPECT_EQ(d->mean, 0.0);
}

// The same dose at any scale gives the same metrics at that scale: the stored words of a ramp
// times a Dose Grid Scaling from 1e-40 to 5e33, every dose metric within a bin of the plain
// scale's times the scaling and within Dmin and Dmax, and V of the top 15 % exact.
TEST(DvhMetric, EveryMetricHoldsAtTheExtremesOfTheDoseScaling) {
    const auto g = grid_of({20, 4, 4}, {0, 0, 0}, {1, 1, 1});
    const auto all = std::vector<std::uint8_t>(g.voxel_count(), 1);
    const auto at = [&](double scaling) {
        const auto dose = dose_grid({20, 4, 4}, {0, 0, 0}, 1.0, [&](const Vec3& p) {
            return static_cast<double>(static_cast<float>(1000.0 * (p.x + 1.0) * scaling));
        });
        auto d = compute("PTV", {}, all, std::nullopt, g, dose);
        EXPECT_TRUE(d);
        return d ? *d : Dvh{};
    };
    const Dvh plain = at(1.0);
    for (const double scaling : {1e-40, 1e-20, 5e33}) {
        SCOPED_TRACE(scaling);
        const Dvh d = at(scaling);
        for (const char* text : {"Dmin", "Dmean", "Dmax", "D50%", "D95%", "D0.03cc", "D100%", "D0%"}) {
            const Metric m = *Metric::parse(text);
            const double want = m.evaluate(plain) * scaling, got = m.evaluate(d);
            // Within a bin: a voxel's dose on a bin's edge may fall either side of it once scaled.
            EXPECT_NEAR(got, want, d.bin_width + 1e-6 * std::abs(want)) << text << ": " << got << " against " << want;
            EXPECT_GE(got, d.min) << text;
            EXPECT_LE(got, d.max) << text;
        }
        // V at 17500 stored steps: voxels 17 to 19 of 20 along x (18000 to 20000), 15 %.
        const Metric v{Kind::VolPct, 17500.0 * scaling};
        EXPECT_NEAR(v.evaluate(d), 15.0, 1e-9);
        // V0 of a structure wholly above it is the whole, 100 % as it prints.
        EXPECT_EQ(text::plain((Metric{Kind::VolPct, 0.0}.evaluate(d))), "100");
    }
}

TEST(Dvh, DoseBinning) {
    // Width 1: a dose of 3 lands in bin 3; a dose above the last bin's edge in the last bin.
    const auto g = grid_of({1, 1, 1}, {0, 0, 0}, {10, 10, 10});
    auto one = [&](double value, double width, std::optional<float> stated_max) {
        auto dose = dose_grid({2, 2, 2}, {0, 0, 0}, 1.0, [&](const Vec3& p) { return p.x == 0 ? value : 4.0; });
        if (stated_max) dose.max_dose = *stated_max;
        return *compute("v", {}, std::vector<std::uint8_t>{1}, width, g, dose);
    };
    auto d = one(3.0, 1.0, std::nullopt);
    EXPECT_EQ(d.bins.size(), 5u);
    EXPECT_GT(d.bins[3], 0.0);
    // Any dose within [3, 4) lands in bin 3, none in the next.
    for (const double value : {3.0, 3.25, 3.999}) {
        const auto in = one(value, 1.0, std::nullopt);
        EXPECT_GT(in.bins[3], 0.0) << value;
        EXPECT_EQ(in.bins[4], 0.0) << value;
    }
    // A grid whose stated maximum is below its values: the bins reach the structure's own
    // maximum, 9 of 0.5, and 4 Gy in the last.
    auto top = one(4.0, 0.5, 1.0f);
    ASSERT_EQ(top.bins.size(), 9u);
    EXPECT_GT(top.bins.back(), 0.0);
    EXPECT_EQ(top.bins[7], 0.0);
    EXPECT_DOUBLE_EQ(d.min, 3.0);
    EXPECT_DOUBLE_EQ(d.max, 3.0);
}

TEST(Dvh, CubeInALinearRamp) {
    // 0–60 Gy along x over a 60 mm cube of 0.1 × 2 × 2 mm voxels.
    const auto g = grid_of({600, 30, 30}, {0.05, 1, 1}, {0.1, 2, 2});
    const auto dose = dose_grid({31, 31, 31}, {0, 0, 0}, 2.0, [](const Vec3& p) { return p.x; });
    const auto mask = std::vector<std::uint8_t>(g.voxel_count(), 1);
    auto d = compute("cube", {}, mask, std::nullopt, g, dose);
    ASSERT_TRUE(d);
    EXPECT_NEAR(d->mean, 30.0, 0.05);
    EXPECT_NEAR((Metric{Kind::DosePct, 50}.evaluate(*d)), 30.0, 0.1);
    EXPECT_NEAR((Metric{Kind::VolPct, 30}.evaluate(*d)), 50.0, 0.5);
    EXPECT_NEAR((Metric{Kind::Volume, 0}.evaluate(*d)), 216.0, 1e-9);
    // D0% is the upper edge of the highest non-empty bin; V0 is the whole volume.
    const double top = Metric{Kind::DosePct, 0}.evaluate(*d);
    EXPECT_NEAR(top, 59.95, d->bin_width + 1e-9);
    EXPECT_NEAR((Metric{Kind::VolPct, 0}.evaluate(*d)), 100.0, 1e-9);
    EXPECT_EQ((Metric{Kind::VolPct, 1000}.evaluate(*d)), 0.0);

    // The same histogram whatever the number of threads.
    auto one = par::with_threads(1, [&] { return *compute("cube", {}, mask, std::nullopt, g, dose); });
    auto many = par::with_threads(32, [&] { return *compute("cube", {}, mask, std::nullopt, g, dose); });
    EXPECT_EQ(one.bins, many.bins);
    EXPECT_EQ(one.mean, many.mean);
}

// The fraction of a sphere of radius r lying at x ≥ c·r (a spherical cap), for c in [−1, 1].
double cap_fraction(double c) {
    const double h = 1.0 - c;  // cap height in radii
    return h * h * (3.0 - h) / 4.0;
}

// A sphere of radius 20 mm in a gradient of 1 Gy/mm along one patient axis, on lattices whose
// axes run as for head-first supine, feet-first supine and head-first prone: the same DVH, and
// D95, D50, D5, Dmean and V at three levels within 1 % of the analytic sphere.
TEST(Dvh, AnalyticSphereInEveryOrientation) {
    const Vec3 centre{0, 0, 0};
    const double r = 20.0;
    for (int axis = 0; axis < 3; ++axis) {
        auto along = [axis](const Vec3& p) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; };
        const auto dose = dose_grid({41, 41, 41}, {-40, -40, -40}, 2.0, [&](const Vec3& p) { return 50.0 + along(p); });
        struct Orientation {
            const char* name;
            Vec3 row, col, normal;
        };
        const Orientation orientations[] = {{"HFS", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                                            {"FFS", {-1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
                                            {"HFP", {-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}};
        std::optional<Dvh> first;
        for (const auto& o : orientations) {
            volume::Grid g;
            g.dims = {96, 96, 96};
            g.spacing = {0.5, 0.5, 0.5};
            g.row_dir = o.row;
            g.col_dir = o.col;
            g.normal = o.normal;
            g.origin = centre - (o.row + o.col + o.normal) * (47.5 * 0.5);
            const auto mask = mask_of(g, [&](const Vec3& p) { return (p - centre).length() <= r; });
            auto d = compute("sphere", {}, mask, 0.01, g, dose);
            ASSERT_TRUE(d) << o.name;
            const double volume = 4.0 / 3.0 * std::numbers::pi * r * r * r / 1000.0;
            EXPECT_NEAR(d->volume_cc, volume, 0.01 * volume) << o.name;
            EXPECT_NEAR(d->mean, 50.0, 0.01 * 50.0) << o.name;
            for (double pct : {95.0, 50.0, 5.0}) {
                // The dose covering pct % of the sphere: the cap holding that fraction.
                double lo = -1, hi = 1;
                for (int it = 0; it < 100; ++it) {
                    const double mid = (lo + hi) / 2;
                    (cap_fraction(mid) > pct / 100 ? lo : hi) = mid;
                }
                const double analytic = 50.0 + lo * r;
                EXPECT_NEAR((Metric{Kind::DosePct, pct}.evaluate(*d)), analytic, 0.01 * 50.0)
                    << o.name << " axis " << axis << " D" << pct;
            }
            for (double level : {40.0, 50.0, 60.0})
                EXPECT_NEAR((Metric{Kind::VolPct, level}.evaluate(*d)), 100.0 * cap_fraction((level - 50.0) / r), 1.0)
                    << o.name << " axis " << axis << " V" << level;
            if (!first) {
                first = *d;
            } else {
                // Mirrored lattices hold the same voxels in another order.
                for (std::size_t b = 0; b < d->bins.size(); ++b)
                    EXPECT_NEAR(d->bins[b], first->bins[b], 1e-9) << o.name << " bin " << b;
            }
        }
    }
}

TEST(Dvh, CumulativeCurve) {
    const auto c = make_dvh({1, 2, 3}, 1.0).cumulative();
    const std::vector<std::pair<double, double>> want{{0, 6}, {1, 5}, {2, 3}, {3, 0}};
    EXPECT_EQ(c, want);
}

TEST(DvhMetric, ParseAndLabel) {
    const std::pair<const char*, std::optional<Metric>> cases[] = {
        {"vol", Metric{Kind::Volume, 0}},
        {"Volume", Metric{Kind::Volume, 0}},
        {" min ", Metric{Kind::Dmin, 0}},
        {"DMIN", Metric{Kind::Dmin, 0}},
        {"mean", Metric{Kind::Dmean, 0}},
        {"dmean", Metric{Kind::Dmean, 0}},
        {"max", Metric{Kind::Dmax, 0}},
        {"Dmax", Metric{Kind::Dmax, 0}},
        {"D95%", Metric{Kind::DosePct, 95}},
        {"d95", Metric{Kind::DosePct, 95}},
        {"d 95 %", Metric{Kind::DosePct, 95}},
        {"D2cc", Metric{Kind::DoseCc, 2}},
        {"V20Gy", Metric{Kind::VolPct, 20}},
        {"V20", Metric{Kind::VolPct, 20}},
        {"V20%", Metric{Kind::VolRx, 20}},
        {"v20gygy", Metric{Kind::VolPct, 20}},
        {"V20cc", Metric{Kind::VolCc, 20}},
        {"V20Gy[cc]", Metric{Kind::VolCc, 20}},
        {"V20[cc]", Metric{Kind::VolCc, 20}},
        {"D+2.5e1%", Metric{Kind::DosePct, 25}},
        {"v", std::nullopt},
        {"d", std::nullopt},
        {"vcc", std::nullopt},
        {"x20", std::nullopt},
        {"", std::nullopt},
        {"V20Gy%", std::nullopt},
        {"Dfoo", std::nullopt},
        {"means", std::nullopt},
        {"Dmedian", std::nullopt},
        {"median", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(Metric::parse(text), want) << text;

    EXPECT_EQ((Metric{Kind::DosePct, 95}.label()), "D95%");
    EXPECT_EQ((Metric{Kind::VolPct, 20}.label()), "V20");
    EXPECT_EQ((Metric{Kind::DoseCc, 0.5}.label()), "D0.5cc");
    EXPECT_EQ((Metric{Kind::VolCc, 5}.label()), "V5cc");
    EXPECT_EQ((Metric{Kind::Dmean, 7}.label()), "Dmean");
    const std::pair<double, const char*> trims[] = {{95, "95"},   {0.5, "0.5"},   {100, "100"},    {0, "0"},
                                                    {0.004, "0"}, {-0.001, "-0"}, {26.25, "26.25"}};
    for (const auto& [x, want] : trims) EXPECT_EQ(trim(x), want) << x;
    EXPECT_EQ(nice_units(""), "Gy");
    EXPECT_EQ(nice_units("gy"), "Gy");
    EXPECT_EQ(nice_units("Relative"), "%");
    EXPECT_EQ(nice_units("cgy"), "CGY");
}

// Every kind of the catalogue: its label reads back as the same metric, its unit follows its
// entry, and its parameter range is enforced at both ends.
TEST(DvhMetric, EveryCatalogueKindRoundTripsAndKeepsItsUnitAndRange) {
    for (const MetricInfo& k : kMetrics) {
        const Metric m{k.kind, k.has_x ? 12.5 : 0.0};
        EXPECT_EQ(Metric::parse(m.label()), m) << m.label();
        for (const std::string_view w : k.words) {
            if (!w.empty()) {
                EXPECT_EQ(Metric::parse(w), m) << w;
            }
        }
        EXPECT_EQ(is_dose(k.kind), k.unit == MetricUnit::Dose) << m.label();
        EXPECT_TRUE(in_range(m)) << m.label();
        if (k.has_x) {
            EXPECT_FALSE(in_range(Metric{k.kind, -0.5})) << m.label();
            EXPECT_FALSE(in_range(Metric{k.kind, std::nan("")})) << m.label();
            EXPECT_EQ(in_range(Metric{k.kind, 100.5}), k.x_max >= 100.5) << m.label();
        } else {
            EXPECT_TRUE(in_range(Metric{k.kind, -5.0})) << m.label();  // ignored
        }
    }
    const std::pair<Kind, const char*> units[] = {{Kind::Volume, "cm³"}, {Kind::Dmin, "Gy"},    {Kind::Dmean, "Gy"},
                                                  {Kind::Dmax, "Gy"},    {Kind::DosePct, "Gy"}, {Kind::DoseCc, "Gy"},
                                                  {Kind::VolPct, "%"},   {Kind::VolCc, "cm³"},  {Kind::VolRx, "%"}};
    static_assert(std::size(units) == kMetrics.size());
    for (const auto& [kind, want] : units) EXPECT_EQ(unit_text(kind, "Gy"), want) << Metric{kind, 1}.label();
    EXPECT_FALSE(in_range(Metric{Kind::DosePct, 100.01}));
    EXPECT_TRUE(in_range(Metric{Kind::DosePct, 100.0}));
    EXPECT_TRUE(in_range(Metric{Kind::DosePct, 0.0}));

    // The table CSV heads each column with the catalogue's unit.
    const Dvh d = make_dvh({1, 1}, 1.0);
    const Metric cols[] = {{Kind::Volume, 0}, {Kind::VolPct, 1}, {Kind::VolCc, 1}, {Kind::DoseCc, 1}};
    const std::string csv = metrics_csv(std::span<const Dvh>(&d, 1), cols);
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "Structure,Dose,Volume [cm³],V1 [%],V1cc [cm³],D1cc [Gy]");
}

TEST(DvhMetric, DoseSearchInterpolatesDownFromTheBinEdge) {
    const Dvh d = make_dvh({0, 2, 2}, 1.0);  // 4 cm³: 2 in [1, 2), 2 in [2, 3)
    EXPECT_DOUBLE_EQ((Metric{Kind::DoseCc, 1}.evaluate(d)), 2.5);
    EXPECT_DOUBLE_EQ((Metric{Kind::DosePct, 50}.evaluate(d)), 2.0);
    EXPECT_DOUBLE_EQ((Metric{Kind::DoseCc, 3}.evaluate(d)), 1.5);
    EXPECT_DOUBLE_EQ((Metric{Kind::DoseCc, 4}.evaluate(d)), 1.0);  // the whole volume: the minimum
    EXPECT_DOUBLE_EQ((Metric{Kind::DosePct, 0}.evaluate(d)), 3.0);  // none of it: the maximum
    EXPECT_DOUBLE_EQ((Metric{Kind::DosePct, 0}.evaluate(make_dvh({0, 0}, 2.0))), 0.0);
    EXPECT_DOUBLE_EQ((Metric{Kind::VolCc, 1.5}.evaluate(d)), 3.0);
    EXPECT_DOUBLE_EQ((Metric{Kind::VolPct, 2}.evaluate(d)), 50.0);
}

TEST(DvhTables, Curves) {
    EXPECT_EQ(curves_csv({}, false), "");
    Dvh d = make_dvh({2, 0, 1}, 1.0);
    const std::vector<Dvh> one{d};
    EXPECT_EQ(curves_csv(one, true),
              "Dose [Gy],PTV [%] (plan)\n0.0000,100.0000\n1.0000,33.3333\n2.0000,33.3333\n3.0000,0.0000\n");
    EXPECT_EQ(curves_csv(one, false).substr(0, 24), "Dose [Gy],PTV [cm³] (pl");

    // Two widths: sampled at the finer one.
    Dvh a = make_dvh({1, 1}, 0.03), b = make_dvh({1, 1}, 0.05);
    const std::vector<Dvh> two{a, b};
    const std::string t = curves_csv(two, false);
    EXPECT_NE(t.find("\n0.0300,"), std::string::npos);
    EXPECT_EQ(t.find("\n0.0500,"), std::string::npos);

    // A top of 500 Gy at 0.001 Gy is cut at 100,000 steps.
    std::vector<double> bins(500001, 0.0);
    bins[499999] = 1.0;
    const std::vector<Dvh> big{make_dvh(bins, 0.001)};
    const std::string long_table = curves_csv(big, false);
    EXPECT_EQ(std::count(long_table.begin(), long_table.end(), '\n'), 100002);

    // A name holding a comma or a quote stays in one cell.
    Dvh parotid = make_dvh({1, 1}, 1.0);
    parotid.name = "Parotid, L";
    parotid.dose_label = "";
    const std::vector<Dvh> quoted{parotid};
    EXPECT_TRUE(curves_csv(quoted, false).starts_with("Dose [Gy],\"Parotid, L [cm³]\"\n0.0000,2.0000\n"));
}

TEST(DvhTables, Metrics) {
    const std::vector<Metric> metrics{{Kind::Dmax, 0}, {Kind::VolPct, 20}, {Kind::VolCc, 5}, {Kind::Volume, 0}};
    EXPECT_EQ(metrics_csv({}, metrics), "Structure,Dose,Dmax [Gy],V20 [%],V5cc [cm³],Volume [cm³]\n");
    Dvh d = make_dvh({2, 0, 1}, 1.0);
    d.units = "CGY";
    d.max = 2.5;
    d.name = "Cord \"PRV\"";
    const std::vector<Dvh> one{d};
    EXPECT_EQ(metrics_csv(one, std::vector<Metric>{{Kind::Dmax, 0}}),
              "Structure,Dose,Dmax [CGY]\n\"Cord \"\"PRV\"\"\",plan,2.5000\n");
    EXPECT_EQ(metrics_csv(one, {}), "Structure,Dose\n\"Cord \"\"PRV\"\"\",plan\n");
}

TEST(DvhProtocol, Matching) {
    auto c = [](const char* pattern) { return Constraint{{Kind::Dmax, 0}, pattern, 1.0, false}; };
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"ptv*", "PTV_60", true}, {"ptv*", "ptv", true},  {"ptv*", "CTV_PTV", false}, {"*ptv", "CTV_PTV", true},
        {"*ptv*", "xPTVx", true}, {"PTV", "PTV1", false}, {"*", "anything", true},    {"**", "", true},
        {"", "", true},           {"", "x", false},       {"p*v", "p*v", true},       {"p*v", "pxv", false},
    };
    for (const auto& [pattern, name, want] : cases) EXPECT_EQ(c(pattern).matches(name), want) << pattern << " " << name;
}

TEST(DvhProtocol, ReadWriteAndCheck) {
    const auto got = parse_protocol(
        "Cord Dmax <= 45\r\n"
        "PTV* D95% >= 57 # target\n"
        "\"Parotid L\" Dmean <= 26\n"
        "Heart Dmax < 5\n"
        "PTV D95% >= 95 extra words\n"
        "Lung\tV20Gy\t<=\t30\n"
        "Cord Dmax = 45\nCord Dmax <= high\nCord\n\"Open Dmax <= 3\n\"PTV #2\" Dmax <= 60\n"
        "PTV D95%\nPTV Dfoo >= 95\nPTV D95% => 95\n# comment only\n\n"
        "Cord Dmax < 45 Gy");
    const std::vector<Constraint> want{
        {{Kind::Dmax, 0}, "Cord", 45, false},       {{Kind::DosePct, 95}, "PTV*", 57, true},
        {{Kind::Dmean, 0}, "Parotid L", 26, false}, {{Kind::Dmax, 0}, "Heart", 5, false},
        {{Kind::DosePct, 95}, "PTV", 95, true},     {{Kind::VolPct, 20}, "Lung", 30, false},
        {{Kind::Dmax, 0}, "Cord", 45, false},
    };
    EXPECT_EQ(got, want);
    EXPECT_TRUE(parse_protocol("").empty());
    EXPECT_TRUE(parse_protocol("# a\n  # b\n").empty());

    // Written then read: the same constraints, within trim's two decimals.
    const std::string text = write_protocol(want);
    EXPECT_TRUE(text.starts_with("# One constraint per line: STRUCTURE METRIC <=|>= LIMIT\n"));
    EXPECT_NE(text.find("\"Parotid L\" Dmean <= 26\n"), std::string::npos);
    EXPECT_EQ(parse_protocol(text), want);

    Dvh a = make_dvh({0, 2, 2}, 1.0);
    a.name = "PTV_a";
    a.max = 3;
    Dvh b = a;
    b.name = "PTV_b";
    b.max = 100;
    const std::vector<Dvh> dvhs{a, b};
    const std::vector<Constraint> cs{{{Kind::Dmax, 0}, "PTV*", 5, false},
                                     {{Kind::Dmax, 0}, "Cord", 45, false},
                                     {{Kind::DosePct, 50}, "ptv_B", 2, true}};
    const auto v = check(cs, dvhs);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].matched, "PTV_a");
    EXPECT_EQ(v[0].value, 3.0);
    EXPECT_TRUE(v[0].pass);
    EXPECT_FALSE(v[1].value);
    EXPECT_EQ(v[1].matched, "");
    EXPECT_FALSE(v[1].pass);
    EXPECT_EQ(v[1].constraint, cs[1]);
    EXPECT_EQ(v[2].matched, "PTV_b");
    EXPECT_TRUE(v[2].pass);
}

// A protocol line reading a percentage of the prescription: with one, V110% is the volume
// receiving 110 % of it; without one (or with none above 0), the line has no value, is not
// passed, and says why. Other lines are read as before.
TEST(DvhProtocol, PercentagesOfThePrescription) {
    const auto cs = parse_protocol("PTV V110% <= 50\nPTV V95% >= 60\nPTV Dmax <= 3\nPTV D5cc <= 1\n");
    ASSERT_EQ(cs.size(), 4u);
    EXPECT_EQ(cs[0].metric, (Metric{Kind::VolRx, 110}));
    // 2 cm³ in [1, 2) Gy, 2 cm³ in [2, 3) Gy: at least 2.2 Gy 1.6 of 4 cm³; at least 1.9 Gy 2.2 cm³.
    const std::vector<Dvh> dvhs{make_dvh({0, 2, 2}, 1.0)};
    const auto with = check(cs, dvhs, 2.0);
    ASSERT_EQ(with.size(), 4u);
    ASSERT_TRUE(with[0].value);
    EXPECT_NEAR(*with[0].value, 40.0, 1e-9);
    EXPECT_TRUE(with[0].pass);
    ASSERT_TRUE(with[1].value);
    EXPECT_NEAR(*with[1].value, 55.0, 1e-9);
    EXPECT_FALSE(with[1].pass);
    EXPECT_EQ(with[2].value, 3.0);
    EXPECT_TRUE(with[0].reason.empty() && with[1].reason.empty() && with[2].reason.empty());
    // More volume than the structure holds has no value either, with or without a prescription.
    EXPECT_FALSE(with[3].value);
    EXPECT_FALSE(with[3].pass);
    EXPECT_NE(with[3].reason.find("more than the structure's 4 cm³"), std::string::npos) << with[3].reason;

    for (const std::optional<double> rx : {std::optional<double>{}, std::optional<double>{0.0}}) {
        const auto without = check(cs, dvhs, rx);
        for (std::size_t i : {0u, 1u}) {
            EXPECT_EQ(without[i].matched, "PTV");
            EXPECT_FALSE(without[i].value);
            EXPECT_FALSE(without[i].pass);
            EXPECT_NE(without[i].reason.find("percentage of the prescription"), std::string::npos) << without[i].reason;
        }
        EXPECT_NE(without[0].reason.find("V110%"), std::string::npos) << without[0].reason;
        EXPECT_EQ(without[2].value, 3.0);
        EXPECT_TRUE(without[2].pass);
    }
}

}  // namespace
}  // namespace qrv::dvh
