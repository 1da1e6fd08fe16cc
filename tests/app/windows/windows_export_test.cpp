// The Export DICOM window on the phantom and on a 4D CT: the tree's labels and three-state boxes,
// the UID and common-tag rows, the refusals, a real export judged on disk, and the progress bar
// with its Cancel.
#include <set>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "app/state/windows/state.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/windows/export_win.hpp"
#include "app/windows/windows.hpp"
#include "base/text.hpp"
#include "qrv-ui/windows.hpp"
#include "support/fourd_fixture.hpp"

namespace qrv::app::testing {
namespace {

using export_win::Tri;
using qrv::ui::windows_click;
using qrv::ui::windows_frame;
using qrv::ui::windows_until;

class ExportWindowTest : public ViewerTest {
protected:
    export_win::ExportState& st() { return h.app().features.windows.export_; }
    export_::ExportPlan& plan() { return *st().plan; }
    export_::StudyNode& study() { return plan().workspaces.at(0).patients.at(0).studies.at(0); }
    void load_phantom() {
        h.start(phantom_dir());
        ASSERT_TRUE(h.settle());
    }
    // A 4D CT of `phases` phases, loaded, with the export window open on it.
    void open_4d(int phases) {
        const fs::path dir = tmp / "fourd";
        qrv::testing::make_4d_ct(dir, phases, false);
        h.start(dir);
        ASSERT_TRUE(h.settle());
        open_window();
    }
    void open_window() {
        h.app().frame.scripted_menu = MenuRequests{};
        h.app().frame.scripted_menu->export_dicom = true;
        windows_frame(h);
        ASSERT_TRUE(st().open);
        ASSERT_TRUE(st().plan);
    }
    // Starts the export and waits for its end.
    void run_export() {
        windows_frame(h);
        ASSERT_TRUE(windows_click(h, "💾 Export"));
        ASSERT_TRUE(windows_until(h, [&] { return !h.app().model.jobs[export_win::kExportJob]; }));
    }
};

std::size_t files_below(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
}

TEST_F(ExportWindowTest, NothingLoadedOpensNothing) {
    h.start();
    h.app().frame.scripted_menu = MenuRequests{};
    h.app().frame.scripted_menu->export_dicom = true;
    windows_frame(h);
    EXPECT_FALSE(st().open);
    EXPECT_FALSE(st().plan);
    EXPECT_FALSE(h.app().model.status);
}

TEST_F(ExportWindowTest, TreeLabelsAndThreeStateBoxes) {
    load_phantom();
    open_window();
    const auto& ws = plan().workspaces.at(0);
    EXPECT_EQ(export_win::workspace_label(ws), "Workspace A");
    EXPECT_EQ(export_win::patient_label(ws.patients.at(0)), "👤 PHANTOM^RT  (RTTEST001)");
    EXPECT_EQ(export_win::study_label(study()), fmt::format("📁 {}  Synthetic RT study", study().date.value));
    ASSERT_FALSE(study().series.empty());
    const auto& ct = study().series.front();
    EXPECT_EQ(export_win::series_label(ct), "CT Synthetic CT");
    EXPECT_EQ(export_win::series_files(ct), "40 file(s)");
    EXPECT_EQ(export_win::counts_line(plan()), "1 image series, 3 RT object(s) selected");

    // Unticking one object makes every header above it partial; ticking all makes them whole.
    study().objects.at(0).selected = false;
    EXPECT_EQ(export_win::study_state(study()), Tri::Partial);
    EXPECT_EQ(export_win::patient_state(ws.patients.at(0)), Tri::Partial);
    EXPECT_EQ(export_win::workspace_state(ws), Tri::Partial);
    EXPECT_EQ(export_win::counts_line(plan()), "1 image series, 2 RT object(s) selected");

    // The boxes drawn: a click on the partial study box ticks all, a second click unticks all.
    windows_frame(h);
    const std::string study_box = "exp_pat0_0_RTTEST001/exp_study0/tick";
    ASSERT_TRUE(windows_click(h, study_box)) << "no study box drawn";
    EXPECT_EQ(export_win::study_state(study()), Tri::All);
    EXPECT_EQ(export_win::workspace_state(plan().workspaces.at(0)), Tri::All);
    ASSERT_TRUE(windows_click(h, study_box));
    EXPECT_EQ(export_win::study_state(study()), Tri::None);
    EXPECT_EQ(export_win::counts_line(plan()), "0 image series, 0 RT object(s) selected");

    // An empty study reads None, and keeps its patient from reading All.
    auto& patient = plan().workspaces.at(0).patients.at(0);
    export_win::set_all(patient, true);
    patient.studies.push_back(export_::StudyNode{});
    EXPECT_EQ(export_win::study_state(patient.studies.back()), Tri::None);
    EXPECT_EQ(export_win::patient_state(patient), Tri::Partial);
    EXPECT_EQ(export_win::study_label(patient.studies.back()), "📁 (study)");
}

TEST_F(ExportWindowTest, FormatsUidModesAndCommonTags) {
    load_phantom();
    open_window();
    auto it = std::find_if(study().objects.begin(), study().objects.end(),
                           [](const export_::ObjNode& o) { return o.kind == export_::ObjKind::Rtstruct; });
    ASSERT_NE(it, study().objects.end());
    const std::size_t rs = static_cast<std::size_t>(it - study().objects.begin());
    const std::string loaded_sop = study().objects[rs].sop_uid.loaded;
    EXPECT_FALSE(export_win::shows_new(study().objects[rs].sop_uid));

    // "SEG" on the structure set, clicked in the drawn tree: a fresh SOP Instance UID, marked new.
    windows_frame(h);
    std::string seg_radio;
    for (const auto& [name, r] : h.app().frame.item_rects)
        if (name.ends_with(fmt::format("exp_obj{}_0_{}/SEG", study().objects[rs].index, rs))) seg_radio = name;
    ASSERT_FALSE(seg_radio.empty());
    ASSERT_TRUE(windows_click(h, seg_radio));
    const auto& sop = study().objects[rs].sop_uid;
    EXPECT_EQ(study().objects[rs].format, export_::StructFormat::Seg);
    EXPECT_EQ(sop.value, *sop.generated);
    EXPECT_NE(sop.value, loaded_sop);
    EXPECT_TRUE(export_win::shows_new(sop));
    export_win::all_formats(plan(), export_::StructFormat::Rtstruct);
    EXPECT_EQ(study().objects[rs].sop_uid.value, loaded_sop);

    // A typed UID survives switching the UID modes back and forth; an untouched one follows them.
    study().uid.value = "1.2.3.4";
    auto& series_uid = study().series.front().uid;
    ASSERT_TRUE(windows_click(h, "generate new UIDs"));
    EXPECT_EQ(plan().uid_mode, export_::UidMode::New);
    EXPECT_EQ(series_uid.value, *series_uid.generated);
    ASSERT_TRUE(windows_click(h, "keep the original UIDs"));
    EXPECT_EQ(series_uid.value, series_uid.loaded);
    EXPECT_EQ(study().uid.value, "1.2.3.4");

    // Revert texts.
    export_::Field f{"typed", "", std::nullopt};
    EXPECT_EQ(export_win::revert_tip(f), "Back to what the data says: “(empty)”");

    // "↺ all" with the section closed restores the hidden entries too.
    auto& fields = plan().params.fields;
    std::size_t hidden = 0, shown = 0;
    for (auto& c : fields) {
        c.value = "edited";
        c.enabled = false;
        (export_win::hidden_common(c.group, c.element) ? hidden : shown)++;
    }
    EXPECT_GT(hidden, 0u);  // the tree edits these; they stay out of the grid
    ASSERT_TRUE(windows_click(h, "↺ all"));
    for (const auto& c : fields) {
        EXPECT_EQ(c.value, c.study_value) << c.keyword;
        EXPECT_TRUE(c.enabled) << c.keyword;
    }
    const auto manufacturer =
        std::find_if(fields.begin(), fields.end(), [](const auto& c) { return c.keyword == "Manufacturer"; });
    ASSERT_NE(manufacturer, fields.end());
    EXPECT_EQ(export_win::common_label(*manufacturer), "(0008,0070) Manufacturer");
    EXPECT_EQ(export_win::vr_code(dicom_export::Vr::PN), "PN");
    EXPECT_EQ(export_win::vr_code(dicom_export::Vr::UV), "UV");
}

TEST_F(ExportWindowTest, RefusalsThenAnExportOnDisk) {
    load_phantom();
    open_window();
    const fs::path out = tmp / "out dir";
    // What the user has to mend before an export starts: a blank folder is refused first, even
    // with nothing ticked, then an export with nothing ticked. Each is a refusal ("Not started",
    // saying what to do), never an error, and is shown in the export window itself, where the
    // click was, as well.
    struct Refusal {
        std::string folder;
        bool ticked;
        std::string text;
    };
    const Refusal refusals[] = {{"   ", false, "Choose an output folder for the export"},
                                {"  " + out.string() + " ", false, "Nothing is selected for export"},
                                {"", true, "Choose an output folder for the export"}};
    for (const Refusal& r : refusals) {
        st().folder = r.folder;
        for (auto& ws : plan().workspaces) export_win::set_all(ws, r.ticked);
        h.app().model.refusal.reset();
        export_win::export_effects(h.app(), {false, true});
        EXPECT_EQ(h.app().model.refusal, r.text) << r.folder;
        EXPECT_FALSE(h.app().model.status) << r.folder << ": " << h.app().model.status.value_or("");
        EXPECT_FALSE(h.app().model.jobs[export_win::kExportJob]) << r.folder;
        EXPECT_EQ(st().error, r.text) << r.folder;
        h.app().frame.item_rects.clear();
        windows_frame(h);
        EXPECT_TRUE(h.app().frame.item_rects.contains("error")) << r.folder;
        EXPECT_EQ(h.app().features.dialogs.drawn, (std::vector<std::string>{"export", "Not started"})) << r.folder;
    }
    h.app().model.refusal.reset();
    st().folder = "  " + out.string() + " ";

    // Everything ticked, an edited patient name; two quick clicks start one export.
    for (auto& ws : plan().workspaces) export_win::set_all(ws, true);
    plan().workspaces[0].patients[0].name.value = "EDITED^NAME";
    export_win::export_effects(h.app(), {false, true});
    ASSERT_TRUE(h.app().model.jobs[export_win::kExportJob]);
    const auto first = h.app().model.jobs[export_win::kExportJob]->progress;
    export_win::export_effects(h.app(), {false, true});
    EXPECT_EQ(h.app().model.jobs[export_win::kExportJob]->progress, first);
    ASSERT_TRUE(windows_until(h, [&] { return !h.app().model.jobs[export_win::kExportJob]; }));
    ASSERT_TRUE(st().status) << h.app().model.status.value_or("");
    EXPECT_FALSE(st().error);  // a new export clears the old refusal
    const std::size_t on_disk = files_below(out);
    EXPECT_EQ(*st().status, fmt::format("✔ {} DICOM file(s) written to {}", on_disk, out.string()) +
                                (st().log.empty()       ? ""
                                 : st().log.size() == 1 ? "  (1 note)"
                                                        : fmt::format("  ({} notes)", st().log.size())));
    EXPECT_GE(on_disk, 43u);

    // Every file names the edited patient and reads back; the RT objects pass dciodvfy.
    std::size_t checked = 0;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (!e.is_regular_file()) continue;
        DcmFileFormat ff;
        ASSERT_TRUE(ff.loadFile(e.path().c_str()).good()) << e.path();
        OFString name, modality;
        ff.getDataset()->findAndGetOFString(DCM_PatientName, name);
        ff.getDataset()->findAndGetOFString(DCM_Modality, modality);
        EXPECT_EQ(std::string(name.c_str()), "EDITED^NAME") << e.path();
        if (modality == "RTSTRUCT" || modality == "RTPLAN" || modality == "RTDOSE" || checked == 0) {
            // A dose is checked without its 32-bit pixel data, which the checker cannot read.
            const bool dose = modality == "RTDOSE";
            auto errors = qrv::testing::dciodvfy_lines(
                dose ? qrv::testing::pixelless_copy(e.path(), tmp / "pixelless") : e.path(), "Error");
            if (dose) std::erase_if(errors, qrv::testing::pixelless_artifact);
            EXPECT_EQ(errors, std::vector<std::string>{}) << e.path();
            ++checked;
        }
    }
    EXPECT_GE(checked, 4u);

