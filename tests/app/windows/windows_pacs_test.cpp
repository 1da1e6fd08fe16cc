// The local archive window: scanning, importing, sending a workspace, removing, loading, the
// folder setting, the clamped selections, and the private staging folder of a send.
#include <sys/stat.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/state/windows/state.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/windows/pacs_win.hpp"
#include "app/windows/windows.hpp"
#include "base/fsio.hpp"
#include "qrv-ui/windows.hpp"
#include "study/export_identity.hpp"

namespace qrv::app::testing {
namespace {

using pacs_win::Selection;
using qrv::ui::windows_click;
using qrv::ui::windows_frame;
using qrv::ui::windows_until;

class PacsWindowTest : public ViewerTest {
protected:
    ViewerApp& a() { return h.app(); }
    pacs_win::PacsWindow& w() { return *a().features.windows.pacs; }
    // Opens the window on `root` and waits for its scan.
    void open_on(const fs::path& root) {
        a().prefs.archive_dir_text = root.string();
        a().open_pacs_window();
        ASSERT_TRUE(a().features.windows.pacs);
        settle_jobs();
    }
    void settle_jobs() {
        ASSERT_TRUE(windows_until(h, [&] {
            return !a().model.jobs[pacs_win::kArchiveJob] && a().features.windows.pacs && w().patients;
        })) << a().model.status.value_or("");
    }
    // A value of a DICOM file, looked for at any depth.
    std::string str(const fs::path& file, const DcmTagKey& tag) {
        DcmFileFormat ff;
        EXPECT_TRUE(ff.loadFile(file.c_str()).good()) << file;
        OFString v;
        ff.getDataset()->findAndGetOFString(tag, v, 0, true);
        return v.c_str();
    }
    std::vector<fs::path> structure_sets(const fs::path& dir) {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".dcm" && str(e.path(), DCM_Modality) == "RTSTRUCT") out.push_back(e.path());
        return out;
    }
};

std::vector<fs::path> staging_folders(const fs::path& temp) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(temp))
        if (e.path().filename().string().starts_with("qrv_upload_")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(PacsWindowTest, ImportLoadSendRemove) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    const fs::path root = tmp / "archive";
    open_on(root);
    EXPECT_TRUE(w().patients->empty());
    EXPECT_EQ(w().status, "0 patient(s), 0 study(ies)");

    // Import: the store's summary, then a rescan.
    pacs_win::start_pacs_import(a(), phantom_dir());
    ASSERT_TRUE(windows_until(h, [&] { return w().status && w().status->starts_with("✔ imported: "); }))
        << a().model.status.value_or("");
    settle_jobs();
    EXPECT_EQ(w().status, "1 patient(s), 1 study(ies)");
    ASSERT_EQ(w().patients->size(), 1u);
    const auto patient = w().patients->front();
    ASSERT_EQ(patient.studies.size(), 1u);
    const fs::path study_dir = patient.studies[0].dir;

    // Select the study by clicking it (after expanding its patient) and load it into B.
    windows_frame(h);
    ASSERT_TRUE(windows_click(h, "pacs_toggle0"));
    EXPECT_EQ(w().expanded, std::optional<std::size_t>(0));
    windows_frame(h);
    ASSERT_TRUE(windows_click(h, "pacs_study0_0"));
    EXPECT_EQ(w().selection, Selection::of_study(0, 0));
    windows_frame(h);
    ASSERT_TRUE(windows_click(h, "📩 Load into workspace B")) << "B is the first closed workspace";
    EXPECT_TRUE(a().model.jobs[kLoadJob] || a().loading.pending_load);
    ASSERT_TRUE(h.settle());
    ASSERT_TRUE(a().model.slots[1].study);

    // Send workspace A: one structure set, filed under the study with its Study and Frame of
    // Reference UIDs, under a new SOP Instance UID.
    const std::size_t before = structure_sets(study_dir).size();
    windows_frame(h);
    ASSERT_TRUE(windows_click(h, "📤 Send workspace A"));
    ASSERT_TRUE(windows_until(h, [&] { return w().status && w().status->starts_with("✔ 1 object(s) sent - "); }))
        << a().model.status.value_or("");
    settle_jobs();
    const auto after = structure_sets(study_dir);
    ASSERT_EQ(after.size(), before + 1);
    const auto& st = *a().model.slots[0].study;
    std::size_t fresh = 0;
    for (const auto& f : after) {
        if (str(f, DCM_SOPInstanceUID) == st.structure_sets[0].sop_instance_uid) continue;
        ++fresh;
        EXPECT_EQ(str(f, DCM_StudyInstanceUID), st.series[0].study_instance_uid);
        EXPECT_EQ(str(f, DCM_FrameOfReferenceUID), st.volume->frame_of_reference_uid);
        EXPECT_EQ(qrv::testing::dciodvfy_lines(f, "Error"), std::vector<std::string>{}) << f;
    }
    EXPECT_EQ(fresh, 1u);

    // Refusals go to the status line and start nothing.
    pacs_win::start_pacs_upload(a(), 2);
    EXPECT_EQ(a().model.status, "workspace C is not loaded");
    for (auto& set : a().model.slots[1].study->structure_sets) set.rois.clear();
    a().model.slots[1].study->seg_series.clear();
    pacs_win::start_pacs_upload(a(), 1);
    EXPECT_EQ(a().model.status, "workspace B has no structure sets or segmentations to send");
    EXPECT_FALSE(a().model.jobs[pacs_win::kArchiveJob]);

    // Removing a folder outside the root fails; removing the study works and rescans.
    pacs_win::start_pacs_remove(a(), tmp / "elsewhere");
    ASSERT_TRUE(windows_until(h, [&] { return !a().model.jobs[pacs_win::kArchiveJob]; }));
    ASSERT_TRUE(a().model.status);
    EXPECT_TRUE(a().model.status->starts_with("Archive: ")) << *a().model.status;
    EXPECT_NE(a().model.status->find("is not inside the archive"), std::string::npos) << *a().model.status;
    pacs_win::start_pacs_remove(a(), study_dir);
    ASSERT_TRUE(windows_until(h, [&] { return w().status == std::optional<std::string>("✔ removed"); }));
    settle_jobs();
    EXPECT_FALSE(fs::exists(study_dir));
    EXPECT_TRUE(w().patients->empty());
    EXPECT_EQ(w().selection, Selection{});  // the study selection no longer fits
    EXPECT_FALSE(w().expanded);
}

