// What the displayed image decides, in real viewer frames: a folder of two patients names the
// patient on screen and lays none of the other patient's objects over the image until asked; the
// status bar and the window fields read values in the image's unit, checked against pydicom.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <imgui.h>

#include "app/chrome/chrome.hpp"
#include "app/frame/bar_contexts.hpp"
#include "app/model/shown.hpp"
#include "app/panels/layout.hpp"
#include "app/support/harness_input.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/tree/object_rows.hpp"
#include "app/views/cursor.hpp"
#include "app/widgets/widgets.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

// The folders of shown_fixture.py with pydicom's values at one voxel each; empty with the reason
// when the script could not run (no pydicom or numpy for /usr/bin/python3).
struct Fixture {
    fs::path dir;
    std::string failure;
    struct Probe {
        std::array<double, 3> at{};
        double value = 0.0;
    };
    std::map<std::string, Probe> probes;
};

const Fixture& fixture() {
    static qrv::testing::TempDir tmp;
    static const Fixture f = [] {
        Fixture out;
        out.dir = tmp / "shown";
        const auto r = qrv::testing::run_command(fmt::format(
            "/usr/bin/python3 {} {} 2>&1",
            qrv::testing::quoted(std::string(qrv::testing::source_dir()) + "/tests/app/support/shown_fixture.py"),
            qrv::testing::quoted(out.dir)));
        if (r.status != 0 || !r.output.ends_with("ok\n")) {
            out.failure = "the pydicom fixture script failed: " + r.output;
            return out;
        }
        std::istringstream lines(r.output);
        std::string name;
        Fixture::Probe p;
        while (lines >> name && name != "ok" && lines >> p.at[0] >> p.at[1] >> p.at[2] >> p.value) out.probes[name] = p;
        return out;
    }();
    return f;
}

#define NEED_FIXTURE()                                                     \
    do {                                                                   \
        if (!fixture().failure.empty()) GTEST_SKIP() << fixture().failure; \
    } while (0)

// The phantom (patient, CT, structure set, plan with isocentre, dose) and a second patient's
// larger CT in one folder.
fs::path two_patient_folder(const fs::path& into) {
    const fs::path out = into / "two";
    fs::create_directories(out);
    for (const auto& e : fs::directory_iterator(phantom_dir(false))) fs::copy_file(e.path(), out / e.path().filename());
    for (const auto& e : fs::directory_iterator(fixture().dir / "other_patient"))
        fs::copy_file(e.path(), out / ("other_" + e.path().filename().string()));
    return out;
}

// Vertices in the isocentre marker's colour, whatever their alpha, in the last frame's draw data.
int isocentre_vertices() {
    int n = 0;
    const ImDrawData* d = ImGui::GetDrawData();
    if (!d) return 0;
    for (int l = 0; l < d->CmdListsCount; ++l)
        for (const ImDrawVert& v : d->CmdLists[l]->VtxBuffer)
            if ((v.col & 0x00FFFFFFu) == (IM_COL32(255, 230, 40, 0) & 0x00FFFFFFu)) ++n;
    return n;
}

std::vector<std::string> mono_texts(ViewerApp& a) {
    std::vector<std::string> out;
    for (const auto& item : chrome::status_items(bars_context(a)))
        if (item.kind == chrome::StatusItem::Kind::Mono) out.push_back(item.text);
    return out;
}

bool any_dose_text(ViewerApp& a) {
    for (const auto& t : mono_texts(a))
        if (t.find(" Gy (") != std::string::npos) return true;
    return false;
}

using ShownTest = ViewerTest;

// The first workspace once the viewer has loaded `folder` and drawn two frames; null when the load
// did not settle or gave no study.
StudySlot* opened(qrv::ui::Harness& h, const fs::path& folder) {
    h.start(folder);
    if (!h.settle()) return nullptr;
    h.frame();
    h.frame();
    StudySlot& s = h.app().model.slots[0];
    return s.study ? &s : nullptr;
}

