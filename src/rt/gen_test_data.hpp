// The synthetic radiotherapy study: a 40-slice CT of a water cylinder with a spherical target and
// a thin cord, its structure set, a two-beam proton plan, a Gaussian dose, and optionally a DX,
// an RT Image, a spatial registration and an ion treatment record. Everything is computed from a
// fixed geometry and a few parameters; nothing is read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "rt/rt_writers.hpp"

namespace qrv::gen_test_data {

struct GenParams {
    std::string plan_label = "DevovEredor";  // RT Plan Label, cut to 16 characters
    double target_shift_y = 0.0;   // mm; moves the target, the dose peak and the isocentre along y
    double phantom_shift_x = 0.0;  // mm; moves all phantom content (not the grids) along x
    double phantom_shift_y = 0.0;  // mm; the same along y
    double dose_peak = 60.0;       // Gy; dose maximum and the plan's prescription
    std::array<double, 3> reg_translation{12.0, -9.0, 0.0};  // mm; the registration's second matrix
    bool extras = true;  // also write the DX, RT Image, registration and treatment record
};

// The identity shared by every object of one run.
struct Ids {
    std::string study_uid;
    std::string frame_uid;
    std::string ct_series_uid;
    std::vector<std::string> ct_uids;  // CT slice instances in slice order, filled while writing
    std::string rtstruct_uid;
    std::string plan_uid;
    std::string date;  // DA
    std::string time;  // TM
};

// Receives each progress message of a run, in order.
using MessageFn = std::function<void(std::string_view)>;
// Receives the fraction (0 to 1) of a run or step done so far, rising.
using FractionFn = std::function<void(float)>;

// Writes the study into `out` (created with its parents) and returns the number of files:
// 43, or 47 with extras. Reports messages (and, through a progress, the share of the files
// written); stops at the first failure, leaving what was
// written. Errors: "create directory {out}: …" or the error of the failing write.
Result<std::size_t> generate(const std::filesystem::path& out, const GenParams& params, progress::Progress& progress);
Result<std::size_t> generate(const std::filesystem::path& out, const GenParams& params, const MessageFn& say);

// ---- the steps of a run -------------------------------------------------------------------

// The head every synthetic object shares (patient, study, equipment, SOP identity, modality).
dicom_export::DataSetPtr base_dataset(const Ids& ids, std::string_view sop_class, std::string_view sop_instance,
                                      std::string_view modality);
// Pixel Data (7FE0,0010) as OW holding the words.
void put_pixels_u16(dicom_export::Item& ds, std::span<const uint16_t> words);

// The CT series: CT_000.dcm … CT_039.dcm; fills `ids.ct_uids`. `at` hears the share of the
// slices written.
Status write_ct(const std::filesystem::path& out, const GenParams& params, Ids& ids, const MessageFn& say,
                const FractionFn& at = {});
Status write_rtstruct(const std::filesystem::path& out, const GenParams& params, const Ids& ids);
Status write_rtplan(const std::filesystem::path& out, const GenParams& params, const Ids& ids);
Status write_rtdose(const std::filesystem::path& out, const GenParams& params, const Ids& ids);
// DX_synth, RI_synth, REG_synth and RT_record_synth, in that order; returns 4.
Result<std::size_t> write_extras(const std::filesystem::path& out, const GenParams& params, const Ids& ids,
                                 const MessageFn& say);

// The image-pixel elements shared by the DX and the RT Image, and a copy of the words.
void planar_common(dicom_export::Item& ds, std::span<const uint16_t> words);
// One Registration Sequence item: the frame of reference and one RIGID matrix (row-major).
dicom_export::ItemPtr registration_item(std::string_view frame_uid, const std::array<double, 16>& matrix);

// ---- the phantom's values -------------------------------------------------------------------

inline constexpr int CT_SIZE = 96;     // pixels per row and column, 2 mm apart, centres −95…+95
inline constexpr int CT_SLICES = 40;   // z = 2i − 39
inline constexpr int DOSE_COLS = 47;   // 4 mm apart from −92
inline constexpr int DOSE_ROWS = 47;
inline constexpr int DOSE_FRAMES = 41;  // 2 mm apart from −40
inline constexpr int PROJ_ROWS = 400;
inline constexpr int PROJ_COLS = 512;

// The stored words of CT slice i, row by row (24 air, 1024 body, 1124 target, 1064 cord).
std::vector<uint16_t> ct_slice(const GenParams& params, int i);
// The stored dose values (units of 0.001 Gy), frame by frame, row by row.
std::vector<uint32_t> dose_values(const GenParams& params);
// The AP projection shared by the DX and the RT Image, row by row; its brightest pixel is 3000.
std::vector<uint16_t> projection(const GenParams& params);

}  // namespace qrv::gen_test_data
