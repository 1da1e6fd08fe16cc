// Reading element values, the records of image series and their patient fields, the PET SUV
// factor, the reconstruction of one image series as a 16-bit voxel volume, and the loading of a
// whole folder or file list into one study.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include "base/dirwalk.hpp"
#include "base/error.hpp"
#include "base/par.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "dicom/elements.hpp"
#include "dicom/pixels.hpp"
#include "geometry/volume.hpp"
#include "masks/dicomseg.hpp"
#include "rt/extras.hpp"
#include "rt/rtdose.hpp"
#include "rt/rtplan.hpp"
#include "rt/rtstruct.hpp"
#include "study/fourd.hpp"
#include "study/series.hpp"

class DcmItem;
class DcmDataset;

namespace qrv::loader {

// ---- element getters, series records and pixel data ------------------------------------------
// They live in the DICOM layer (dicom/elements.hpp, dicom/pixels.hpp) and in study/series.hpp;
// the loader's names for them stay.

using elements::f64_of;
using elements::f64s_of;
using elements::i32_of;
using elements::items_of;
using elements::str_of;
using pixels::check_samples;
using pixels::decode;
using pixels::Decoded;
using pixels::floats_of;

// ---- series reconstruction ------------------------------------------------------------------

// A reconstructed series: the volume, its default display window and the warnings, in order.
struct SeriesVolume {
    volume::Volume volume;
    std::pair<float, float> window{40.0f, 400.0f};  // (centre, width) in voxel units
    std::vector<std::string> warnings;
    // The planes of the volume that no slice fills (in plane order), as the missing-slices warning
    // gives them: they hold the series' minimum value.
    std::vector<std::size_t> empty_planes;
};

// Decodes every file of the series as one slice (in parallel), drops unusable slices with a
// warning, orders the slices along their normal, drops duplicates and stacks the voxels with
// the median slice spacing; when slices are missing, each slice goes to its own plane of the
// median-spaced grid and the empty planes hold the minimum. Values that are not whole numbers
// within 16 bits set the volume's value scale. The window is in voxel units (× value_scale for
// the modality's unit). Fails only when no slice could be decoded, memory ran out or `progress`
// was cancelled (seen between files; the error is of the cancelled kind). Reports a stage text
// only: its callers share out the fraction themselves.
Result<SeriesVolume> load_series_volume(const SeriesInfo& series, progress::Progress& progress);

// How far the slices of a stack lie within their planes from a straight stack along their
// normal, from their Image Positions in stack order, the first slice's row and column
// directions and Pixel Spacing (columns, rows). The volume's lattice is the first slice's,
// stacked along the normal: each slice lies `shift` pixels (columns, rows) from where that
// lattice puts it. `resample` tells whether that matters: a shear that moves the stack by a
// quarter of a pixel or more over the series (a line fitted to the shifts, so that scatter in
// the written positions is not taken for a tilt), or any slice half a pixel or more away.
// Below that, the slices are kept as stored and the largest departure is named.
struct StackShift {
    std::vector<std::array<double, 2>> shift;  // per slice, in pixels (columns, rows)
    double largest_pixels = 0.0;               // the largest shift of a slice, in pixels
    double largest_mm = 0.0;                   // the same in millimetres
    double shear_pixels = 0.0;                 // the fitted shear over the series, in pixels
    bool resample = false;
};
std::optional<StackShift> stack_shift(std::span<const geometry::Vec3> positions, const geometry::Vec3& row_dir,
                                      const geometry::Vec3& col_dir, double spacing_x, double spacing_y);

// ---- loading a study -----------------------------------------------------------------------

// An entry of a selection that a load left out before reading its header, and why.
enum class SkipKind {
    Folder,    // a folder that could not be listed: its files were not seen
    NotDicom,  // read, and not DICOM
    Damaged,   // begins as a DICOM file does, and its header could not be read
    TooShort,  // empty, or too short to hold a single DICOM element
    Unopened,  // could not be opened (permission, vanished, refused by the opener)
    Special,   // a FIFO, socket or device (or a link to one): never opened
    Link,      // a link that leads nowhere or round a loop of links
    Repeat,    // a folder met again (through a link): its files were read through another path
};
struct Skipped {
    std::filesystem::path path;
    SkipKind kind = SkipKind::NotDicom;
    // What it is or why it was left out, in lower case: "not readable as DICOM", the reader's
    // account of a damaged file ("the file is truncated at byte 3000 (19458 expected): …"), "empty",
    // "3 bytes", "permission denied", "a FIFO (named pipe)", "a link to a socket", "a link that
    // leads nowhere", "a link to a folder read already, as a/b", "a folder that could not be
    // read (permission denied)".
    std::string reason;
    // How the load's warnings name it (see shown_name); empty where no load named it, and then
    // named by its path relative to the folder the warnings are given.
    std::string shown{};
};

// An object file the load classified (a structure set, a dose, …) whose reader then failed.
struct FailedObject {
    std::filesystem::path path{};
    std::string kind{};   // as the warnings name the kind: "RTSTRUCT", "SEG", "RTDOSE", "planar image", …
    std::string shown{};  // how the warnings name the file (see shown_name)
    std::string reason{}; // the reader's error, its whole chain
};

// The kind's name in machine-readable listings: "folder", "not_dicom", "damaged", "too_short",
// "unopened", "special", "link", "repeat".
std::string_view skip_kind_name(SkipKind kind);

// One loaded folder or file selection.
struct LoadedStudy {
    PatientMeta meta;
    // The Specific Character Set of the header `meta` was read from ("" when it declares none):
    // its texts are the bytes as read, in that set.
    std::string meta_character_set;
    std::vector<SeriesInfo> series;  // largest first; series 0 is the one reconstructed
    std::shared_ptr<const volume::Volume> volume = std::make_shared<const volume::Volume>();
    std::vector<rtstruct::StructureSet> structure_sets;
    std::vector<dicomseg::SegSeries> seg_series;
    std::vector<rtdose::DoseGrid> doses;
    std::vector<rtplan::PlanInfo> plans;
    std::vector<extras::PlanarImage> planar_images;
    std::vector<extras::SpatialReg> registrations;
    std::vector<extras::TreatRecord> records;
    std::vector<fourd::FourDGroup> fourd_groups;
    std::vector<std::string> warnings;
    // Every entry of the selection left out before its header was read, each with why, in path
    // order (the warnings name the first few of each kind beside their count).
    std::vector<Skipped> skipped;
    // Every object file whose reader failed, in the order of the warnings that name them.
    std::vector<FailedObject> failed_objects{};
    std::size_t active_series = 0;
    std::pair<float, float> window{40.0f, 400.0f};  // (centre, width)
};

// How a load reaches its files. Without it each file is opened by its path. With it, every read
// of a file (its header, its slice, its object) goes through the descriptor it returns for the
// file's path, held while the read runs: what is read is the very file it let through, whatever
// the path leads to by then (a file swapped for a link after a check reaches nothing else). A
// file it refuses is not read and counts among those that could not be opened, with its reason.
// It is called from several threads at once.
using OpenFile = std::function<Result<dirwalk::Fd>(const std::filesystem::path&)>;

// load_series_volume with each file read through `open` (see OpenFile); a file it refuses is
// dropped as one that could not be read.
Result<SeriesVolume> load_series_volume(const SeriesInfo& series, progress::Progress& progress, const OpenFile& open);

// The entries of a walk below `root` that are not read as files (see dirwalk::not_read), in walk
// order.
std::vector<Skipped> walk_skips(const std::vector<dirwalk::Entry>& entries, const std::filesystem::path& root);
// Why the file at `path`, which was not taken as DICOM, was not: what it is when it is no regular
// file, why it could not be opened, that it is empty or too short, how it is damaged when it
// begins as a DICOM file does, or that it is not DICOM. Reads no file that is not regular.
Skipped unread_file(const std::filesystem::path& path);
// When the header of the file at `path` declares native (uncompressed) pixel data that the file
// is too short to hold, why: "its pixel data needs {n} bytes, and the file ends {m} bytes after
// its header" (the header taken to end at its last element before Pixel Data, so the sentence is
// never said of a whole file). Nothing for a whole file, compressed pixel data, a file without
// pixel data or one the fast reader does not take. Reads the header only: a folder scan that stops
// before Pixel Data asks it of each image file to name a slice that a later read of its pixels
// would refuse.
std::optional<std::string> pixels_cut_short(const std::filesystem::path& path);

// The warnings that name skipped entries: one for each kind (for Unopened, each reason; for
// Folder, each folder), with the count beside the first few names (each as its `shown` name, or
// relative to `base` where it has none, see shown_name) and "and N more".
std::vector<std::string> skip_warnings(const std::vector<Skipped>& skipped, const std::filesystem::path& base);

// What a load keeps of what it reads; by default everything.
struct LoadOptions {
    // With false, the reconstructed series' voxels (and the real values stored beside them) are
    // let go as soon as its volume is built, before any object is read: for a one-shot request
    // that reads only the image's lattice (the command line's dose-volume histograms), so that
    // the voxels and the objects are never held together. The study is the one a full load gives
    // (series, lattice and frame, value range, empty planes, window, warnings, objects) but for a
    // volume without voxels: nothing that reads voxels may be given it.
    bool image_voxels = true;
};

// Every regular file below `dir` (links followed, loops skipped), loaded with load_files;
// warnings name files by their path relative to `dir`. Fails with "{dir} does not exist" or
// "{dir} is a file, not a folder"; a sub-folder that cannot be read is a warning.
Result<LoadedStudy> load_directory(const std::filesystem::path& dir, progress::Progress& progress);
// The same with a say over the walk: `prune` may drop entries before any file is read, and
// returns the warning sentences that say what it dropped (they come first among the warnings);
// `options` tells what the study keeps.
using PruneWalk = std::function<std::vector<std::string>(std::vector<dirwalk::Entry>&)>;
Result<LoadedStudy> load_directory(const std::filesystem::path& dir, progress::Progress& progress,
                                   const PruneWalk& prune, const OpenFile& open = {}, const LoadOptions& options = {});

// Reads every header once, classifies the files into image series and object kinds, builds the
// volume of the largest series, reads the objects and detects 4D groups. `label` names the
// selection in the "No DICOM files found in {}" error. Reports stage texts and a fraction of the
// caller's current range that only rises: the headers read of the files given (to 0.4), the
// volume's slices decoded (to 0.9), the objects read (to 1). A cancel of `progress` is seen
// between files and between these stages: no further file is read, and the load fails with
// "cancelled" (is_cancelled holds for it).
Result<LoadedStudy> load_files(const std::vector<std::filesystem::path>& files, std::string_view label,
                               progress::Progress& progress, const OpenFile& open = {});

// How a warning names a file: its path relative to `base` when it lies below it, else its file
// name.
std::string shown_name(const std::filesystem::path& path, const std::filesystem::path& base);

namespace detail {

// The share of a group of files read (see parse_group): each file's reader reports its own
// fraction through a FileShare; their sum over the files, as a share of the group, reaches
// `moved` whenever it rises.
class GroupShare {
public:
    GroupShare(const progress::Progress& progress, std::size_t files, const std::function<void(float)>& moved)
        : progress_(progress), files_(files), moved_(moved) {}
    const progress::Progress& progress() const { return progress_; }
    // One file's fraction rose by `by`.
    void add(double by) {
        if (!moved_ || files_ == 0) return;
        std::lock_guard lock(mutex_);
        sum_ += by;
        moved_(static_cast<float>(std::clamp(sum_ / static_cast<double>(files_), 0.0, 1.0)));
    }

private:
    const progress::Progress& progress_;
    std::size_t files_;
    const std::function<void(float)>& moved_;
    std::mutex mutex_;
    double sum_ = 0.0;
};

// What one file's reader reports through.
class FileShare final : public progress::ProgressSink {
public:
    explicit FileShare(GroupShare& group) : group_(group) {}
    void report(std::string_view message, float fraction) override {
        (void)message;  // the group keeps its own text
        const double f = std::clamp(static_cast<double>(fraction), 0.0, 1.0);
        if (!(f > last_)) return;
        group_.add(f - last_);
        last_ = f;
    }
    bool cancelled() const override { return group_.progress().cancelled(); }

private:
    GroupShare& group_;
    double last_ = 0.0;
};

}  // namespace detail

// Reads every path of one object kind in parallel; a failure becomes the warning
// "{kind} {file} load failed: {error chain}", the file named by shown_name(path, base), and an
// allocation failure "{kind} {file} load failed: not enough memory to read {path}"; once
// `progress` is cancelled, no further file is read ("… load failed: cancelled"). Results and
// warnings keep path order; `kept`, when given, receives the path of each result, and `failed`
// a record of each failure. A reader that also takes a progress::ProgressSink is given one for
// its file: its cancel is that of `progress`, and its fractions, summed over the group's files,
// reach `moved` as the group's rising share (0..1) of its work.
template <class T, class Reader>
std::vector<T> parse_group(const std::vector<std::filesystem::path>& paths, std::string_view kind,
                           std::string_view progress_text, Reader&& reader, std::vector<std::string>& warnings,
                           progress::Progress& progress, const std::filesystem::path& base = {},
                           std::vector<std::filesystem::path>* kept = nullptr,
                           std::vector<FailedObject>* failed = nullptr, const std::function<void(float)>& moved = {}) {
    std::vector<T> out;
    if (paths.empty()) return out;
    progress.set(progress_text);
    detail::GroupShare share(progress, paths.size(), moved);
    auto outcomes = par::map(paths, [&](const std::filesystem::path& p) -> Result<T> {
        if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");  // the rest are not read
        try {
            if constexpr (std::is_invocable_v<Reader&, const std::filesystem::path&, progress::ProgressSink&>) {
                detail::FileShare file(share);
                return reader(p, file);
            } else {
                return reader(p);
            }
        } catch (const std::bad_alloc&) {
            return fail("not enough memory to read {}", text::lossy_utf8(p));
        }
    });
    out.reserve(outcomes.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i]) {
            out.push_back(std::move(*outcomes[i]));
            if (kept) kept->push_back(paths[i]);
        } else {
            const std::string shown = shown_name(paths[i], base);
            warnings.push_back(fmt::format("{} {} load failed: {:#}", kind, shown, outcomes[i].error()));
            if (failed)
                failed->push_back({paths[i], std::string(kind), shown, fmt::format("{:#}", outcomes[i].error())});
        }
    }
    return out;
}

