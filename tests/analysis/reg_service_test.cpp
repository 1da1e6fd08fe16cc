// The registration and propagation request: the comparison of two images' patients, a pair of two
// patients held with the same transform a pair of one patient gets, the settings' limits and their
// notes, a propagation that refuses a held registration until it is accepted and then repeats its
// warnings, and a landing mostly outside the target image named with how much.
#include <gtest/gtest.h>

#include <memory>

#include "analysis/reg_service.hpp"
#include "registration/register.hpp"
#include "support/reg_phantom.hpp"
#include "support/reg_real_cases.hpp"

namespace qrv {
namespace {

using geometry::Vec3;
using reg_service::Patient;
using reg_service::Verdict;

// Two Patient IDs that differ name the pair; under one ID (or with one missing) the names and the
// birth dates do, each where both images carry it. Case, blanks and a name's empty trailing
// components are no difference, nor is a text one image lacks.
TEST(RegService, PatientsDifferByIdNameOrBirthDate) {
    struct Case {
        const char* name;
        Patient fixed, moving;
        bool differ;
        const char* why;  // the words the sentence names the difference with
    };
    const Case cases[] = {
        {"one patient", {"P1", "Doe^Jane", "19600101"}, {"P1", "Doe^Jane", "19600101"}, false, ""},
        {"two IDs under one name",
         {"P1", "Doe^Jane", "19600101"},
         {"P2", "Doe^Jane", "19600101"},
         true,
         "Patient IDs differ"},
        {"two IDs differing in case alone", {"ab12", "", ""}, {"AB12", "", ""}, false, ""},
        {"blanks round one ID", {"P1 ", "", ""}, {" P1", "", ""}, false, ""},
        {"one ID, the name in capitals", {"P1", "DOE^JANE", "19600101"}, {"P1", "Doe^Jane", "19600101"}, false, ""},
        {"one ID, empty trailing components",
         {"P1", "Doe^Jane^^", "19600101"},
         {"P1", "Doe^Jane", "19600101"},
         false,
         ""},
        {"one ID, trailing components and capitals", {"P1", "DOE^JANE^^^ ", ""}, {"P1", "doe^jane", ""}, false, ""},
        {"one ID, another name",
         {"P1", "Roe^Rick", "19600101"},
         {"P1", "Doe^Jane", "19600101"},
         true,
         "under one Patient ID their names differ"},
        {"one ID, another birth date",
         {"P1", "Doe^Jane", "19710203"},
         {"P1", "Doe^Jane", "19600101"},
         true,
         "under one Patient ID their birth dates differ"},
        {"one ID, another name and birth date",
         {"P1", "Roe^Rick", "19710203"},
         {"P1", "Doe^Jane", "19600101"},
         true,
         "under one Patient ID their names and birth dates differ"},
        {"one ID, a birth date on one image only", {"P1", "Doe^Jane", ""}, {"P1", "Doe^Jane", "19600101"}, false, ""},
        {"one ID, a birth date on the other only", {"P1", "Doe^Jane", "19600101"}, {"P1", "Doe^Jane", ""}, false, ""},
        {"one ID, a name on one image only", {"P1", "", "19600101"}, {"P1", "Doe^Jane", "19600101"}, false, ""},
        {"no IDs, two names", {"", "Doe^Jane", ""}, {"", "Roe^Rick", ""}, true, "their names differ"},
        {"no IDs, one name in two cases", {"", "DOE^JANE^", ""}, {"", "Doe^Jane", ""}, false, ""},
        {"no IDs, one name, two birth dates",
         {"", "Doe^Jane", "19600101"},
         {"", "Doe^Jane", "19710203"},
         true,
         "their birth dates differ"},
        {"one ID missing, two names", {"P1", "Doe^Jane", ""}, {"", "Roe^Rick", ""}, true, "their names differ"},
        {"nothing to compare", {"", "", ""}, {"", "", ""}, false, ""},
    };
    for (const Case& c : cases) {
        const auto named = reg_service::patients_differ(c.fixed, c.moving);
        EXPECT_EQ(named.has_value(), c.differ) << c.name << ": " << named.value_or("");
        if (named) {
            EXPECT_TRUE(named->starts_with("the images are of two patients")) << *named;
            EXPECT_NE(named->find(c.why), std::string::npos) << c.name << ": " << *named;
        }
    }
}

struct Pair {
    std::shared_ptr<const volume::Volume> fixed, moving;
};

Pair shifted_pair() {
    auto fixed = std::make_shared<const volume::Volume>(testing::reg_phantom(64, 56, 40, {4.0, 4.0, 4.0}));
    simulate::SimParams t;
    t.translation_mm = {6, -3, 2};
    volume::Volume moving = testing::moved_copy(*fixed, t);
    moving.frame_of_reference_uid = "1.2.3.5";
    return {fixed, std::make_shared<const volume::Volume>(std::move(moving))};
}

reg_service::Request quick(const Pair& p, Patient fixed, Patient moving) {
    reg_service::Request r;
    r.fixed = {p.fixed, "CT", std::move(fixed)};
    r.moving = {p.moving, "CT", std::move(moving)};
    r.settings.levels = 2;
    r.settings.iterations = 80;
    return r;
}

// The same pair under two patients' IDs registers to the very same transform, and is held with
// the patients named first; under one patient it is sound. A limit applied is a note.
TEST(RegService, TwoPatientsAreHeldWithTheSameTransform) {
    const Pair p = shifted_pair();
    progress::Progress progress;
    const auto one = reg_service::answer(quick(p, {"P1", "A", ""}, {"P1", "A", ""}), progress);
    const auto two = reg_service::answer(quick(p, {"P1", "A", ""}, {"P2", "A", ""}), progress);
    ASSERT_TRUE(one && two) << (one ? two.error().root() : one.error().root());
    EXPECT_EQ(one->verdict, Verdict::Sound) << (one->warnings.empty() ? "" : one->warnings.front());
    EXPECT_TRUE(one->warnings.empty());
    EXPECT_FALSE(one->held());
    EXPECT_EQ(two->verdict, Verdict::Held);
    ASSERT_EQ(two->warnings.size(), 1u);
    EXPECT_EQ(two->warnings.front(), *reg_service::patients_differ({"P1", "A", ""}, {"P2", "A", ""}));
    EXPECT_EQ(one->result.transform->rigid.params, two->result.transform->rigid.params);
    EXPECT_NEAR(one->result.transform->rigid.translation.x, 6.0, 0.5);
    EXPECT_FALSE(two->hold_line().empty());
    // One Patient ID filed under two names is held the same way.
    const auto renamed = reg_service::answer(quick(p, {"P1", "Doe^Jane", ""}, {"P1", "Roe^Rick", ""}), progress);
    ASSERT_TRUE(renamed) << renamed.error().root();
    EXPECT_EQ(renamed->verdict, Verdict::Held);
    EXPECT_EQ(renamed->warnings,
              std::vector<std::string>{*reg_service::patients_differ({"P1", "Doe^Jane", ""}, {"P1", "Roe^Rick", ""})});
    EXPECT_EQ(one->result.transform->rigid.params, renamed->result.transform->rigid.params);

    auto over = quick(p, {}, {});
    over.settings.levels = 9;
    over.settings.iterations = 0;
    const auto prepared = reg_service::params_of(over);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->params.levels, 6u);
    EXPECT_EQ(prepared->params.iterations, 1u);
    EXPECT_EQ(prepared->notes, (std::vector<std::string>{"levels 9 lowered to 6", "iterations 0 raised to 1 a level"}));
}

// The pair is run again from the other starts: a sound result keeps the very transform its own
// run gave, with the check and its cost in the notes; where no start holds its checks, the first
// result stays as it was (never another start's failed one).
TEST(RegService, OtherStartsKeepASoundResultAndNeverTakeAFailedOne) {
    const Pair p = shifted_pair();
    progress::Progress progress;
    const auto request = quick(p, {}, {});
    const auto a = reg_service::answer(request, progress);
    ASSERT_TRUE(a) << a.error().root();
    EXPECT_EQ(a->verdict, Verdict::Sound) << (a->warnings.empty() ? "" : a->warnings.front());
    const auto prepared = reg_service::params_of(request);
    ASSERT_TRUE(prepared);
    const auto own = registration::register_images(*p.fixed, *p.moving, prepared->params, progress);
    ASSERT_TRUE(own);
    EXPECT_EQ(a->result.transform->rigid.params, own->transform->rigid.params);
    EXPECT_TRUE(std::any_of(a->notes.begin(), a->notes.end(), [](const std::string& n) {
        return n.starts_with("the result was checked from the centres of gravity: ");
    })) << ::testing::PrintToString(a->notes);
    EXPECT_GT(a->checks_seconds, 0.0);

    // Noise in one corner of the lattice against the phantom: no start finds anything alike, and
    // the two starts lie 40 mm apart.
    volume::Volume noise = *p.fixed;
    noise.frame_of_reference_uid = "1.2.3.6";
    for (std::size_t k = 0; k < noise.dims[2]; ++k)
        for (std::size_t j = 0; j < noise.dims[1]; ++j)
            for (std::size_t i = 0; i < noise.dims[0]; ++i) {
                const std::size_t at = (k * noise.dims[1] + j) * noise.dims[0] + i;
                const bool corner = i < noise.dims[0] / 2 && j < noise.dims[1] / 2;
                noise.voxels[at] = static_cast<int16_t>(corner ? 300.0 * testing::reg_cases::gaussian_of(at) : -1000);
            }
    noise.update_range();
    Pair unrelated{p.fixed, std::make_shared<const volume::Volume>(std::move(noise))};
    const auto lost = quick(unrelated, {}, {});
    const auto b = reg_service::answer(lost, progress);
    ASSERT_TRUE(b) << b.error().root();
    ASSERT_EQ(b->verdict, Verdict::Failed);
    const auto first = registration::register_images(*unrelated.fixed, *unrelated.moving,
                                                     reg_service::params_of(lost)->params, progress);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->failed);
    EXPECT_EQ(b->result.transform->rigid.params, first->transform->rigid.params);
    EXPECT_EQ(b->result.final_metric, first->final_metric);
}