    // Closing the window clears the result line; the plan and the folder stay.
    ASSERT_TRUE(windows_click(h, "export_folder"));  // the window is drawn
    st().open = false;
    windows_frame(h);
    EXPECT_TRUE(st().plan);
    h.app().frame.scripted_menu = MenuRequests{};
    h.app().frame.scripted_menu->export_dicom = true;
    windows_frame(h);
    EXPECT_FALSE(st().status);
    EXPECT_TRUE(st().log.empty());
}

TEST_F(ExportWindowTest, StructureSetWrittenAsSegPassesTheChecker) {
    load_phantom();
    open_window();
    for (auto& o : study().objects) o.selected = o.kind == export_::ObjKind::Rtstruct;
    for (auto& s : study().series) s.selected = false;
    export_win::all_formats(plan(), export_::StructFormat::Seg);
    const fs::path out = tmp / "seg";
    st().folder = out.string();
    export_win::export_effects(h.app(), {false, true});
    ASSERT_TRUE(windows_until(h, [&] { return !h.app().model.jobs[export_win::kExportJob]; }));
    ASSERT_TRUE(st().status) << h.app().model.status.value_or("");
    std::size_t segs = 0;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (!e.is_regular_file()) continue;
        DcmFileFormat ff;
        ASSERT_TRUE(ff.loadFile(e.path().c_str()).good());
        OFString modality;
        ff.getDataset()->findAndGetOFString(DCM_Modality, modality);
        EXPECT_EQ(std::string(modality.c_str()), "SEG");
        EXPECT_EQ(qrv::testing::dciodvfy_lines(e.path(), "Error"), std::vector<std::string>{}) << e.path();
        ++segs;
    }
    EXPECT_EQ(segs, 1u);
}

