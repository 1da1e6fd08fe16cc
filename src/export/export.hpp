// The study export: the editable plan of what is written (workspaces, patients, studies, image
// series and RT objects with their identity fields), its UID modes, and the run that writes it as
// DICOM files under one folder. `export` is a C++ keyword, so the namespace is `export_`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/dirwalk.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"
#include "dicom/dicom_export.hpp"
#include "rt/rt_writers.hpp"
#include "study/loader.hpp"

namespace qrv::export_ {

using dicom_export::ExportParams;
using dicom_export::TagPatch;

// ---- the plan ------------------------------------------------------------------------------------

struct Field {
    std::string value;                     // what will be written
    std::string loaded;                    // as loaded; undo returns to it
    std::optional<std::string> generated;  // a new UID (UID fields only)

    static Field text(const std::string& t) { return {t, t, std::nullopt}; }
    // `loaded` = the text, `generated` = a new UID, `value` = the text or, when empty, the new UID.
    static Field uid(std::string t);
    bool untouched() const { return value == loaded || (generated && value == *generated); }
};

enum class UidMode { Keep = 0, New = 1 };
enum class Layout { PatientStudySeries = 0, OnePerStudy = 1, Flat = 2 };
enum class StructFormat { Rtstruct = 0, Seg = 1 };
enum class ObjKind { Rtstruct = 0, Seg = 1, Rtdose = 2, Rtplan = 3 };

struct SeriesNode {
    std::string modality;
    std::string source_uid;
    Field uid, for_uid, description, number;
    std::optional<std::pair<std::size_t, std::string>> group;
    std::size_t slot = 0;
    std::size_t index = 0;
    std::size_t files = 0;
    bool selected = true;
};

struct ObjNode {
    std::string name;
    std::string detail;
    std::string source_uid;
    Field sop_uid, series_uid, label, number;
    std::string ref_series;
    std::size_t slot = 0;
    std::size_t index = 0;
    bool selected = true;
    StructFormat format = StructFormat::Rtstruct;
    ObjKind kind = ObjKind::Rtstruct;
};

struct GroupNode {
    std::string name;
    std::vector<std::size_t> members;
    std::size_t phases = 0;
};

struct StudyNode {
    std::string key;
    Field uid, description, study_id, date;
    std::vector<SeriesNode> series;
    std::vector<ObjNode> objects;
    std::vector<GroupNode> groups;
    std::size_t slot = 0;
};

struct PatientNode {
    std::string key;
    Field name, id;
    std::vector<StudyNode> studies;
    std::size_t slot = 0;
};

struct WorkspaceNode {
    std::vector<PatientNode> patients;
    std::string label;
    std::size_t slot = 0;
};

using Slots = std::array<const loader::LoadedStudy*, 4>;

struct ExportPlan {
    std::vector<WorkspaceNode> workspaces;
    ExportParams params;
    UidMode uid_mode = UidMode::Keep;
    bool rewrite_images = false;
    Layout layout = Layout::PatientStudySeries;

    static ExportPlan build(const Slots& slots, ExportParams params);
    bool is_empty() const;
    void set_uid_mode(UidMode mode);
    void sync_format_uids();
};

StudyNode build_study(std::size_t slot, const loader::LoadedStudy& study, const std::string& key);

// The six identity patches of a patient and a study (values trimmed; empty removes).
std::vector<TagPatch> identity_patches(const PatientNode& patient, const StudyNode& study);

// ---- records and names ------------------------------------------------------------------------------

struct Written {
    std::string series_uid;
    std::string study_uid;
    std::string for_uid;
    std::string sop_class_uid;
    std::vector<std::pair<std::string, double>> images;
    std::array<double, 3> normal{0.0, 0.0, 0.0};
    double spacing = 1.0;