// Adds a newly loaded study to the one a workspace holds: new series and objects are appended,
// duplicates dropped, 4D groups refreshed; the current volume, window and patient stay. Returns
// the notice about series that were already present, if any.
std::vector<std::string> merge_study(LoadedStudy& current, LoadedStudy incoming);

// ---- the two ways of reading a file (for the tests comparing them) ---------------------------

namespace detail {

// How many elements may tell apart images at one position of a series (see kSeparators).
inline constexpr std::size_t kSeparatorCount = 8;

// The header of one file as the folder scan classifies it.
struct HeaderRecord {
    SeriesInfo info;  // its `files` holds this file alone
    std::string sop_class_uid;
    bool positioned = false;  // has Image Position (Patient) and Rows
    std::optional<std::array<double, 3>> position;  // Image Position (Patient)
    // What placing the file's slice in its series' volume takes, read with the rest: Rows and
    // Columns (a frame of at most pixels::kMaxFramePixels) and Image Orientation (Patient) when
    // it holds six numbers; nothing without a position or a valid size.
    struct Placement {
        std::size_t rows = 0;
        std::size_t cols = 0;
        std::optional<std::array<double, 6>> orientation;
        bool operator==(const Placement&) const = default;
    };
    std::optional<Placement> placement;
    // What tells apart images at one position of a series, in the order of kSeparators, each when
    // the header holds it.
    std::array<std::optional<double>, kSeparatorCount> separators{};
    bool operator==(const HeaderRecord&) const = default;
};

// The elements that tell apart several images at one position of a series (phases, echoes,
// b-values), in the order they are tried, with how a series split by each names its parts.
struct Separator {
    DcmTagKey tag;
    const char* name;  // "Echo Number (0018,0086)"
    const char* part;  // "echo"
    bool temporal;     // the parts are phases of one motion
};
inline const Separator kSeparators[kSeparatorCount] = {
    {{0x0020, 0x0100}, "Temporal Position Identifier (0020,0100)", "phase", true},
    {{0x0020, 0x9128}, "Temporal Position Index (0020,9128)", "phase", true},
    {{0x0020, 0x9241}, "Nominal Percentage of Cardiac Phase (0020,9241)", "phase", true},
    {{0x0018, 0x1060}, "Trigger Time (0018,1060)", "trigger time", true},
    {{0x0020, 0x0012}, "Acquisition Number (0020,0012)", "acquisition", false},
    {{0x0018, 0x0086}, "Echo Number (0018,0086)", "echo", false},
    {{0x0018, 0x0081}, "Echo Time (0018,0081)", "echo time", false},
    {{0x0018, 0x9087}, "Diffusion b-value (0018,9087)", "b-value", false},
};

// Through the fast reader alone: nothing when it does not take the file.
std::optional<HeaderRecord> scan_header_fast(const std::filesystem::path& path);
// Through the toolkit alone: nothing when the file is not readable as DICOM.
std::optional<HeaderRecord> scan_header_toolkit(const std::filesystem::path& path);

// With true, every file is read through the toolkit; with false (the default) the fast reader
// takes the files it understands.
void set_toolkit_only(bool on);

}  // namespace detail

// The image series among the headers of a selection's files (given in path order), grouped and
// split as a load of the selection groups them: by Series Instance UID, a series holding several
// images at one position split by the first element of kSeparators that tells them apart (each
// split a warning), in the order a load shows them. Every front end that lists a folder's series
// takes them from here.
std::vector<SeriesInfo> image_series(std::vector<detail::HeaderRecord> heads, std::vector<std::string>& warnings);

}  // namespace qrv::loader