TEST_F(PacsWindowTest, SelectionsAreClampedToANewList) {
    h.start();
    open_on(tmp / "none");
    auto patient = [](std::size_t studies) {
        archive::PatientEntry p;
        p.studies.resize(studies);
        return p;
    };
    const struct {
        Selection before;
        std::optional<std::size_t> expanded;
        std::vector<archive::PatientEntry> list;
        Selection after;
        std::optional<std::size_t> expanded_after;
    } cases[] = {
        {Selection::of_patient(1), 1, {patient(1), patient(1)}, Selection::of_patient(1), 1},
        {Selection::of_patient(2), 2, {patient(1), patient(1)}, Selection{}, std::nullopt},
        {Selection::of_study(0, 1), 0, {patient(1)}, Selection{}, 0},
        {Selection::of_study(0, 1), std::nullopt, {patient(2)}, Selection::of_study(0, 1), std::nullopt},
    };
    for (const auto& c : cases) {
        w().selection = c.before;
        w().expanded = c.expanded;
        pacs_win::apply_outcome(a(), pacs_win::PacsOutcome{pacs_win::Scanned{c.list}});
        EXPECT_EQ(w().selection, c.after);
        EXPECT_EQ(w().expanded, c.expanded_after);
    }
    // A success after the window closed leaves no trace; a failure still reaches the status.
    a().features.windows.pacs.reset();
    pacs_win::apply_outcome(a(), pacs_win::PacsOutcome{pacs_win::Removed{}});
    EXPECT_FALSE(a().model.jobs[pacs_win::kArchiveJob]);
    EXPECT_FALSE(a().model.status);
    pacs_win::apply_outcome(a(), std::unexpected(Error("boom", ErrorKind::Io).context("remove x")));
    EXPECT_EQ(a().model.status, "Archive: remove x: boom");
}

