// The tool-window dispatcher in real viewer frames: the fixed window order and the message
// windows, the generator, the anonymiser, the save-image turn, the rename window and the in-app
// browser pass.
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include <unistd.h>

#include <GLFW/glfw3.h>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <imgui.h>

#include "app/dispatch/dispatch.hpp"
#include "app/edits/rename.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/support/harness_input.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/widgets/browser.hpp"
#include "app/widgets/widgets.hpp"
#include "base/text.hpp"
#include "render/picture.hpp"
#include "support/fourd_fixture.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

using DispatchTest = ViewerTest;

void click(qrv::ui::Harness& h, const std::string& name) { click_item(h, name); }

// Frames until the dispatcher's jobs are done.
void wait_jobs(qrv::ui::Harness& h) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const auto& jobs = h.app().model.jobs;
    while (jobs[dispatch::kGenerationJob] || jobs[dispatch::kScanJob] || jobs[dispatch::kAnonymizeJob]) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the jobs did not finish";
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> phantom_names(bool extras) {
    std::vector<std::string> out;
    for (int i = 0; i < 40; ++i) out.push_back(fmt::format("CT_{:03}.dcm", i));
    for (const char* f : {"RS_synth.dcm", "RP_synth.dcm", "RD_synth.dcm"}) out.emplace_back(f);
    if (extras)
        for (const char* f : {"DX_synth.dcm", "RI_synth.dcm", "REG_synth.dcm", "RT_record_synth.dcm"})
            out.emplace_back(f);
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(DispatchTest, WindowOrderAndMessageWindows) {
    h.start();
    h.frame();
    ViewerApp& a = h.app();
    // All closed: nothing is drawn and nothing changes.
    const auto before = h.state();
    for (int i = 0; i < 3; ++i) h.frame();
    EXPECT_TRUE(a.features.dialogs.drawn.empty());
    auto after = h.state();
    EXPECT_EQ(after["dispatch"], before["dispatch"]);
    EXPECT_EQ(after["status"], before["status"]);
    EXPECT_EQ(after["model_revision"], before["model_revision"]);

    // Every window of the dispatcher's own opened in one frame is drawn in the fixed order, the
    // message windows last, "Done" above "Error"; the second error of a frame is the one shown.
    a.model.slots[0].study = loader::LoadedStudy{};
    a.model.slots[0].study->series.emplace_back();
    a.model.slots[0].study->series[0].description = "CT";
    a.tree_ui.rename_request = rename::Series{0, 0};
    a.features.dialogs.save_image = dispatch::SaveImgDialog{};
    a.open.show_anonymize = true;
    a.open.show_generator = true;
    h.shell.no_dialog_service = true;
    a.choose("Pick", pick::Ask{pick::Ask::Folder{}}, [](ViewerApp&, std::vector<fs::path>) {});
    a.model.notice = "first done";
    a.model.status = "first error";
    a.model.status = "second error";
    h.frame();
    EXPECT_EQ(a.features.dialogs.drawn,
              (std::vector<std::string>{"generator", "save_image", "anonymize", "rename", "browser", "Done", "Error"}));
    const auto done = a.frame.item_rects.at("Done");
    const auto error = a.frame.item_rects.at("Error");
    EXPECT_LE(done[3], error[1]);
    EXPECT_EQ(h.state()["status"], "second error");

    // "OK" clears the text; the window is gone from the next frame on.
    a.open.show_anonymize = a.open.show_generator = false;
    a.features.dialogs.save_image.reset();
    a.tree_ui.rename.reset();
    a.features.picker.browser.reset();
    h.frame();
    click(h, "Error/OK");
    EXPECT_FALSE(a.model.status);
    EXPECT_TRUE(a.model.notice);
    h.frame();
    EXPECT_EQ(a.features.dialogs.drawn, std::vector<std::string>{"Done"});
}

// A hold, a refusal and an error are three kinds of message, each in its own window under its own
// title; every message window wraps its text at the room it stands in and stays inside the
// program's window at every size, over the central area when rows are drawn (not over the panels).
TEST_F(DispatchTest, MessageKindsWrapInsideTheWindow) {
    const std::string refusal =
        "The last registration (B ▶ A) maps between two patients and is held, not applied - accept it under "
        "Image registration to propagate through it as it is, or run the registration again.";
    ASSERT_GE(std::count_if(refusal.begin(), refusal.end(), [](char ch) { return (ch & 0xC0) != 0x80; }), 180);
    const std::string hold =
        "The images are of two patients, so the registration is held and not applied: accept it "
        "to use it as it is.";
    struct Case {
        float width, height;
        bool study;
    };
    const Case cases[] = {
        {900, 520, false}, {1280, 720, false}, {1920, 1080, false}, {900, 520, true}, {1920, 1080, true}};
    h.start();
    h.frame();
    ViewerApp& a = h.app();
    bool loaded = false;
    for (const Case& c : cases) {
        const std::string where = fmt::format("{}x{}{}", c.width, c.height, c.study ? " with a study" : "");
        ImGui::GetIO().DisplaySize = ImVec2(c.width, c.height);
        if (c.study && !loaded) {
            a.start_load(0, phantom_dir());
            ASSERT_TRUE(h.settle());
            loaded = true;
        }
        // A hold alone is never an error.
        a.model.hold = hold;
        for (int i = 0; i < 3; ++i) h.frame();
        EXPECT_EQ(a.features.dialogs.drawn, std::vector<std::string>{"Held"}) << where;
        a.model.notice = "Saved.";
        a.model.refusal = refusal;
        a.model.status = "Propagation: the file could not be written";
        for (int i = 0; i < 3; ++i) h.frame();
        EXPECT_EQ(a.features.dialogs.drawn, (std::vector<std::string>{"Done", "Held", "Not started", "Error"}))
            << where;
        const float line = ImGui::GetTextLineHeightWithSpacing();
        float last_bottom = 0.0f;
        for (const char* title : {"Done", "Held", "Not started", "Error"}) {
            const auto r = a.frame.item_rects.at(title);
            EXPECT_GE(r[0], 0.0f) << where << " " << title;
            EXPECT_GE(r[1], 0.0f) << where << " " << title;
            EXPECT_LE(r[2], c.width) << where << " " << title;
            EXPECT_LE(r[3], c.height) << where << " " << title;
            EXPECT_GE(r[1], last_bottom) << where << " " << title << ": one under the other";
            last_bottom = r[3];
            const auto& t = widgets::drawn_texts().at(fmt::format("message/{}", title));
            EXPECT_LE(t.width, t.room + 0.5f) << where << " " << title;
            if (c.study) {
                // Over the rows of the central area, not over the data tree or the module panel.
                const auto& row = a.frame.row_rects[0];
                ASSERT_TRUE(row) << where;
                EXPECT_GE(r[0], row->first.x) << where << " " << title;
                EXPECT_LE(r[2], row->second.x) << where << " " << title;
            }
        }
        // The long refusal is wrapped onto several lines, not cut at the window's edge.
        const auto& t = widgets::drawn_texts().at("message/Not started");
        EXPECT_EQ(t.whole, refusal);
        const auto r = a.frame.item_rects.at("Not started");
        if (c.width < 1900.0f) {
            EXPECT_GT(r[3] - r[1], 3.0f * line) << where;
        }
        click(h, "Not started/OK");
        EXPECT_FALSE(a.model.refusal);
        EXPECT_TRUE(a.model.hold);
        a.model.hold.reset();
        a.model.notice.reset();
        a.model.status.reset();
        h.frame();
        EXPECT_TRUE(a.features.dialogs.drawn.empty()) << where;
    }
}

// The windows the features register from their own units take their places among the pass's
// own, each once: the order in which they are drawn (one over the other) is the one fixed here.
TEST_F(DispatchTest, RegisteredWindowsTakeTheirPlaces) {
    EXPECT_EQ(dispatch::window_order(),
              (std::vector<std::string>{"generator", "testdata", "save_image", "anonymize", "models", "pacs", "drr",
                                        "export", "rename", "structure_details", "dvh", "motion", "motion_results",
                                        "transfer", "compare", "autoseg_results", "browser"}));
}

// The same through a committed qrv-ui script and its state JSON.
TEST_F(DispatchTest, OrderScript) {
    const fs::path script = fs::path(qrv::testing::source_dir()) / "tests/app/dispatch/dispatch_order.ui";
    const auto r = qrv::testing::run_command(fmt::format("'{}' '{}'", qrv::testing::ui_exe(), script.string()));
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<nlohmann::json> s;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) s.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(s.size(), 4u) << r.output;
    EXPECT_EQ(s[0]["dispatch"]["drawn"], nlohmann::json::array());
    EXPECT_EQ(s[1]["dispatch"]["drawn"],
              nlohmann::json::parse(R"(["generator", "save_image", "anonymize", "Done", "Error"])"));
    EXPECT_EQ(s[1]["status"], "second error");
    EXPECT_LE(s[1]["rects"]["Done"][3].get<float>(), s[1]["rects"]["Error"][1].get<float>());
    EXPECT_TRUE(s[2]["status"].is_null());
    EXPECT_EQ(s[2]["notice"], "✔ done");
    EXPECT_EQ(s[3]["dispatch"]["drawn"], nlohmann::json::parse(R"(["Done"])"));
}

