// A metric's value as every table of runs and every warning shows it: mutual information keeps
// its digits however near zero it lies, and no value reads as a negative zero.
#include <gtest/gtest.h>

#include "registration/reg_params.hpp"

namespace qrv::registration {
namespace {

TEST(MetricText, ValuesKeepTheirDigitsAndNeverReadMinusZero) {
    const auto MI = Metric::MutualInformation, MS = Metric::MeanSquares;
    struct Case {
        Metric metric;
        double value;
        const char* text;
    };
    const Case cases[] = {
        {MI, -0.89441, "-0.8944"},     {MI, -0.0014, "-0.0014"},     {MI, -0.00047, "-0.00047"},
        {MI, -0.0000499, "-0.000050"}, {MI, -1.5e-7, "-0.00000015"}, {MI, 0.0, "0.0000"},
        {MI, -0.0, "0.0000"},          {MI, -1e-12, "0.0000"},       {MI, 0.00031, "0.00031"},
        {MS, 812.44, "812.4"},         {MS, -0.04, "0.0"},           {MS, 0.0, "0.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(metric_value_text(c.metric, c.value), c.text) << c.value;
}

TEST(MetricText, ARunFromStartToEndByItsLabel) {
    EXPECT_EQ(metric_of_label(metric_label(Metric::MutualInformation)), Metric::MutualInformation);
    EXPECT_EQ(metric_of_label(metric_label(Metric::MeanSquares)), Metric::MeanSquares);
    EXPECT_EQ(metric_change_text("\u2212MI", -0.00031, -0.00042), "\u2212MI -0.00031 \u25B6 -0.00042");
    EXPECT_EQ(metric_change_text("\u2212MI", -0.0047, -0.0096), "\u2212MI -0.0047 \u25B6 -0.0096");
    EXPECT_EQ(metric_change_text("MSD", 812.44, 95.0), "MSD 812.4 \u25B6 95.0");
    RegistrationResult r;
    r.metric = Metric::MutualInformation;
    r.initial_metric = -0.0003;
    r.final_metric = -0.0;
    r.iterations = 12;
    r.elapsed_s = 1.25;
    EXPECT_EQ(r.metric_line(), "\u2212MI -0.00030 \u25B6 0.0000  (12 iters, 1.2 s)");
}

}  // namespace
}  // namespace qrv::registration
