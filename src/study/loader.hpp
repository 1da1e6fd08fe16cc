// Reading element values, the records of image series and their patient fields, the PET SUV
// factor, the reconstruction of one image series as a 16-bit voxel volume, and the loading of a
// whole folder or file list into one study.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include "masks/dicomseg.hpp"
#include "base/error.hpp"
#include "rt/extras.hpp"
#include "study/fourd.hpp"
#include "base/par.hpp"
#include "base/progress.hpp"
#include "rt/rtdose.hpp"
#include "rt/rtplan.hpp"
#include "rt/rtstruct.hpp"
#include "base/text.hpp"
#include "geometry/volume.hpp"

class DcmItem;
class DcmDataset;

namespace qrv::loader {

// ---- element getters ----------------------------------------------------------------------
// Each looks the tag up among the top-level elements of `ds` (never inside sequences) and gives
// nothing when the element is absent or its value does not convert. They never fail.

// The value as text: each value loses trailing blanks and NULs, values are joined with "\",
// and the whole is trimmed of white space. Empty text gives nothing.
std::optional<std::string> str_of(DcmItem& ds, const DcmTagKey& tag);
// The first value as a number: decimal text (not dates, times or tags) or any numeric VR.
std::optional<double> f64_of(DcmItem& ds, const DcmTagKey& tag);
// The first value as a 32-bit integer: integer text or an integer VR whose value fits.
std::optional<std::int32_t> i32_of(DcmItem& ds, const DcmTagKey& tag);
// All values as numbers, in order; nothing if any value fails or there is none.
std::optional<std::vector<double>> f64s_of(DcmItem& ds, const DcmTagKey& tag);
// The items of a sequence, borrowed from `ds`, in file order (possibly none).
std::optional<std::vector<DcmItem*>> items_of(DcmItem& ds, const DcmTagKey& tag);

// ---- series records -------------------------------------------------------------------------

// The patient and study texts of a load; each is empty when its element is absent.
struct PatientMeta {
    std::string patient_name;
    std::string patient_id;
    std::string study_date;
    std::string study_description;
    std::string study_id;
    bool operator==(const PatientMeta&) const = default;
};

// One image series. Every field but `files` comes from the series' first file in path order.
struct SeriesInfo {
    std::string series_instance_uid;
    std::string modality;
    std::string description;
    std::string patient_id;
    std::string patient_name;
    std::string study_instance_uid;
    std::string study_date;
    std::string study_description;
    std::string study_id;
    std::optional<std::int64_t> series_number;
    std::optional<std::int64_t> temporal_position;
    std::optional<double> suv_factor;       // grams per becquerel (PET body-weight SUV)
    std::vector<std::filesystem::path> files;  // every file of the series, in path order
    bool operator==(const SeriesInfo&) const = default;
};

// The five patient and study texts of one header.
PatientMeta patient_meta_of(DcmItem& ds);

// A series record made from one file's header, with `files` holding that path alone.
SeriesInfo series_info_of(DcmItem& ds, const std::filesystem::path& path);

// Seconds after midnight of a DICOM time of day ("14:05:30.5" and "140530.5" read alike);
// nothing when fewer than six digits or stops remain.
std::optional<double> tm_seconds(std::string_view text);

// Body-weight SUV factor (g/Bq) from the weight (kg), the injected dose (Bq), the half-life (s)
// and the time from injection to the series (s). A negative elapsed time means the injection
// was on the previous day. Nothing for non-positive inputs or more than six hours.
std::optional<double> suv_bw_factor(double weight_kg, double dose_bq, double half_life_s, double elapsed_s);

// The SUV factor of one header: only for PT with Units BQML and complete dose information.
std::optional<double> suv_factor_of(DcmItem& ds);

// ---- pixel data -------------------------------------------------------------------------------

// Native pixel data of one image after decoding, with what the conversion needs.
struct Decoded {
    const std::uint8_t* data = nullptr;  // owned by the data set
    std::size_t bytes = 0;
    std::size_t rows = 0;
    std::size_t cols = 0;
    long frames = 1;
    int bits_allocated = 0;
    int bits_stored = 0;
    int high_bit = 0;
    bool is_signed = false;
    double slope = 1.0;
    double intercept = 0.0;
};

// Decodes the pixel data of `ds` to its native form (compressed data through the registered
// decoders) and reads the pixel module. The data stays owned by the data set.
Result<Decoded> decode(DcmDataset& ds);

// Checks that the decoded data holds rows × columns samples of 8, 16 or 32 bits, naming the
// file as `shown`: "convert pixels of {shown}: Bits Allocated {} is not supported" or "pixel
// buffer smaller than Rows×Columns in {shown}".
Status check_samples(const Decoded& d, std::string_view shown);

// The first `n` samples (n ≤ bytes / (bits_allocated / 8); 8, 16 or 32 bits allocated) as
// 32-bit floats with the modality rescale applied, in stored order.
void floats_of(const Decoded& d, std::size_t n, float* out);

// ---- series reconstruction ------------------------------------------------------------------

// A reconstructed series: the volume, its default display window and the warnings, in order.
struct SeriesVolume {
    volume::Volume volume;
    std::pair<float, float> window{40.0f, 400.0f};  // (centre, width)
    std::vector<std::string> warnings;
};

// Decodes every file of the series as one slice (in parallel), drops unusable slices with a
// warning, orders the slices along their normal, drops duplicates and stacks the voxels with
// the median slice spacing. Fails only when no slice could be decoded.
Result<SeriesVolume> load_series_volume(const SeriesInfo& series, progress::Progress& progress);

// ---- loading a study -----------------------------------------------------------------------

// One loaded folder or file selection.
struct LoadedStudy {
    PatientMeta meta;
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
    std::size_t active_series = 0;
    std::pair<float, float> window{40.0f, 400.0f};  // (centre, width)
};

// Every regular file below `dir` (links followed, loops skipped), loaded with load_files.
Result<LoadedStudy> load_directory(const std::filesystem::path& dir, progress::Progress& progress);

// Reads every header once, classifies the files into image series and object kinds, builds the
// volume of the largest series, reads the objects and detects 4D groups. `label` names the
// selection in the "No DICOM files found in {}" error. Reports stage texts only.
Result<LoadedStudy> load_files(const std::vector<std::filesystem::path>& files, std::string_view label,
                               progress::Progress& progress);

// Reads every path of one object kind in parallel; a failure becomes the warning
// "{kind} {file name} load failed: {error chain}". Results and warnings keep path order.
template <class T, class Reader>
std::vector<T> parse_group(const std::vector<std::filesystem::path>& paths, std::string_view kind,
                           std::string_view progress_text, Reader&& reader, std::vector<std::string>& warnings,
                           progress::Progress& progress) {
    std::vector<T> out;
    if (paths.empty()) return out;
    progress.set(progress_text);
    auto outcomes = par::map(paths, [&](const std::filesystem::path& p) -> Result<T> { return reader(p); });
    out.reserve(outcomes.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i]) {
            out.push_back(std::move(*outcomes[i]));
        } else {
            const auto& p = paths[i];
            const std::string name = p.has_filename() && p.filename() != ".." ? text::file_name(p) : std::string();
            warnings.push_back(fmt::format("{} {} load failed: {:#}", kind, name, outcomes[i].error()));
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

// The header of one file as the folder scan classifies it.
struct HeaderRecord {
    SeriesInfo info;  // its `files` holds this file alone
    std::string sop_class_uid;
    bool positioned = false;  // has Image Position (Patient) and Rows
    bool operator==(const HeaderRecord&) const = default;
};

// Through the fast reader alone: nothing when it does not take the file.
std::optional<HeaderRecord> scan_header_fast(const std::filesystem::path& path);
// Through the toolkit alone: nothing when the file is not readable as DICOM.
std::optional<HeaderRecord> scan_header_toolkit(const std::filesystem::path& path);

// With true, every file is read through the toolkit; with false (the default) the fast reader
// takes the files it understands.
void set_toolkit_only(bool on);

}  // namespace detail

}  // namespace qrv::loader