    dicom_export::ImageRef image_ref() const;
};

// A text as one path component: alphanumerics and "+-._" kept, the rest "_", "_" trimmed at the
// ends, at most 64 characters; the fallback when nothing is left or what is left is "." or "..".
std::string safe(std::string_view text, std::string_view fallback);

// Sorts the images by position and sets the spacing from their gaps.
void finish(Written& w);

// The voxels of one series of the study, or nothing; its files read through `open` when given.
std::optional<volume::Volume> series_volume(const loader::LoadedStudy& study, std::size_t wanted,
                                            const loader::OpenFile* open = nullptr);
// The same without a copy: the study's loaded volume itself when it is that series', else the
// series loaded into `own`; null when there is none, with `why` set when its files could not be
// loaded (the memory ran out, they became unreadable).
const volume::Volume* series_voxels(const loader::LoadedStudy& study, std::size_t wanted,
                                    std::optional<volume::Volume>& own, const loader::OpenFile* open = nullptr,
                                    std::string* why = nullptr);

// ---- copies ---------------------------------------------------------------------------------------

struct CopiedFile {
    std::string sop_instance_uid;
    std::string source_sop_instance_uid;  // as the source had it
    std::string sop_class_uid;
    double position = 0.0;
    std::array<double, 3> normal{0.0, 0.0, 0.0};
};

// The unit normal of an image header's slice (row × column of its orientation, or +z without
// one) and the position of its ImagePositionPatient along that normal (0 without one).
std::pair<std::array<double, 3>, double> slice_geometry(DcmItem& ds);

// Copies one file with the tag edits applied, in its own transfer syntax and with its pixel data
// untouched, through a temporary sibling and a rename. Errors: "read {} for export",
// "rebuild the file meta of {}", "write {}".
Result<CopiedFile> copy_patched(const std::filesystem::path& source, const std::filesystem::path& dest,
                                std::span<const TagPatch> patches);
// The same, with every UID value at any depth that `uids` names (a reference to an object or a
// frame of reference the export renames) replaced by its new UID before the edits are applied,
// and each tag of `present` that the edits left absent put back empty with its VR. With `open`,
// the source is read through it (see loader::Reach); a file it refuses fails as unreadable.
Result<CopiedFile> copy_patched(const std::filesystem::path& source, const std::filesystem::path& dest,
                                std::span<const TagPatch> patches,
                                const std::unordered_map<std::string, std::string>& uids,
                                std::span<const TagPatch> present, const loader::OpenFile* open = nullptr);

// ---- staged writes ------------------------------------------------------------------------------------

// A run writes into a staging folder until it is complete, then the folder takes its final name
// (or, when the final folder already exists, its files move in). The staging folder is a hidden
// sibling of the final one (inside it when it exists) that the folder walk passes over, and holds
// a marker its run keeps locked: a run killed before the end leaves a marked folder nobody holds,
// which the next run removes.
// The file inside a staging folder that says the folder is an export of this program under way.
// Its run holds a lock on it until the folder is complete; a marker nobody holds was left by a run
// that ended before then. It goes when the folder takes its final name.
inline constexpr std::string_view kStagingMarker = ".quorvia-export-in-progress";

class Staging {
public:
    // Removes what earlier runs left beside (or in) `final_dir`, then makes the staging folder.
    static Result<Staging> begin(const std::filesystem::path& final_dir);
    Staging(Staging&& o) noexcept;
    Staging& operator=(Staging&&) = delete;
    ~Staging();