TEST_F(DispatchTest, GeneratorWritesLoadsAndReports) {
    h.start();
    ViewerApp& a = h.app();
    a.open.show_generator = true;
    h.frame();
    h.frame();
    // A blank folder is refused.
    a.prefs.gen_folder = "   ";
    click(h, "generator/⚙ Generate");
    EXPECT_EQ(a.model.refusal, "Choose an output folder for the test data");
    EXPECT_FALSE(a.model.status);
    EXPECT_FALSE(a.model.jobs[dispatch::kGenerationJob]);
    a.model.refusal.reset();

    // "Defaults" restores the form but keeps the folder; the label takes at most 16 characters.
    a.features.dialogs.gen_params.dose_peak = 12.0;
    a.features.dialogs.gen_params.reg_translation = {1.0, 2.0, 3.0};
    a.features.dialogs.gen_params.extras = false;
    a.prefs.gen_patient = "Other";
    a.prefs.gen_folder = (tmp / "kept").string();
    click(h, "generator/Defaults");
    const auto& p = a.features.dialogs.gen_params;
    EXPECT_EQ(a.prefs.gen_patient, "DevovEredor");
    EXPECT_EQ(p.target_shift_y, 0.0);
    EXPECT_EQ(p.phantom_shift_x, 0.0);
    EXPECT_EQ(p.phantom_shift_y, 0.0);
    EXPECT_EQ(p.dose_peak, 60.0);
    EXPECT_EQ(p.reg_translation, (std::array<double, 3>{12.0, -9.0, 0.0}));
    EXPECT_TRUE(p.extras);
    EXPECT_EQ(a.prefs.gen_folder, (tmp / "kept").string());
    a.prefs.gen_patient.clear();
    click(h, "generator/Plan label");
    ImGui::GetIO().AddInputCharactersUTF8("ÄbcdefghijklmnopqrsÜ");
    h.frame();
    h.frame();
    EXPECT_EQ(a.prefs.gen_patient, "Äbcdefghijklmnop");
    EXPECT_EQ(dispatch::gen_files_line(true), "CT_000…CT_039.dcm, RS/RP/RD_synth.dcm, DX/RI/REG/RT_record_synth.dcm");
    EXPECT_EQ(dispatch::gen_files_line(false), "CT_000…CT_039.dcm, RS_synth.dcm, RP_synth.dcm, RD_synth.dcm");

    // Without extras, load switch off: 43 files, the window stays, nothing is loaded.
    a.features.dialogs.gen_params.extras = false;
    a.features.dialogs.gen_load_when_done = false;
    const fs::path plain = tmp / "plain";
    a.prefs.gen_folder = "  " + plain.string() + " ";
    click(h, "generator/⚙ Generate");
    ASSERT_TRUE(a.model.jobs[dispatch::kGenerationJob]);
    // While it writes, a bar whose fraction only rises and ends full; the run cannot be stopped
    // between its files, so no Cancel.
    {
        const auto p = a.model.jobs[dispatch::kGenerationJob]->progress;
        std::vector<float> seen;
        bool drawn = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (a.model.jobs[dispatch::kGenerationJob]) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the generation did not finish";
            h.frame();
            seen.push_back(p->fraction());
            drawn |= a.frame.item_rects.contains("generator/progress");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(drawn);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_FLOAT_EQ(p->fraction(), 1.0f);
    }
    EXPECT_EQ(a.features.dialogs.gen_status, fmt::format("✔ 43 DICOM file(s) written to {}", plain.string()));
    EXPECT_EQ(names_in(plain), phantom_names(false));
    EXPECT_TRUE(a.open.show_generator);
    EXPECT_FALSE(a.model.jobs[kLoadJob]);

    // Closed during the run, it still reports and loads the study into A.
    a.features.dialogs.gen_params.extras = true;
    a.features.dialogs.gen_load_when_done = true;
    a.prefs.gen_patient = "Phantom label";
    const fs::path full = tmp / "full";
    a.prefs.gen_folder = full.string();
    click(h, "generator/⚙ Generate");
    ASSERT_TRUE(a.model.jobs[dispatch::kGenerationJob]);
    a.open.show_generator = false;
    wait_jobs(h);
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(a.features.dialogs.gen_status, fmt::format("✔ 47 DICOM file(s) written to {}", full.string()));
    EXPECT_EQ(names_in(full), phantom_names(true));
    ASSERT_TRUE(a.model.slots[0].study);
    EXPECT_TRUE(a.model.slots[0].has_volume());
    EXPECT_EQ(a.model.slots[0].study->plans.at(0).label, "Phantom label");
    EXPECT_FALSE(a.open.show_generator);
    EXPECT_FALSE(a.model.status);
}