TEST_F(ExportWindowTest, APickedFolderKeepsItsBytes) {
    load_phantom();
    open_window();
    const fs::path odd = tmp / "caf\xe9 out";  // not UTF-8
    h.shell.folder_answers.emplace_back(odd);
    export_win::export_effects(h.app(), {true, false});
    EXPECT_EQ(h.shell.dialog_titles.back(), "Select the export output folder");
    EXPECT_EQ(st().folder, text::lossy_utf8(odd));
    for (auto& ws : plan().workspaces) export_win::set_all(ws, false);
    study().objects.at(0).selected = true;
    export_win::export_effects(h.app(), {false, true});
    ASSERT_TRUE(windows_until(h, [&] { return !h.app().model.jobs[export_win::kExportJob]; }));
    ASSERT_TRUE(st().status) << h.app().model.status.value_or("");
    EXPECT_TRUE(fs::is_directory(odd));
    EXPECT_EQ(files_below(odd), 1u);
    // A typed folder replaces the picked one.
    st().folder = (tmp / "typed").string();
    export_win::export_effects(h.app(), {false, true});
    ASSERT_TRUE(windows_until(h, [&] { return !h.app().model.jobs[export_win::kExportJob]; }));
    EXPECT_EQ(files_below(tmp / "typed"), 1u);
}