    const std::filesystem::path& dir() const { return dir_; }
    // The unfinished folders of earlier runs that `begin` removed.
    const std::vector<std::filesystem::path>& removed() const { return removed_; }
    // Gives what was written its final place. Errors: "rename {} to {}", "move {} to {}".
    Status commit();

private:
    Staging() = default;
    std::filesystem::path final_, dir_;
    // The folder the staging folder lies in and the staging folder itself, held open from the
    // start: the staging folder is made, marked, renamed and merged beneath them, whatever their
    // paths lead to meanwhile, and no link is followed on the way.
    dirwalk::Fd parent_, stage_;
    std::string stage_name_, final_name_;  // their names in parent_ (final_name_ empty: the final
                                           // folder existed, and holds the staging folder)
    std::vector<std::filesystem::path> removed_;
    int lock_ = -1;
};

// Removes every staging folder directly in `folder` whose marker no run holds (one left by a run
// killed before its end), and returns them. Folders without the marker are never touched.
std::vector<std::filesystem::path> remove_stale_staging(const std::filesystem::path& folder);

// A private folder for copies that still identify the patient: "{stem}-XXXXXX" in the system's
// temporary folder (mode 0700), holding the marker a staging folder holds, which this process
// keeps locked while the folder lives. It goes, with what it holds, when it is destroyed; one a
// killed process left, which nobody holds, is removed by the next make() of its stem or by
// remove_abandoned_temps.
class PrivateTemp {
public:
    // Removes the abandoned folders of the stem first.
    static Result<PrivateTemp> make(std::string_view stem);
    PrivateTemp(PrivateTemp&& o) noexcept;
    PrivateTemp& operator=(PrivateTemp&&) = delete;
    PrivateTemp(const PrivateTemp&) = delete;
    PrivateTemp& operator=(const PrivateTemp&) = delete;
    ~PrivateTemp();

    // Where the copies go: a folder inside it, beside the marker.
    const std::filesystem::path& path() const { return dir_; }
    // How many abandoned folders make() removed.
    std::size_t removed() const { return removed_; }

private:
    PrivateTemp() = default;
    std::filesystem::path top_, dir_;
    int lock_ = -1;
    std::size_t removed_ = 0;
};

// Removes every folder "{stem}-XXXXXX" of this user in the system's temporary folder whose marker
// no process holds, and gives how many. A folder without the marker, or another user's, is never
// touched; nor is one a live process holds.
std::size_t remove_abandoned_temps(std::string_view stem);

// ---- the run ----------------------------------------------------------------------------------------

struct ExportSummary {
    std::filesystem::path dir;
    std::vector<std::string> notes;
    std::size_t files = 0;  // files on disk that this run wrote (every path distinct)
    // Whether a cancel stopped the run before the end; `left_out` names each series or object it
    // did not write, or wrote only in part ("series “CT” (only its first 12 file(s) were written)").
    bool cancelled = false;
    std::vector<std::string> left_out{};
    // Each series or object that could not be made (the memory ran out, its source files could
    // not be loaded again), named in the notes with why: the run went on with the next, and
    // every file it wrote is complete.
    std::vector<std::string> not_written{};

    std::string message() const;
};

// The paths one run has written: a name already taken in this run gets "_2", "_3", … before its
// extension, so no file of the run overwrites another.
class PathClaims {
public:
    std::filesystem::path claim(const std::filesystem::path& wanted);

private:
    std::set<std::filesystem::path> taken_;
};

// The progress's cancel is honoured between files: the run then writes nothing more and returns
// what it wrote, every file of it complete, with `cancelled` set. With `open`, every source file
// (a copied slice, a header, a series rebuilt, a plan) is read through it; a source it refuses is
// left out with a note, as one that became unreadable since the load.
Result<ExportSummary> run(const ExportPlan& plan, const Slots& slots, const std::filesystem::path& dir,
                          progress::Progress& progress, const loader::OpenFile& open = {});

// A reference to the study's series `series_uid` that names each of its images, read from the
// headers of its files, so that contours and frames link to them. Only the series and study UIDs
// when the study holds no readable file of that series.
dicom_export::ImageRef series_image_ref(const loader::LoadedStudy& st, const std::string& series_uid,
                                        const std::string& study_uid);

// The structure sets and non-empty segmentation series of a study, as RS_derived_{i}.dcm and
// SEG_derived_{j}.dcm in `dir`; returns the number of files written.
Result<std::size_t> export_derived(const loader::LoadedStudy& study, const std::filesystem::path& dir,
                                   const ExportParams& params, progress::Progress& progress);

}  // namespace qrv::export_