// Two kinds of image on one frame of reference: their truth is the scanner's alignment. A run that
// moves them past the frame's limit fails and offers that alignment as the result to accept; a
// pair already aligned by it is sound, whether the run moved or handed back its start.
TEST(RegService, OneFrameOfTwoKindsOffersTheScannersAlignment) {
    const auto fixed = std::make_shared<const volume::Volume>(testing::reg_phantom(64, 56, 40, {4.0, 4.0, 4.0}));
    simulate::SimParams t;
    t.translation_mm = {5, 0, 0};
    volume::Volume shifted = testing::moved_copy(*fixed, t);
    shifted.frame_of_reference_uid = fixed->frame_of_reference_uid;
    struct Case {
        const char* name;
        std::shared_ptr<const volume::Volume> moving;
        Verdict verdict;
    };
    const Case cases[] = {
        {"moved 5 mm on the frame", std::make_shared<const volume::Volume>(std::move(shifted)), Verdict::Failed},
        {"aligned by the frame", fixed, Verdict::Sound},
    };
    progress::Progress progress;
    for (const Case& c : cases) {
        reg_service::Request r;
        r.fixed = {fixed, "CT", {}};
        r.moving = {c.moving, "MR", {}};
        r.settings.levels = 2;
        r.settings.iterations = 80;
        const auto a = reg_service::answer(r, progress);
        ASSERT_TRUE(a) << c.name << ": " << a.error().root();
        EXPECT_EQ(a->verdict, c.verdict) << c.name << ": " << (a->warnings.empty() ? "" : a->warnings.front());
        EXPECT_EQ(a->alternative != nullptr, c.verdict == Verdict::Failed) << c.name;
        if (a->alternative) {
            EXPECT_TRUE(a->alternative->map({10, 20, 30}) == (Vec3{10, 20, 30})) << c.name;
            EXPECT_NE(a->hold_line().find("scanner's alignment"), std::string::npos) << a->hold_line();
            ASSERT_FALSE(a->warnings.empty());
            EXPECT_NE(a->warnings.back().find("is offered as the result to accept instead"), std::string::npos)
                << a->warnings.back();
        }
    }
}