TEST_F(DispatchTest, GeneratorFailureAndPickedFolderBytes) {
    h.start();
    ViewerApp& a = h.app();
    a.open.show_generator = true;
    a.features.dialogs.gen_load_when_done = false;
    h.frame();
    h.frame();
    // A picked folder whose name is not UTF-8 is shown lossily and is the folder written.
    const fs::path odd = tmp / std::string("caf\xe9");
    h.shell.folder_answers.emplace_back(odd);
    click(h, "generator/📂 Browse");
    EXPECT_EQ(a.prefs.gen_folder, text::lossy_utf8(odd));
    EXPECT_NE(a.prefs.gen_folder, odd.string());
    click(h, "generator/⚙ Generate");
    wait_jobs(h);
    EXPECT_EQ(names_in(odd).size(), 47u);
    EXPECT_FALSE(fs::exists(fs::path(a.prefs.gen_folder)));

    // A failure lands in "Error" with its chain.
    const fs::path blocker = tmp / "file";
    std::ofstream(blocker) << "x";
    a.prefs.gen_folder = (blocker / "sub").string();
    click(h, "generator/⚙ Generate");
    wait_jobs(h);
    ASSERT_TRUE(a.model.status);
    EXPECT_TRUE(a.model.status->starts_with("Test data generation failed: ")) << *a.model.status;
    EXPECT_NE(a.model.status->find(blocker.string()), std::string::npos) << *a.model.status;
}

// A copy of the phantom that the anonymiser may rewrite.
fs::path phantom_copy(const fs::path& where) {
    fs::copy(phantom_dir(), where, fs::copy_options::recursive);
    return where;
}

// A fresh viewer with the anonymiser window open and laid out.
ViewerApp& with_anonymiser(qrv::ui::Harness& h) {
    h.start();
    h.app().open.show_anonymize = true;
    h.frame();
    h.frame();
    return h.app();
}

void scan(qrv::ui::Harness& h, const fs::path& folder) {
    h.app().features.dialogs.anon_folder.set_text(folder.string());
    click(h, "anonymize/🔍 Scan");
    wait_jobs(h);
    h.frame();
}

