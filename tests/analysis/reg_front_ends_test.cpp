// One pair, one answer: drawn pairs (a rigid move that registers, a mirrored copy, a series moved
// onto a frame of reference of its own) written as image series, read back, and registered both
// through the library's request as `qrv-dev register` fills it and by `qrv-dev register` itself:
// the same verdict, warnings, notes and landings.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "analysis/reg_service.hpp"
#include "base/text.hpp"
#include "registration/simulate.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"
#include "support/reg_families.hpp"

namespace qrv {
namespace {

using J = nlohmann::json;
using testing::reg_families::Family;

TEST(RegFrontEnds, QrvDevAnswersAsTheLibrary) {
    ASSERT_TRUE(testing::reg_families::sources().complete());
    const std::string exe = testing::quoted(testing::dev_exe());
    struct Pair {
        Family family;
        std::uint64_t seed;
        reg_service::Verdict verdict;
    };
    const Pair pairs[] = {{Family::Rigid, 11, reg_service::Verdict::Sound},
                          {Family::Mirrored, 11, reg_service::Verdict::Failed},
                          {Family::CrossFrame, 11, reg_service::Verdict::Failed}};
    for (const Pair& p : pairs) {
        const auto c = testing::reg_families::draw(p.family, p.seed);
        testing::TempDir dir;
        testing::reg_families::write_series(*c.fixed, dir / "fixed", "2.25.12101");
        testing::reg_families::write_series(*c.moving, dir / "moving", "2.25.12102");
        progress::Progress progress;
        auto fixed = loader::load_directory(dir / "fixed", progress);
        auto moving = loader::load_directory(dir / "moving", progress);
        ASSERT_TRUE(fixed && moving) << c.name;
        const auto request = testing::reg_families::request_of(*fixed, *moving, c.metric);
        const auto a = reg_service::answer(request, progress);
        ASSERT_TRUE(a) << c.name << ": " << a.error().root();
        const auto run = testing::run_command(
            fmt::format("{} register {} {} --method rigid --metric {}", exe, testing::quoted((dir / "fixed").string()),
                        testing::quoted((dir / "moving").string()),
                        c.metric == registration::Metric::MutualInformation ? "mi" : "msd"));
        ASSERT_EQ(run.status, 0) << c.name << ": " << run.output;
        const J j = J::parse(run.output);
        EXPECT_EQ(a->verdict, p.verdict) << c.name << "\n" << j.dump(1);
        EXPECT_EQ(j["verdict"], std::string(reg_service::verdict_word(a->verdict))) << c.name;
        EXPECT_EQ(j["failed"], a->verdict == reg_service::Verdict::Failed) << c.name;
        EXPECT_EQ(j["held"], a->held()) << c.name;
        EXPECT_EQ(j["warnings"].get<std::vector<std::string>>(), a->warnings) << c.name;
        EXPECT_EQ(j["notes"].get<std::vector<std::string>>(), a->notes) << c.name;
        EXPECT_EQ(j["landings"].size(), a->landings.size()) << c.name;
        EXPECT_EQ(j["rigid"]["translation"][0], text::plain(a->result.transform->rigid.translation.x)) << c.name;
    }
}

}  // namespace
}  // namespace qrv
