// The patient's outer surface in a CT or MR volume, as a voxel mask on the volume's grid: tissue
// separated from air by a threshold, equipment (couches, chairs, immobilisation) left out because
// it is thin and repeats along an axis, the interior filled, every sizeable part kept and the thin
// anatomy that the morphology shaved off given back. In the model-assisted variant a body network
// first bounds what can be patient.
//
// Masks are byte vectors with one byte per voxel in the volume's order (x fastest, then y, then
// slice): 1 inside, 0 outside.
#pragma once
#include <optional>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "nn/device.hpp"

namespace qrv::bodymask {

// ---- tissue and air --------------------------------------------------------------------------

// A fixed threshold in voxel units (HU for CT).
struct Fixed {
    float hu = -300.0f;
};
// Bias flattening with a blur of `sigma_mm`, then a cut at `fraction` × the 0.99 quantile.
struct Percentile {
    float fraction = 0.12f;
    double sigma_mm = 40.0;
};
// Bias flattening with a blur of `sigma_mm`, then Otsu's threshold over 256 bins.
struct Otsu {
    double sigma_mm = 40.0;
};
// The tissue/air rule. A `sigma_mm` of 0 or less switches flattening off.
using ForegroundRule = std::variant<Fixed, Percentile, Otsu>;

// Whether a modality is the two letters "MR" in any case (the MR defaults apply).
bool is_mr(std::string_view modality);
// `Percentile` 0.12 with 40 mm for MR, `Fixed` −300 for every other modality.
ForegroundRule default_rule(std::string_view modality);

// The tissue mask: 1 where a voxel is tissue by the rule. Never fails.
std::vector<std::uint8_t> foreground(const volume::Volume& volume, const ForegroundRule& rule);
// The voxel values divided by their local tissue level (a blur of `sigma_mm` far beyond any
// anatomy) and scaled back to the global tissue mean: coil shading removed, edges kept.
std::vector<float> flatten_bias(const volume::Volume& volume, double sigma_mm);
// The q-quantile of the strictly positive entries (index round((n − 1)·q)), 0 when there are none.
// The input is not reordered.
float high_percentile(std::span<const float> values, double q);

// ---- the body from a network's labels ----------------------------------------------------------

// The network mask from a body network's label map: the largest 6-connected piece of label 1, plus
// every 6-connected piece of label 2 of at least 50 cm³. Fails with "the body-outline network found
// no patient in this volume" when that is empty.
Result<std::vector<std::uint8_t>> body_from_labels(std::span<const std::uint8_t> labels,
                                                   const std::array<std::size_t, 3>& dims,
                                                   const std::array<double, 3>& spacing);

// ---- the pipeline ----------------------------------------------------------------------------------

enum class Method : std::uint8_t { Classical = 0, ModelAssisted = 1 };

struct BodyOptions {
    std::string name = "BODY";
    ForegroundRule rule = Fixed{};
    double detail_mm = 8.0;         // opening radius deciding what is solid enough to be body
    double shell_mm = 2.0;          // half the thickness a shell may have and still be equipment
    double repeat_mm = 150.0;       // window along each axis over which a shell must repeat
    double repeat_fraction = 0.8;   // share of the window's slices holding the shell
    double min_part_cm3 = 50.0;     // smallest piece that counts as body (and is listed)
    double clear_mm = 100.0;        // largest piece standing clear of the body that is given back
    double grow_mm = 6.0;           // growth of the network mask before it bounds the tissue
    double smooth_mm = 0.0;         // closing radius applied last; 0 or less: none
    Method method = Method::Classical;
    bool remove_equipment = true;
    bool keep_thin = true;
    bool solid = true;              // lungs and gas belong to the body
    std::uint8_t model = 0;         // body network: 0 "body_6mm", 1 "body_1_5mm", else "body_mr"
    nn::device::DevicePref device = nn::device::DevicePref::Auto;  // where the body network runs
};

// The options both callers start from for a series of `modality`.
BodyOptions default_options(std::string_view modality);

struct Piece {
    std::uint64_t voxels = 0;
    double volume_cm3 = 0.0;
};

struct BodyResult {
    std::vector<std::uint8_t> mask;
    std::vector<Piece> pieces;          // pieces of at least min_part_cm3, largest first
    std::string device_label;           // of the network run; empty in classical mode
    std::string name;
    std::string frame_of_reference;
    std::uint64_t voxels = 0;
    double volume_cm3 = 0.0;
    std::uint64_t left_out_voxels = 0;  // raw tissue not in the body (couch, chair, stray objects)
    std::uint64_t thin_kept_voxels = 0;
    double seconds = 0.0;
    std::array<std::size_t, 3> dims{0, 0, 0};
    Method method = Method::Classical;
    // What the user should know about the outline: a range of slices on which it leaves out most
    // of the tissue (a series with gaps between its slices, for one).
    std::vector<std::string> warnings;
};

// The warning of an outline that keeps less than half of the tissue of slices holding at least
// 1% of their area in tissue (per-slice counts of the cropped grid, whose first slice is
// `first_slice` of the whole grid's `slices`); nothing when no slice does.
std::optional<std::string> lost_tissue_warning(std::span<const std::uint64_t> tissue,
                                               std::span<const std::uint64_t> kept, std::size_t slice_area,
                                               std::size_t first_slice, std::size_t slices);

// What a body network gives the pipeline: a label map on the volume's grid and the label of the
// device it ran on.
struct NetworkAnswer {
    std::vector<std::uint8_t> labels;
    std::string device_label;
};
// Runs the body network `model` on the volume within [start, start + span) of the progress's
// enclosing range; its errors reach the caller unchanged.
using NetworkRun = std::function<Result<NetworkAnswer>(const volume::Volume& volume, std::uint8_t model, float start,
                                                       float span, progress::Progress& progress)>;

// The body outline of `volume`. Runs on the caller's thread (its per-voxel passes on the pool),
// reports its six stages through `progress` within the enclosing range and stops with "cancelled"
// at its checkpoints. `network` runs the body network in model-assisted mode; without one, that
// mode fails.
Result<BodyResult> contour_body(const volume::Volume& volume, const BodyOptions& options, const NetworkRun& network,
                                progress::Progress& progress);

// The body networks of the organ run's engine: model 0 "body_6mm", 1 "body_1_5mm", else "body_mr"
// from the organ-model folder `models_dir`, run as "body outline" on `device`.
NetworkRun model_network(const std::filesystem::path& models_dir, nn::device::DevicePref device);

// `contour_body` with the body networks of `models_dir` on `options.device` (a separate name, so
// that `contour_body(volume, options, {}, progress)` stays the classical call it is).
Result<BodyResult> contour_body_with_models(const volume::Volume& volume, const BodyOptions& options,
                                            const std::filesystem::path& models_dir, progress::Progress& progress);

}  // namespace qrv::bodymask