TEST_F(ShownTest, TheDisplayedPatientIsNamedAndNoOtherPatientsObjectIsDrawn) {
    NEED_FIXTURE();
    StudySlot* slot = opened(h, two_patient_folder(tmp.path()));
    ASSERT_TRUE(slot);
    StudySlot& s = *slot;
    ViewerApp& a = h.app();
    ASSERT_FALSE(s.study->doses.empty());
    ASSERT_FALSE(s.study->plans.empty());
    ASSERT_FALSE(s.study->structure_sets.empty());
    // The other patient's CT has the most slices: it is the one on screen.
    ASSERT_EQ(s.study->series.at(s.study->active_series).patient_id, "P2");
    EXPECT_NE(chrome::workspace_label(a.model).find("OTHER PATIENT 20250301"), std::string::npos)
        << chrome::workspace_label(a.model);
    bool named = false;
    for (const auto& w : s.study->warnings)
        if (w.starts_with("the folder holds files of 2 patients")) {
            EXPECT_TRUE(w.ends_with("; showing OTHER^PATIENT (P2)")) << w;
            named = true;
        }
    EXPECT_TRUE(named);

    // The phantom's dose, contours and isocentre are listed with why, and not drawn.
    EXPECT_EQ(dose_mismatch(*s.study, 0), Mismatch::OtherPatient);
    EXPECT_EQ(set_mismatch(*s.study, 0), Mismatch::OtherPatient);
    EXPECT_EQ(plan_mismatch(*s.study, 0), Mismatch::OtherPatient);
    ASSERT_TRUE(a.frame.item_rects.count("tree A unmatched draw"));
    EXPECT_TRUE(a.frame.item_rects.count("tree A unmatched 2"));  // dose, set and plan
    // In a narrow data tree the section's title is shortened with "…" and fits its room; its
    // whole text is kept for the hover.
    {
        const float width = a.features.panel_sides["side"].width;
        a.features.panel_sides["side"].width = 150.0f;
        h.frame();
        h.frame();
        const auto& t = widgets::drawn_texts().at("tree A unmatched title");
        EXPECT_EQ(t.whole, "⚠ Not drawn on this image");
        EXPECT_NE(t.shown, t.whole);
        EXPECT_TRUE(t.shown.ends_with("…")) << t.shown;
        EXPECT_LE(t.width, t.room + 0.5f);
        a.features.panel_sides["side"].width = width;
        h.frame();
        h.frame();
        const auto& wide = widgets::drawn_texts().at("tree A unmatched title");
        EXPECT_EQ(wide.shown, wide.whole);
    }
    EXPECT_EQ(a.display.dose_display, 3);
    for (const auto& v : s.views) {
        EXPECT_FALSE(v.dose_key);
        EXPECT_TRUE(v.roi_graphics.empty());
    }
    EXPECT_EQ(isocentre_vertices(), 0);
    EXPECT_FALSE(any_dose_text(a));

    // Asked for, they are drawn where their coordinates fall.
    click_on(h, a.frame.item_rects.at("tree A unmatched draw"));
    h.frame();
    h.frame();
    EXPECT_TRUE(s.draw_unmatched);
    for (const auto& v : s.views) EXPECT_TRUE(v.dose_key);
    // The section's heading and each of its lines then say the same as the picture: drawn.
    {
        const auto texts = tree::object_texts();
        ASSERT_TRUE(texts.count("tree A unmatched"));
        EXPECT_EQ(texts.at("tree A unmatched").text, "⚠ Drawn although they do not belong to this image");
        for (int n = 0; n < 3; ++n) {
            const auto it = texts.find(fmt::format("tree A unmatched {}", n));
            ASSERT_NE(it, texts.end()) << n;
            EXPECT_EQ(it->second.text.find("not drawn"), std::string::npos) << it->second.text;
            EXPECT_TRUE(it->second.text.ends_with(": drawn all the same where its coordinates fall on the image"))
                << it->second.text;
        }
        EXPECT_EQ(texts.at("tree A unmatched draw").text, "Hide them again");
    }

    // The phantom's own CT: its patient is named and its objects are drawn without asking.
    std::size_t phantom = s.study->series.size();
    for (std::size_t i = 0; i < s.study->series.size(); ++i)
        if (s.study->series[i].patient_id != "P2") phantom = i;
    ASSERT_LT(phantom, s.study->series.size());
    a.start_series_switch(0, phantom);
    ASSERT_TRUE(h.settle());
    h.frame();
    h.frame();
    EXPECT_FALSE(s.draw_unmatched);
    EXPECT_TRUE(mismatch_lines(*s.study).empty());
    EXPECT_FALSE(a.frame.item_rects.count("tree A unmatched"));
    const auto meta = shown_patient(*s.study);
    std::string name = meta.patient_name;
    std::replace(name.begin(), name.end(), '^', ' ');
    ASSERT_FALSE(name.empty());
    EXPECT_NE(chrome::workspace_label(a.model).find(name), std::string::npos) << chrome::workspace_label(a.model);
    EXPECT_EQ(chrome::workspace_label(a.model).find("OTHER"), std::string::npos);
    for (const auto& v : s.views) EXPECT_TRUE(v.dose_key);
    EXPECT_FALSE(s.views[0].roi_graphics.empty());
    EXPECT_GT(isocentre_vertices(), 0);
    for (const auto& w : s.study->warnings) {
        if (w.starts_with("the folder holds files of 2 patients")) {
            EXPECT_TRUE(w.ends_with(fmt::format("; showing {} ({})", meta.patient_name, meta.patient_id))) << w;
        }
    }
}