// A propagation through a held registration is refused until it is accepted; accepted, every
// result repeats that it is used as it is and the registration's warnings. A structure carried
// mostly off the target image is named with the share outside.
TEST(RegService, PropagationRefusesAHeldRegistrationAndNamesWhatFallsOutside) {
    auto image = std::make_shared<const volume::Volume>(testing::reg_phantom(40, 40, 30, {4.0, 4.0, 4.0}));
    const auto g = image->grid();
    propagate::Subject ball;
    ball.name = "GTV";
    ball.mask.assign(g.voxel_count(), 0);
    const Vec3 centre{50, 0, 0};
    for (std::size_t k = 0; k < g.dims[2]; ++k)
        for (std::size_t j = 0; j < g.dims[1]; ++j)
            for (std::size_t i = 0; i < g.dims[0]; ++i)
                if ((g.position(double(i), double(j), double(k)) - centre).length() < 20.0)
                    ball.mask[(k * g.dims[1] + j) * g.dims[0] + i] = 1;
    struct Case {
        const char* name;
        double shift_x;  // mm the mapping carries the ball along x
        double outside_lo, outside_hi;
        bool named;
    };
    const Case cases[] = {
        {"inside", 0.0, 0.0, 0.01, false},
        {"three quarters off the edge", 38.0, 0.65, 0.9, true},
        {"a sliver off the edge", 15.0, 0.0, 0.15, false},
    };
    progress::Progress progress;
    for (const Case& c : cases) {
        registration::Mat4 m;
        m.m[3] = c.shift_x;
        reg_service::PropRequest r;
        r.source = image;
        r.destination = image;
        r.to_moving = true;
        r.registration.transform =
            std::make_shared<const registration::Transform3>(registration::Transform3::of_matrix(m));
        r.registration.name = "reg1";
        r.subjects = {ball};
        const auto a = reg_service::answer(r, progress);
        ASSERT_TRUE(a) << c.name << ": " << a.error().root();
        ASSERT_EQ(a->items.size(), 1u);
        EXPECT_GE(a->items[0].outside, c.outside_lo) << c.name;
        EXPECT_LE(a->items[0].outside, c.outside_hi) << c.name;
        const bool named = std::any_of(a->warnings.begin(), a->warnings.end(), [](const std::string& w) {
            return w.find("maps outside the target image") != std::string::npos;
        });
        EXPECT_EQ(named, c.named) << c.name;
    }

    reg_service::PropRequest held;
    held.source = held.destination = image;
    held.to_moving = true;
    held.registration.transform =
        std::make_shared<const registration::Transform3>(registration::Transform3::identity());
    held.registration.name = "reg2";
    held.registration.verdict = Verdict::Failed;
    held.registration.warnings = {"the body overlap fell"};
    held.subjects = {ball};
    const auto refused = reg_service::answer(held, progress);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().root(), reg_service::held_refusal(held.registration));
    EXPECT_TRUE(refused.error().root().starts_with("reg2 failed its checks and is held - accept it"))
        << refused.error().root();
    held.registration.accepted = true;
    const auto used = reg_service::answer(held, progress);
    ASSERT_TRUE(used) << used.error().root();
    EXPECT_EQ(used->warnings,
              (std::vector<std::string>{reg_service::used_as_is(held.registration), "the body overlap fell"}));

    // Held for two patients, every check holding: refused all the same until accepted.
    const std::string two = *reg_service::patients_differ({"P1", "", ""}, {"P2", "", ""});
    held.registration.verdict = Verdict::Held;
    held.registration.warnings = {two};
    held.registration.accepted = false;
    const auto two_refused = reg_service::answer(held, progress);
    ASSERT_FALSE(two_refused);
    EXPECT_EQ(two_refused.error().root(), reg_service::held_refusal(held.registration));
    EXPECT_TRUE(two_refused.error().root().starts_with("reg2 maps between two patients and is held"))
        << two_refused.error().root();
    held.registration.accepted = true;
    const auto two_used = reg_service::answer(held, progress);
    ASSERT_TRUE(two_used) << two_used.error().root();
    EXPECT_EQ(two_used->warnings, (std::vector<std::string>{reg_service::used_as_is(held.registration), two}));
}

}  // namespace
}  // namespace qrv