TEST_F(PacsWindowTest, FolderSettingSavedOnCommitOrClose) {
    h.start();
    a().prefs.archive_dir_text = "  ";
    a().open_pacs_window();
    settle_jobs();
    EXPECT_EQ(w().folder, (settings::data_dir() / "archive").string());

    // Typed, then the field loses the keyboard focus: saved, and the list read again.
    const fs::path typed = tmp / "typed";
    auto commit = [&](const std::string& text) {
        fs::remove(settings_file());
        w().folder = text;
        windows_frame(h);
        ASSERT_TRUE(windows_click(h, "archive_folder"));
        h.shell.folder_answers.emplace_back(std::nullopt);  // a cancelled Browse takes the focus
        ASSERT_TRUE(windows_click(h, "📂 Browse"));
    };
    commit(typed.string());
    EXPECT_EQ(a().prefs.archive_dir_text, typed.string());
    EXPECT_NE(settings_text().find(fmt::format("archive_dir = {}", typed.string())), std::string::npos)
        << settings_text();
    settle_jobs();
    // The same folder again: nothing saved.
    commit(typed.string());
    EXPECT_FALSE(fs::exists(settings_file()));

    // A typed folder and "Close": saved even though the field kept the focus.
    pacs_win::start_pacs_import(a(), phantom_dir());
    ASSERT_TRUE(windows_until(h, [&] { return w().status && w().status->starts_with("✔ imported"); }));
    settle_jobs();
    const fs::path other = tmp / "other";
    w().folder = other.string();
    windows_frame(h);
    ASSERT_TRUE(windows_click(h, "Close"));
    EXPECT_FALSE(a().features.windows.pacs);
    EXPECT_FALSE(a().open.show_pacs);
    EXPECT_EQ(a().prefs.archive_dir_text, other.string());
    EXPECT_NE(settings_text().find(fmt::format("archive_dir = {}", other.string())), std::string::npos);
}

TEST_F(PacsWindowTest, StagingFolderIsPrivateAndOnlyItsOwnFilesGo) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    const auto& st = *a().model.slots[0].study;
    const auto params = dicom_export::for_study(st);
    const fs::path temp = tmp / "temp";
    fs::create_directories(temp);
    // A planted name with a link to someone's folder.
    const fs::path victim = tmp / "victim";
    fs::create_directories(victim);
    ASSERT_TRUE(fsio::write_atomic(victim / "keep.txt", "mine"));
    fs::create_directory_symlink(victim, temp / "qrv_upload_1700000000000");

    // An import failure (the archive root is a file): the staging folder stays, private.
    const fs::path not_a_folder = tmp / "file";
    ASSERT_TRUE(fsio::write_atomic(not_a_folder, "x"));
    progress::Progress p;
    ASSERT_FALSE(pacs_win::send_study(st, params, archive::Archive{not_a_folder / "root"}, temp, p));
    ASSERT_FALSE(pacs_win::send_study(st, params, archive::Archive{not_a_folder / "root"}, temp, p));
    auto left = staging_folders(temp);
    left.erase(std::remove(left.begin(), left.end(), temp / "qrv_upload_1700000000000"), left.end());
    ASSERT_EQ(left.size(), 2u) << "one fresh folder per send";
    for (const auto& d : left) {
        struct stat sb{};
        ASSERT_EQ(::lstat(d.c_str(), &sb), 0);
        EXPECT_TRUE(S_ISDIR(sb.st_mode));
        EXPECT_EQ(sb.st_mode & 07777, 0700u) << d;
        EXPECT_FALSE(fs::is_empty(d));
        fs::remove_all(d);
    }

    // A success: the staging folder is gone, the planted link and its target untouched.
    auto sent = pacs_win::send_study(st, params, archive::Archive{tmp / "archive"}, temp, p);
    ASSERT_TRUE(sent) << fmt::format("{:#}", sent.error());
    EXPECT_EQ(sent->objects, 1u);
    EXPECT_EQ(staging_folders(temp), std::vector<fs::path>{temp / "qrv_upload_1700000000000"});
    EXPECT_TRUE(fs::is_symlink(temp / "qrv_upload_1700000000000"));
    EXPECT_EQ(fsio::read_all(victim / "keep.txt").value_or(""), "mine");
}

}  // namespace
}  // namespace qrv::app::testing