// A folder of four patients' plans, doses and structure sets with no image series: the header and
// the several-patients warning name one patient, and every object of the other three is listed
// with its own patient and not drawn.
TEST_F(ShownTest, AFolderOfFourPatientsObjectsTellsThemApart) {
    NEED_FIXTURE();
    const StudySlot* slot = opened(h, fixture().dir / "objects_only");
    ASSERT_TRUE(slot);
    ViewerApp& a = h.app();
    const loader::LoadedStudy& st = *slot->study;
    ASSERT_TRUE(st.series.empty());
    ASSERT_EQ(st.doses.size(), 4u);
    ASSERT_EQ(st.plans.size(), 4u);
    ASSERT_EQ(st.structure_sets.size(), 2u);
    const loader::PatientMeta shown = shown_patient(st);
    ASSERT_FALSE(shown.patient_id.empty());
    std::string name = shown.patient_name;
    std::replace(name.begin(), name.end(), '^', ' ');
    EXPECT_NE(chrome::workspace_label(a.model).find(name), std::string::npos) << chrome::workspace_label(a.model);
    bool warned = false;
    for (const auto& w : st.warnings)
        if (w.starts_with("the folder holds files of 4 patients")) {
            EXPECT_TRUE(w.ends_with(fmt::format("; showing {} ({})", shown.patient_name, shown.patient_id))) << w;
            warned = true;
        }
    EXPECT_TRUE(warned);

    // Each record carries the patient its file names; only the shown patient's are drawn.
    const std::string own_id = shown.patient_id;
    std::size_t foreign = 0;
    auto judge = [&](const std::string& id, const std::string& label, Mismatch m) {
        SCOPED_TRACE(label);
        EXPECT_FALSE(id.empty());
        EXPECT_NE(label.find(id), std::string::npos);  // "Qn" and "PLAN Qn", "SET Qn"
        EXPECT_EQ(m, id == own_id ? Mismatch::None : Mismatch::OtherPatient);
        if (id != own_id) ++foreign;
    };
    for (std::size_t i = 0; i < st.doses.size(); ++i)
        judge(st.doses[i].patient_id, st.doses[i].label, dose_mismatch(st, i));
    for (std::size_t i = 0; i < st.plans.size(); ++i)
        judge(st.plans[i].patient_id, st.plans[i].label, plan_mismatch(st, i));
    for (std::size_t i = 0; i < st.structure_sets.size(); ++i)
        judge(st.structure_sets[i].patient_id, st.structure_sets[i].label, set_mismatch(st, i));
    const auto lines = mismatch_lines(st);
    ASSERT_EQ(lines.size(), foreign);
    ASSERT_GE(foreign, 6u);  // three doses and three plans at the least
    for (const auto& l : lines) {
        EXPECT_NE(l.find("belongs to patient QA "), std::string::npos) << l;
        // No image is displayed: the patient is the workspace's, and nothing speaks of a displayed image.
        EXPECT_TRUE(l.ends_with(fmt::format("not to this workspace's patient {} ({}): not drawn", name, own_id))) << l;
        EXPECT_EQ(l.find("displayed"), std::string::npos) << l;
        EXPECT_EQ(l.find("image"), std::string::npos) << l;
        EXPECT_EQ(l.find(fmt::format("({}),", own_id)), std::string::npos) << l;
    }
    EXPECT_TRUE(a.frame.item_rects.count("tree A unmatched"));
    EXPECT_TRUE(a.frame.item_rects.count(fmt::format("tree A unmatched {}", foreign - 1)));
    EXPECT_FALSE(a.frame.item_rects.count(fmt::format("tree A unmatched {}", foreign)));
}