TEST_F(ExportWindowTest, FourDPhasesSitInTheirGroup) {
    ASSERT_NO_FATAL_FAILURE(open_4d(10));
    ASSERT_EQ(study().groups.size(), 1u);
    const auto& g = study().groups[0];
    EXPECT_EQ(g.members.size(), 10u);
    EXPECT_EQ(export_win::group_summary(study(), g), "10 series, 10 phase(s)");
    EXPECT_EQ(export_win::counts_line(plan()),
              fmt::format("10 image series, {} RT object(s) selected", study().objects.size()));

    // Drawn: the phases only inside the group, never again under the study.
    windows_frame(h);
    std::set<std::string> series_rows;
    for (const auto& [name, r] : h.app().frame.item_rects)
        if (name.find("exp_ser") != std::string::npos && name.ends_with("/tick")) series_rows.insert(name);
    std::size_t in_group = 0;
    for (const auto& n : series_rows) in_group += n.find("exp_4d0") != std::string::npos ? 1 : 0;
    EXPECT_EQ(in_group, series_rows.size());

    study().series[g.members[3]].selected = false;
    EXPECT_EQ(export_win::group_state(study(), g), Tri::Partial);
    EXPECT_EQ(export_win::group_summary(study(), g),
              "10 series, 10 phase(s) - a partial export is not a 4D acquisition");
    EXPECT_EQ(export_win::study_state(study()), Tri::Partial);
}