TEST_F(DispatchTest, AnonymiserScanReviewAndRequests) {
    const fs::path src = phantom_copy(tmp / "case7");
    ViewerApp& a = with_anonymiser(h);
    auto& d = a.features.dialogs;
    // Blank folder.
    d.anon_folder.set_text("  ");
    click(h, "anonymize/🔍 Scan");
    EXPECT_EQ(a.model.refusal, "Choose a folder with DICOM data first");
    EXPECT_FALSE(a.model.status);
    EXPECT_FALSE(a.model.jobs[dispatch::kScanJob]);
    a.model.refusal.reset();

    scan(h, src);
    ASSERT_TRUE(d.anon_scan) << a.model.status.value_or("");
    EXPECT_TRUE(dispatch::scan_summary(*d.anon_scan)
                    .starts_with("47 DICOM file(s) (CT 40, DX 1, REG 1, RTDOSE 1, RTIMAGE 1, RTPLAN 1, RTRECORD 1, "
                                 "RTSTRUCT 1) - "))
        << dispatch::scan_summary(*d.anon_scan);
    EXPECT_EQ(d.anon_output.text, src.string() + "_anon");
    const auto& rows = d.anon_scan->findings;
    const auto name = std::find_if(rows.begin(), rows.end(),
                                   [](const auto& f) { return dispatch::tag_label(f) == "(0010,0010) PatientName"; });
    ASSERT_NE(name, rows.end());
    EXPECT_TRUE(a.frame.item_rects.count("anonymize/(0010,0010) PatientName"));

    // Unticked rows are not handed over; values are trimmed.
    const std::size_t all = dispatch::replacement_rows(*d.anon_scan).size();
    click(h, "anonymize/(0010,0010) PatientName");
    EXPECT_FALSE(d.anon_scan->findings[static_cast<std::size_t>(name - rows.begin())].apply);
    auto handed = dispatch::replacement_rows(*d.anon_scan);
    EXPECT_EQ(handed.size(), all - 1);
    for (const auto& r : handed) EXPECT_NE(r.tag, DcmTagKey(0x0010, 0x0010));
    d.anon_scan->findings.back().replacement = "  x  ";
    d.anon_scan->findings.back().apply = true;
    EXPECT_EQ(dispatch::replacement_rows(*d.anon_scan).back().text, "x");

    // A typed output survives a new scan; a blank output is refused.
    d.anon_output.set_text("  ");
    click(h, "anonymize/🔏 Anonymize");
    EXPECT_EQ(a.model.refusal, "Choose an output folder, or tick “overwrite in place”");
    EXPECT_FALSE(a.model.status);
    EXPECT_FALSE(a.model.jobs[dispatch::kAnonymizeJob]);
    d.anon_output.set_text((tmp / "typed").string());
    scan(h, src);
    EXPECT_EQ(d.anon_output.text, (tmp / "typed").string());

    // A scan result with 12 notes keeps 8.
    anonymize::ScanResult fake = *d.anon_scan;
    fake.notes.clear();
    for (int i = 0; i < 12; ++i) fake.notes.push_back(fmt::format("note {}", i));
    a.model.jobs[dispatch::kScanJob] = Job<Result<anonymize::ScanResult>>::spawn(
        std::make_shared<progress::Progress>(), [fake](progress::Progress&) { return fake; });
    wait_jobs(h);
    ASSERT_TRUE(d.anon_scan);
    EXPECT_EQ(d.anon_scan->notes.size(), 8u);
    EXPECT_EQ(d.anon_scan->notes.back(), "note 7");
}

