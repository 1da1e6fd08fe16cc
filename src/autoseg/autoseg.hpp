// The organ auto-segmentation run: one image volume in, a label map of organ classes on the
// volume's own grid out. The models of a run are prepared, the compute device is chosen, the
// volume is resampled once onto the models' common grid, each model labels it tile by tile, the
// labels are merged (part models shifted by their class offset, later models winning) and mapped
// back onto the volume.
//
// Progress: a run steers the progress's sub-range itself. Within [start, start + span) of the
// caller's window, loading takes the first 15 %, resampling 5 %, inference 75 % (shared equally
// by the models) and the mapping back the last 5 %.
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

#include "autoseg/classes.hpp"
#include "autoseg/infer.hpp"
#include "autoseg/weights.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "nn/device.hpp"

namespace qrv::autoseg {

// One class found by an organ run.
struct OrganHit {
    std::string name;
    std::uint64_t voxels = 0;
    double volume_ml = 0.0;
    std::uint8_t label = 0;
    classes::Rgb color{};
};

struct AutosegResult {
    std::vector<std::uint8_t> labels;  // one per volume voxel, in the volume's order; 0 is background
    std::vector<OrganHit> hits;        // largest first; equal sizes in label order
    std::string device;
    std::string frame_of_reference_uid;
    std::array<std::size_t, 3> dims{0, 0, 0};
    double seconds = 0.0;
    std::array<std::size_t, 3> volume_dims{0, 0, 0};
    Variant variant = Variant::Fast;
};

// What `run_specs` gives back: the merged labels on the volume grid and the device label.
struct SpecsResult {
    std::vector<std::uint8_t> labels;
    std::string device;
};

// The inference hooks of one model's prediction: the network forward and the tile progress.
class Hooks final : public infer::InferHooks {
public:
    using Forward = std::function<Result<std::vector<float>>(std::span<const float>)>;

    Hooks(Forward forward, progress::Progress& progress, std::string label, std::size_t model_index,
          std::size_t model_count)
        : forward_(std::move(forward)),
          progress_(progress),
          label_(std::move(label)),
          model_index_(model_index),
          model_count_(model_count) {}

    Result<std::vector<float>> forward(std::span<const float> tile) override { return forward_(tile); }
    // Moves the fraction through the current sub-range, sets "Segmenting ({}), model {}/{}: tile
    // {}/{}" and stops once the progress is cancelled.
    bool tile_done(std::size_t done, std::size_t total) override;

private:
    Forward forward_;
    progress::Progress& progress_;
    std::string label_;
    std::size_t model_index_;
    std::size_t model_count_;
};

// "1.5" for an isotropic spacing, else the three numbers joined by " × ".
std::string spacing_text(const std::array<double, 3>& spacing);

// Runs the catalogue entries `specs` on `volume` within [start, start + span) of the progress's
// window. `models_dir` is the organ-model folder. Fails with "no sub-models selected", the
// preparation's error, "cancelled", "sub-models disagree on spacing", a model whose labels would
// pass 255 after its class offset, the device choice's error, the working-memory refusal of the
// model grid, "assemble network ({})" and "inference ({})" around their causes.
Result<SpecsResult> run_specs(const volume::Volume& volume, std::span<const ModelSpec> specs, std::string_view label,
                              float start, float span, nn::device::DevicePref device,
                              const std::filesystem::path& models_dir, progress::Progress& progress);

// The organ run of a model set: `run_specs` over the variant's models with its label, then the
// classes found (labels 1 to 117) with their sizes.
Result<AutosegResult> run(const volume::Volume& volume, Variant variant, nn::device::DevicePref device,
                          const PartFlags& parts, const std::filesystem::path& models_dir,
                          progress::Progress& progress);

// The hits of a label map on a grid of `spacing` mm: labels 1 to 117 that occur, largest first.
std::vector<OrganHit> count_hits(std::span<const std::uint8_t> labels, const std::array<double, 3>& spacing);

}  // namespace qrv::autoseg