// While an export runs the window shows its bar, whose fraction only rises and ends full; Cancel
// stops it between files: the result line says so, and every file on disk is whole, with no
// temporary file left beside them.
TEST_F(ExportWindowTest, TheBarRisesAndCancelStopsBetweenFiles) {
    ASSERT_NO_FATAL_FAILURE(open_4d(4));
    for (auto& ws : plan().workspaces) export_win::set_all(ws, true);

    // Each frame samples the bar once; on a loaded machine a whole run can fall between two
    // frames, so a run that was seen only at its ends is made again (up to five times) in a fresh
    // folder. Every run is checked.
    fs::path whole;
    std::size_t distinct = 0;
    std::optional<std::array<float, 4>> cancel;
    for (int attempt = 0; attempt < 5 && distinct <= 2; ++attempt) {
        whole = tmp / fmt::format("whole{}", attempt);
        st().folder = whole.string();
        export_win::export_effects(h.app(), {.start = true});
        ASSERT_TRUE(h.app().model.jobs[export_win::kExportJob]);
        const auto p = h.app().model.jobs[export_win::kExportJob]->progress;
        std::vector<float> seen;
        ASSERT_TRUE(windows_until(h, [&] {
            seen.push_back(p->fraction());
            if (const auto it = h.app().frame.item_rects.find("export/Cancel"); it != h.app().frame.item_rects.end()) {
                cancel = it->second;
                EXPECT_TRUE(h.app().frame.item_rects.contains("export/progress"));
                EXPECT_FALSE(h.app().frame.item_rects.contains("💾 Export"));
            }
            return !h.app().model.jobs[export_win::kExportJob];
        }));
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_FLOAT_EQ(p->fraction(), 1.0f);
        ASSERT_TRUE(st().status);
        EXPECT_TRUE(st().status->starts_with("✔ ")) << *st().status;
        distinct = std::set<float>(seen.begin(), seen.end()).size();
    }
    ASSERT_TRUE(cancel) << "the bar's row was never drawn";
    EXPECT_GT(distinct, 2u);  // seen part-way, not only at the ends
    const std::size_t all = files_below(whole);

    // The pointer is on Cancel before the start, so the click lands in the three frames after it; a
    // run that outpaces even that is tried again in a fresh folder.
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(((*cancel)[0] + (*cancel)[2]) / 2, ((*cancel)[1] + (*cancel)[3]) / 2);
    fs::path cut;
    bool landed = false;
    for (int attempt = 0; attempt < 5 && !landed; ++attempt) {
        cut = tmp / fmt::format("cut{}", attempt);
        st().folder = cut.string();
        export_win::export_effects(h.app(), {.start = true});
        ASSERT_TRUE(h.app().model.jobs[export_win::kExportJob]);
        const auto asked = h.app().model.jobs[export_win::kExportJob]->progress;
        windows_frame(h);  // the pointer rests on the button
        io.MouseDown[0] = true;
        windows_frame(h);
        io.MouseDown[0] = false;
        windows_frame(h);
        ASSERT_TRUE(windows_until(h, [&] { return !h.app().model.jobs[export_win::kExportJob]; }));
        landed = asked->cancelled();
    }
    io.MousePos = ImVec2(-1.0f, -1.0f);
    ASSERT_TRUE(landed) << "every run ended before its Cancel";
    ASSERT_TRUE(st().status);
    EXPECT_TRUE(st().status->starts_with("⚠ Export cancelled: ")) << *st().status;
    const std::size_t kept = files_below(cut);
    EXPECT_LT(kept, all);
    EXPECT_NE(st().status->find(fmt::format(" {} DICOM file(s) written", kept)), std::string::npos) << *st().status;
    for (const auto& e : fs::recursive_directory_iterator(cut)) {
        if (!e.is_regular_file()) continue;
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
        DcmFileFormat ff;
        EXPECT_TRUE(ff.loadFile(e.path().c_str()).good()) << e.path();
    }
}

}  // namespace
}  // namespace qrv::app::testing