// The frame rule on the phantom alone: an object on another frame is not drawn, unless a
// registration object of the study relates that frame to the image's.
TEST_F(ShownTest, AnObjectOnAnUnrelatedFrameIsNotDrawn) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    loader::LoadedStudy& st = *a.model.slots[0].study;
    const std::string image_frame = st.volume->frame_of_reference_uid;
    ASSERT_FALSE(image_frame.empty());
    extras::SpatialReg reg;
    reg.frame_of_reference_uid = image_frame;
    reg.matrices.push_back({"1.2.3.4", "RIGID", {}, true});
    struct Case {
        const char* what;
        std::string frame;
        bool registered;
        Mismatch expected;
    };
    const Case cases[] = {
        {"the image's frame", image_frame, false, Mismatch::None},
        {"no frame named", "", false, Mismatch::None},
        {"an unrelated frame", "1.2.3.4", false, Mismatch::OtherFrame},
        {"a registered frame", "1.2.3.4", true, Mismatch::None},
    };
    const auto registrations = st.registrations;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        st.registrations = registrations;
        if (c.registered) st.registrations.push_back(reg);
        st.doses[0].frame_of_reference_uid = c.frame;
        EXPECT_EQ(dose_mismatch(st, 0), c.expected);
        h.frame();
        EXPECT_EQ(a.model.slots[0].views[0].dose_key.has_value(), c.expected == Mismatch::None);
        EXPECT_EQ(mismatch_lines(st).size(), c.expected == Mismatch::None ? 0u : 1u);
    }
}

// Values at the crosshair and the opening window in the image's unit, against pydicom's reading of
// the same files.
void check_values(qrv::ui::Harness& h, const char* folder, const char* unit, double min_spread) {
    h.start(fixture().dir / folder);
    ASSERT_TRUE(h.settle());
    h.frame();
    ViewerApp& a = h.app();
    StudySlot& s = a.model.slots[0];
    ASSERT_TRUE(s.study);
    const volume::Volume& v = *s.study->volume;
    EXPECT_NE(v.value_scale, 1.0);
    const Fixture::Probe& p = fixture().probes.at(folder);
    s.cursor = p.at;
    views::sync_views_to_cursor(a, 0, false, 0);  // the views show the probe's slices, as after a click
    const auto mono = mono_texts(a);
    ASSERT_GE(mono.size(), 2u);
    EXPECT_TRUE(mono[1].ends_with(fmt::format(" {}", unit))) << mono[1];
    const double shown = std::strtod(mono[1].c_str(), nullptr);
    EXPECT_NEAR(shown, p.value, std::abs(p.value) * 0.005) << mono[1];

    // The opening window, once the fields have been drawn, shows the image as the slice views
    // map it: neither all black nor all white, and its values apart.
    h.frame();
    const float wp = std::max(a.display.window.second, 1.0f);
    const float lo = a.display.window.first - 0.5f * wp;
    auto grey = [&](double stored) { return std::clamp((stored - lo) / wp, 0.0, 1.0) * 255.0; };
    const std::string window =
        fmt::format("window C {} W {} (stored)", a.display.window.first, a.display.window.second);
    EXPECT_GT(grey(v.max_value), 0.0) << window;
    EXPECT_LT(grey(v.min_value), 255.0) << window;
    EXPECT_GE(grey(v.max_value) - grey(v.min_value), min_spread) << window;
    // The window fields speak the image's unit: the stored window times this scale.
    EXPECT_DOUBLE_EQ(chrome::window_scale(a.model), v.value_scale);
}

TEST_F(ShownTest, APetInSuvReadsAsPydicomDoes) {
    NEED_FIXTURE();
    check_values(h, "pet_suv", "SUV", 200.0);  // no window in the header: the full range
}

TEST_F(ShownTest, ACtWhoseStepIsAThousandthOfAnHuReadsInHu) {
    NEED_FIXTURE();
    check_values(h, "ct_slope", "HU", 15.0);  // 30 HU of values under the 40/400 HU default
}

}  // namespace
}  // namespace qrv::app::testing