// Frames until the dispatcher's jobs are done, noting the fractions of `p` and whether the bar
// `bar` was drawn while it ran.
struct BarSeen {
    std::vector<float> fractions;
    bool drawn = false;
};
BarSeen watch_bar(qrv::ui::Harness& h, const progress::Progress& p, const std::string& bar) {
    BarSeen seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const auto& jobs = h.app().model.jobs;
    while ((jobs[dispatch::kScanJob] || jobs[dispatch::kAnonymizeJob]) && std::chrono::steady_clock::now() < end) {
        h.frame();
        seen.fractions.push_back(p.fraction());
        seen.drawn |= h.app().frame.item_rects.contains(bar);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return seen;
}

// The files of a folder, by their path below it, with their bytes.
std::map<std::string, std::string> files_below(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        out[fs::relative(e.path(), root).string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

// Under a site's own key, the viewer's copy of a fresh phantom (its dialog's options set by
// `options`) and the command line's (with `flags`), by path below each output folder.
void copies_under_the_site_key(qrv::ui::Harness& h, const fs::path& tmp, const std::string& flags,
                               const std::function<void(dispatch::Dialogs&)>& options,
                               std::map<std::string, std::string>& viewer,
                               std::map<std::string, std::string>& command_line,
                               const std::function<void(const fs::path&)>& prepare = {}) {
    settings::Settings s = settings::load();
    s.anonymizer_alias_key = anonymize::AliasKey{0x0123456789abcdefULL, 0x0fedcba987654321ULL};
    ASSERT_TRUE(settings::save(s));
    const fs::path src = phantom_copy(tmp / "keyed");
    if (prepare) prepare(src);
    ViewerApp& a = with_anonymiser(h);
    auto& d = a.features.dialogs;
    scan(h, src);
    ASSERT_TRUE(d.anon_scan) << a.model.status.value_or("");
    d.anon_output.set_text((tmp / "viewer").string());
    options(d);
    h.frame();
    click(h, "anonymize/🔏 Anonymize");
    wait_jobs(h);
    ASSERT_TRUE(d.anon_status && d.anon_status->starts_with("✔ ")) << d.anon_status.value_or("");

    // The child reads the same settings (the fixture's configuration folder is in its environment).
    const auto r = qrv::testing::run_command(fmt::format("{} anonymize {} {} {}", qrv::testing::dev_exe(),
                                                         qrv::testing::quoted(src),
                                                         qrv::testing::quoted(tmp / "command_line"), flags));
    ASSERT_EQ(r.status, 0) << r.output;
    viewer = files_below(tmp / "viewer");
    command_line = files_below(tmp / "command_line");
}

// Under a site's own key the viewer's copy is the command line's, file for file and byte for byte:
// the alias and the renewed UIDs are derived under the same key whichever front end runs.
TEST_F(DispatchTest, AnonymiserWritesTheCommandLinesFilesUnderTheSiteKey) {
    std::map<std::string, std::string> viewer, command_line;
    copies_under_the_site_key(h, tmp.path(), "", [](dispatch::Dialogs&) {}, viewer, command_line);
    ASSERT_EQ(viewer.size(), 47u);
    EXPECT_TRUE(viewer == command_line) << "the viewer's copy differs from the command line's";
}

// The viewer's copy with "Mark as de-identified" unticked is the command line's with --no-mark,
// byte for byte under the site's key: no file carries the mark.
TEST_F(DispatchTest, AnonymiserLeavesTheMarkOffAsTheCommandLineDoes) {
    std::map<std::string, std::string> viewer, command_line;
    copies_under_the_site_key(
        h, tmp.path(), "--no-mark", [](dispatch::Dialogs& d) { d.anon_mark_deidentified = false; }, viewer,
        command_line);
    ASSERT_EQ(viewer.size(), 47u);
    EXPECT_TRUE(viewer == command_line) << "the viewer's copy differs from the command line's";
    for (const auto& [name, bytes] : viewer) {
        auto ff = qrv::testing::load(tmp / "viewer" / name);
        ASSERT_TRUE(ff) << name;
        EXPECT_FALSE(ff->getDataset()->tagExists(DCM_PatientIdentityRemoved)) << name;
        EXPECT_FALSE(ff->getDataset()->tagExists(DCM_DeidentificationMethod)) << name;
    }
}

// The viewer's copy with "Regenerate UIDs" unticked is the command line's with --keep-uids, byte for
// byte under the site's key: the UIDs that carry the digits of the patient's ID are renewed in
// both, alike in every file.
TEST_F(DispatchTest, AnonymiserKeepsTheUidsAsTheCommandLineDoes) {
    // The study filed under the patient's record number, which its Study Instance UID carries too.
    const std::string mrn_uid = "1.2.826.0.1.3680043.7731902.1";
    const auto file_under_the_mrn = [&](const fs::path& src) {
        for (const auto& e : fs::recursive_directory_iterator(src)) {
            if (!e.is_regular_file()) continue;
            DcmFileFormat ff;
            if (ff.loadFile(e.path().c_str()).bad()) continue;
            ASSERT_TRUE(ff.getDataset()->putAndInsertString(DCM_PatientID, "MRN7731902").good());
            ASSERT_TRUE(ff.getDataset()->putAndInsertString(DCM_StudyInstanceUID, mrn_uid.c_str()).good());
            ASSERT_TRUE(ff.saveFile(e.path().c_str()).good()) << e.path();
        }
    };
    std::map<std::string, std::string> viewer, command_line;
    copies_under_the_site_key(
        h, tmp.path(), "--keep-uids", [](dispatch::Dialogs& d) { d.anon_regenerate_uids = false; }, viewer,
        command_line, file_under_the_mrn);
    ASSERT_EQ(viewer.size(), 47u);
    EXPECT_TRUE(viewer == command_line) << "the viewer's copy differs from the command line's";
    for (const auto& [name, bytes] : viewer) {
        auto ff = qrv::testing::load(tmp / "viewer" / name);
        ASSERT_TRUE(ff) << name;
        OFString uid;
        ASSERT_TRUE(ff->getDataset()->findAndGetOFString(DCM_StudyInstanceUID, uid).good()) << name;
        EXPECT_EQ(std::string(uid.c_str()).find("7731902"), std::string::npos) << name << ": " << uid;
    }
}

// Both runs of the anonymiser show a bar (they cannot be stopped part-way, so no Cancel): over a
// folder of four phases its fraction only rises and ends full.
TEST_F(DispatchTest, AnonymiserBarsRise) {
    const fs::path src = tmp / "fourd";
    qrv::testing::make_4d_ct(src, 4, false);
    ViewerApp& a = with_anonymiser(h);
    auto& d = a.features.dialogs;
    d.anon_folder.set_text(src.string());
    click(h, "anonymize/🔍 Scan");
    ASSERT_TRUE(a.model.jobs[dispatch::kScanJob]);
    const auto read = a.model.jobs[dispatch::kScanJob]->progress;
    const BarSeen scanned = watch_bar(h, *read, "anonymize/scan progress");
    ASSERT_TRUE(d.anon_scan) << a.model.status.value_or("");
    EXPECT_TRUE(std::is_sorted(scanned.fractions.begin(), scanned.fractions.end()));
    EXPECT_FLOAT_EQ(read->fraction(), 1.0f);

    h.frame();
    d.anon_output.set_text((tmp / "out").string());
    h.frame();
    click(h, "anonymize/🔏 Anonymize");
    ASSERT_TRUE(a.model.jobs[dispatch::kAnonymizeJob]);
    const auto wrote = a.model.jobs[dispatch::kAnonymizeJob]->progress;
    const BarSeen applied = watch_bar(h, *wrote, "anonymize/progress");
    EXPECT_TRUE(applied.drawn);
    EXPECT_TRUE(std::is_sorted(applied.fractions.begin(), applied.fractions.end()));
    EXPECT_FLOAT_EQ(wrote->fraction(), 1.0f);
    ASSERT_TRUE(d.anon_status);
    EXPECT_TRUE(d.anon_status->starts_with("✔ ")) << *d.anon_status;
}

TEST_F(DispatchTest, AnonymiserInPlaceClosedDuringTheRunAndFailure) {
    const fs::path src = phantom_copy(tmp / "inplace");
    ViewerApp& a = with_anonymiser(h);
    auto& d = a.features.dialogs;
    scan(h, src);
    ASSERT_TRUE(d.anon_scan);
    d.anon_in_place = true;
    h.frame();
    click(h, "anonymize/🔏 Anonymize");
    ASSERT_TRUE(a.model.jobs[dispatch::kAnonymizeJob]);
    // Closed while rewriting: the rest is reset, the rewrite goes on and reports.
    a.open.show_anonymize = false;
    d.anon_scan.reset();
    d.anon_output = dispatch::PathField{};
    d.anon_in_place = false;
    wait_jobs(h);
    EXPECT_EQ(d.anon_status, "✔ 47 file(s) anonymized in place");
    EXPECT_FALSE(a.model.status);
    a.open.show_anonymize = true;
    h.frame();
    h.frame();
    EXPECT_EQ(a.features.dialogs.drawn, std::vector<std::string>{"anonymize"});

    // A file that cannot be rewritten (read-only; for the superuser, a folder in its place): the
    // error chain goes to "Error" and no success is claimed.
    scan(h, src);
    ASSERT_TRUE(d.anon_scan);
    d.anon_in_place = true;
    d.anon_regenerate_uids = false;
    // The first run renamed the files in place after their new identity: the victim is one the
    // new scan lists.
    const fs::path victim = d.anon_scan->files.at(5);
    const bool root = ::geteuid() == 0;
    if (root) {
        fs::remove(victim);
        fs::create_directory(victim);
    } else {
        fs::permissions(src, fs::perms::owner_write, fs::perm_options::remove);
        fs::permissions(victim, fs::perms::owner_write, fs::perm_options::remove);
    }
    h.frame();
    click(h, "anonymize/🔏 Anonymize");
    wait_jobs(h);
    if (!root) fs::permissions(src, fs::perms::owner_write, fs::perm_options::add);
    ASSERT_TRUE(a.model.status);
    EXPECT_NE(a.model.status->find(victim.string()), std::string::npos) << *a.model.status;
    EXPECT_NE(a.model.status->find(": "), std::string::npos) << *a.model.status;
    EXPECT_FALSE(d.anon_status);
}

// The copies pass the DICOM checker and carry none of the original identifying values.
using DispatchAnonExt = ViewerTest;

// A defined term of the standard that this checker's table lacks (the phantom's treatment record).
const char* const kVerified =
    "Error - Unrecognized enumerated value <VERIFIED> for value 1 of attribute <Treatment Verification Status>";

TEST_F(DispatchAnonExt, CopiesAreValidAndDeidentified) {
    const fs::path src = phantom_copy(tmp / "src");
    const fs::path out = tmp / "out";
    ViewerApp& a = with_anonymiser(h);
    auto& d = a.features.dialogs;
    scan(h, src);
    ASSERT_TRUE(d.anon_scan);
    std::vector<std::pair<DcmTagKey, std::string>> originals;
    for (const auto& f : d.anon_scan->findings)
        for (const auto& v : f.examples)
            if (f.apply && text::trim(v).size() > 2 && f.replacement != v) originals.emplace_back(f.tag, v);
    ASSERT_FALSE(originals.empty());
    d.anon_output.set_text(out.string());
    h.frame();
    click(h, "anonymize/🔏 Anonymize");
    wait_jobs(h);
    ASSERT_EQ(d.anon_status, fmt::format("✔ 47 file(s) anonymized into {}", out.string()))
        << a.model.status.value_or("");
    // Copies are named from their new identity (modality, series and instance numbers), never
    // from the source names.
    const auto names = names_in(out);
    ASSERT_EQ(names.size(), phantom_names(true).size());
    static const std::regex identity_name("[A-Z]+_[0-9]+/[A-Z]+(_[0-9]+)?\\.dcm");
    for (const auto& name : names) EXPECT_TRUE(std::regex_match(name, identity_name)) << name;
    for (const auto& name : names) {
        fs::path f = out / name;
        if (name.starts_with("RTDOSE")) f = qrv::testing::pixelless_copy(f, tmp / "pixelless");
        std::vector<std::string> errors;
        for (const auto& line : qrv::testing::dciodvfy_lines(f, "Error"))
            if (!qrv::testing::pixelless_artifact(line) && line != kVerified) errors.push_back(line);
        EXPECT_TRUE(errors.empty()) << name << "\n" << fmt::format("{}", fmt::join(errors, "\n"));
    }
    for (const auto& [tag, value] : originals) {
        const auto r = qrv::testing::run_command(fmt::format("dcmdump -q +P {:04x},{:04x} {}/*/*.dcm", tag.getGroup(),
                                                             tag.getElement(), qrv::testing::quoted(out)));
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output.find(value), std::string::npos) << value << "\n" << r.output;
    }
}

TEST_F(DispatchTest, SaveImageTurn) {
    EXPECT_FLOAT_EQ(picture::scale_factor(300, 2.0f), 1.5625f);
    EXPECT_FLOAT_EQ(picture::scale_factor(96, 1.0f), 1.0f);
    EXPECT_FLOAT_EQ(picture::scale_factor(1200, 1.0f), 8.0f);
    EXPECT_FLOAT_EQ(picture::scale_factor(48, 4.0f), 0.125f);
    EXPECT_FLOAT_EQ(picture::scale_factor(100000, 0.0f), 8.0f);
    using dispatch::ImgWhat;
    EXPECT_EQ(dispatch::corrected(ImgWhat{true, 0}, {0}), (ImgWhat{false, 0}));
    EXPECT_EQ(dispatch::corrected(ImgWhat{false, 2}, {0, 1}), (ImgWhat{false, 0}));
    EXPECT_EQ(dispatch::corrected(ImgWhat{true, 0}, {0, 1, 3}), (ImgWhat{true, 0}));
    EXPECT_EQ(dispatch::default_image_name(ImgWhat{false, 0}, {0}, 0), "view_A.png");
    EXPECT_EQ(dispatch::default_image_name(ImgWhat{true, 0}, {0, 1, 3}, 0), "view_ABD.png");
    EXPECT_EQ(dispatch::default_image_name(ImgWhat{true, 0}, {0, 1, 3}, 1), "view_ABD.jpg");
    EXPECT_EQ(dispatch::pixel_rect({10.2f, 20.0f, 10.4f, 20.1f}, 1.0f), (std::array<std::uint64_t, 4>{10, 20, 1, 1}));
    EXPECT_EQ(dispatch::pixel_rect({-3.0f, 1.25f, 100.0f, 51.25f}, 2.0f),
              (std::array<std::uint64_t, 4>{0, 3, 206, 100}));
    dispatch::RowRects rects{};
    rects[0] = std::pair{Vec2{0, 10}, Vec2{100, 50}};
    rects[3] = std::pair{Vec2{20, 60}, Vec2{120, 90}};
    EXPECT_EQ(dispatch::region(ImgWhat{true, 0}, rects), (std::array<float, 4>{0, 10, 120, 90}));
    EXPECT_FALSE(dispatch::region(ImgWhat{false, 1}, rects));
    EXPECT_EQ(dispatch::round_saturate(std::nan("")), 0u);

    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    auto& d = a.features.dialogs;
    // A row that is not on screen (the central area has not been drawn yet in this frame's
    // sense): the message, the window stays and nothing is asked.
    d.save_image = dispatch::SaveImgDialog{};
    d.save_image->what = ImgWhat{true, 0};
    h.frame();
    EXPECT_EQ(d.save_image->what, (ImgWhat{false, 0}));  // only A is open
    a.frame.row_rects = {};
    d.save_image->what = ImgWhat{false, 0};
    h.frame();
    // Save: the dialog offers view_A.png; the stored rectangle is the row's in physical pixels.
    h.shell.path_answers.emplace_back(tmp / "pic.png");
    click(h, "save_image/💾 Save");
    ASSERT_TRUE(d.pending_snapshot);
    EXPECT_EQ(h.shell.dialog_titles.back(), "Save the image");
    EXPECT_EQ(d.pending_snapshot->path, tmp / "pic.png");
    const auto r = *a.frame.row_rects[0];
    EXPECT_EQ(d.pending_snapshot->x, dispatch::round_saturate(r.first.x));
    EXPECT_EQ(d.pending_snapshot->width, dispatch::round_saturate(r.second.x - r.first.x));
    EXPECT_EQ(d.pending_snapshot->dpi, 300u);
    EXPECT_FALSE(d.save_image);  // saving closes the window
}

TEST_F(DispatchTest, SaveImageRowNotOnScreen) {
    h.start();
    ViewerApp& a = h.app();
    a.features.dialogs.save_image = dispatch::SaveImgDialog{};
    h.frame();
    // No study: the home screen draws no rows.
    click(h, "save_image/💾 Save");  // disabled: no size
    EXPECT_FALSE(a.features.dialogs.pending_snapshot);
    EXPECT_TRUE(h.shell.dialog_titles.empty());
    EXPECT_TRUE(a.features.dialogs.save_image);
}

loader::LoadedStudy named_study() {
    loader::LoadedStudy st;
    st.series.emplace_back();
    st.series[0].description = "CT";
    rtstruct::StructureSet set;
    set.label = "Plan set";
    set.rois.emplace_back();
    set.rois[0].name = "GTV";
    st.structure_sets.push_back(std::move(set));
    return st;
}

TEST_F(DispatchTest, RenameWindow) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = named_study();
    a.tree_ui.rename_request = rename::Series{0, 0};
    h.frame();
    ASSERT_TRUE(a.tree_ui.rename);
    // A blank text keeps the window open.
    a.tree_ui.rename->text = "  ";
    h.frame();
    click(h, "rename/Rename");
    ASSERT_TRUE(a.tree_ui.rename);
    // Escape closes it, whatever has the keyboard, and keeps the name.
    a.tree_ui.rename->text = "New";
    h.shell.keys = {GLFW_KEY_ESCAPE};
    h.frame();
    EXPECT_FALSE(a.tree_ui.rename);
    EXPECT_EQ(a.model.slots[0].study->series[0].description, "CT");

    // Apply and cancel in one frame: the rename wins.
    a.tree_ui.rename_request = rename::Series{0, 0};
    h.frame();
    a.tree_ui.rename->text = " Planning CT ";
    h.frame();
    const auto rev = a.model.model_revision;
    const auto r = a.frame.item_rects.at("rename/Rename");
    rest_on(h, r);
    ImGui::GetIO().MouseDown[0] = true;
    h.frame();
    ImGui::GetIO().MouseDown[0] = false;
    h.shell.keys = {GLFW_KEY_ESCAPE};
    h.frame();
    EXPECT_FALSE(a.tree_ui.rename);
    EXPECT_EQ(a.model.slots[0].study->series[0].description, "Planning CT");
    EXPECT_EQ(a.model.model_revision, rev + 1);

    // An unchanged name still counts as a change.
    a.tree_ui.rename_request = rename::Series{0, 0};
    h.frame();
    click(h, "rename/Rename");
    EXPECT_FALSE(a.tree_ui.rename);
    EXPECT_EQ(a.model.model_revision, rev + 2);

    // A locked set: its label and its structures keep their names, the notice says why.
    a.model.slots[0].study->structure_sets[0].approved = true;
    for (rename::RenameTarget t :
         {rename::RenameTarget(rename::Set{0, 0, false}), rename::RenameTarget(rename::Item{0, 0, 0, false})}) {
        a.model.notice.reset();
        a.tree_ui.rename_request = t;
        h.frame();
        ASSERT_TRUE(a.tree_ui.rename);
        a.tree_ui.rename->text = "Changed";
        h.frame();
        click(h, "rename/Rename");
        EXPECT_FALSE(a.tree_ui.rename);
        EXPECT_EQ(a.model.notice, "'Plan set' is locked. Unlock it in the RT structures list to change it.");
    }
    EXPECT_EQ(a.model.slots[0].study->structure_sets[0].label, "Plan set");
    EXPECT_EQ(a.model.slots[0].study->structure_sets[0].rois[0].name, "GTV");
    EXPECT_EQ(a.model.model_revision, rev + 2);
}

TEST_F(DispatchTest, BrowserPass) {
    h.start();
    ViewerApp& a = h.app();
    h.shell.no_dialog_service = true;
    const fs::path start = tmp / "start";
    fs::create_directories(start / "inner");
    int ran = 0;
    a.features.picker.last_folder = start;
    a.choose("First", pick::Ask{pick::Ask::Folder{}}, [&](ViewerApp&, std::vector<fs::path>) { ++ran; });
    h.frame();
    ASSERT_TRUE(a.features.picker.browser);
    a.features.picker.browser->navigate(start / "inner");
    h.frame();
    click_on(h, a.features.picker.browser->rects.at("Cancel"));
    EXPECT_FALSE(a.features.picker.browser);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(a.features.picker.last_folder, start / "inner");

    // A continuation that opens a new browser: it is shown from the next frame on.
    a.choose("Second", pick::Ask{pick::Ask::Folder{}}, [&](ViewerApp& app, std::vector<fs::path>) {
        ++ran;
        app.choose("Third", pick::Ask{pick::Ask::Folder{}}, [&](ViewerApp&, std::vector<fs::path>) { ran += 10; });
    });
    h.frame();
    ASSERT_TRUE(a.features.picker.browser->action_enabled());
    click_on(h, a.features.picker.browser->rects.at(a.features.picker.browser->action_label()));
    EXPECT_EQ(ran, 1);
    ASSERT_TRUE(a.features.picker.browser);
    EXPECT_EQ(a.features.picker.browser->title, "Third");
    h.frame();
    EXPECT_NE(std::find(a.features.dialogs.drawn.begin(), a.features.dialogs.drawn.end(), "browser"),
              a.features.dialogs.drawn.end());
}

// A file choice answered later, in the in-app browser, runs on the dialogs' context that the host
// makes when the answer comes: the generator's folder lands although the window that asked for it
// closed meanwhile.
TEST_F(DispatchTest, AFolderChosenInTheBrowserLandsAfterItsWindowClosed) {
    h.start();
    ViewerApp& a = h.app();
    h.shell.no_dialog_service = true;
    const fs::path start = tmp / "gen_start";
    fs::create_directories(start / "out");
    a.features.picker.last_folder = start;
    a.open.show_generator = true;
    h.frame();
    h.frame();
    click(h, "generator/📂 Browse");
    ASSERT_TRUE(a.features.picker.browser);
    a.open.show_generator = false;
    a.features.picker.browser->navigate(start / "out");
    h.frame();
    ASSERT_TRUE(a.features.picker.browser->action_enabled());
    click_on(h, a.features.picker.browser->rects.at(a.features.picker.browser->action_label()));
    EXPECT_FALSE(a.features.picker.browser);
    EXPECT_EQ(a.prefs.gen_folder, text::lossy_utf8(start / "out"));
    EXPECT_EQ(a.features.dialogs.gen_folder_kept, start / "out");
    EXPECT_FALSE(a.open.show_generator);
}

}  // namespace
}  // namespace qrv::app::testing
