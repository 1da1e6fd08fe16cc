/*
 * Segments a volume with one or more networks and reports which classes were found. The models are
 * loaded first and must share one spacing, so the volume is resampled once and that grid feeds
 * them in turn. Their labels are shifted by a per-model offset, merged into one byte map and
 * carried back to the volume's own grid. Progress is split into fixed shares for loading,
 * resampling, inference and mapping back, and a cancel ends the run between steps.
 */
#include "autoseg/autoseg.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "autoseg/gpu.hpp"
#include "autoseg/net.hpp"
#include "autoseg/preprocess.hpp"
#include "base/text.hpp"

namespace qrv::autoseg {
namespace {

// Enters the stage [a, a + b] of the run's own range [start, start + span) of the window.
void enter(progress::Progress& progress, float start, float span, float a, float b) {
    // `b` is a length, not an end point. For a run that owns 0.5 to 1.0, the stage a = 0.2, b =
    // 0.5 starts at 0.6 and is 0.25 long.
    progress.set_range(start + span * a, span * b);
}

// The class count a model's weights declare (the segmentation head's bias), or nothing when the
// tensor is absent; building the network reports that by name.
std::optional<std::size_t> declared_classes(const LoadedModel& m) {
    // The last head has index n - 2, so six stages look for `decoder.seg_layers.4.bias`. The check
    // for fewer than two stages keeps the unsigned subtraction from wrapping.
    const std::size_t n = m.config.stages();
    if (n < 2) return std::nullopt;
    const auto it = m.weights.find(fmt::format("decoder.seg_layers.{}.bias", n - 2));
    if (it == m.weights.end() || it->second.shape.empty()) return std::nullopt;
    return it->second.shape[0];
}

// Compares exactly, with no tolerance, because one resampled grid has to serve every model. NaN
// never matches, so even a single model with a NaN spacing is refused when compared with itself.
bool same_spacing(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    for (std::size_t k = 0; k < 3; ++k) {
        if (std::isnan(a[k]) || std::isnan(b[k]) || a[k] != b[k]) return false;
    }
    return true;
}

}  // namespace

// Reports a fraction of the current model's stage, so tile 3 of 12 is 0.25 of the range set before
// inference. A total of zero counts as finished. The result turns false once the run is cancelled.
bool Hooks::tile_done(std::size_t done, std::size_t total) {
    const float f = total == 0 ? 1.0f : static_cast<float>(done) / static_cast<float>(total);
    progress_.report(
        fmt::format("Segmenting ({}), model {}/{}: tile {}/{}", label_, model_index_ + 1, model_count_, done, total),
        std::min(f, 1.0f));
    return !progress_.cancelled();
}

// Equal sides are written as one number, otherwise the three are joined by a multiplication sign.
std::string spacing_text(const std::array<double, 3>& s) {
    if (s[0] == s[1] && s[1] == s[2]) return text::plain(s[0]);
    return fmt::format("{} \u00d7 {} \u00d7 {}", text::plain(s[0]), text::plain(s[1]), text::plain(s[2]));
}

// `start` and `span` give the part of the progress bar this run may fill, so a caller can chain
// several runs. A failure in any stage returns at once and no partial labels come out.
Result<SpecsResult> run_specs(const volume::Volume& volume, std::span<const ModelSpec> specs, std::string_view label,
                              float start, float span, nn::device::DevicePref device,
                              const std::filesystem::path& models_dir, progress::Progress& progress) {
    if (specs.empty()) return fail(ErrorKind::InvalidArgument, "no sub-models selected");
    const std::size_t n = specs.size();
    const float nf = static_cast<float>(n);

    // Every model is loaded before any inference and stays until the run ends.
    std::vector<LoadedModel> models;
    models.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Loading takes the first 0.15 of the run, shared equally: the second of three models
        // starts at 0.05 and gets 0.05.
        enter(progress, start, span, 0.15f * static_cast<float>(i) / nf, 0.15f / nf);
        QRV_TRY(auto model, weights::ensure_model(specs[i], models_dir, progress));
        models.push_back(std::move(model));
        if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
    }

    const std::array<double, 3> spacing = models.front().config.spacing;
    std::size_t most_classes = 0;
    Triple largest_patch{1, 1, 1};
    for (const auto& m : models) {
        if (!same_spacing(m.config.spacing, spacing)) return fail("sub-models disagree on spacing");
        // Labels are bytes: a model whose shifted labels pass 255 would write into other classes.
        if (auto c = declared_classes(m)) {
            // Offset 200 with 56 classes ends at label 255 and passes, while 57 classes are
            // refused. The test for zero classes keeps `*c - 1` from wrapping.
            if (*c > 0 && m.spec.class_offset + (*c - 1) > 255) {
                return fail(ErrorKind::Unsupported,
                            "the model ({}) labels {} classes from offset {}, beyond the 255 a label map holds",
                            m.spec.label, *c, m.spec.class_offset);
            }
            most_classes = std::max(most_classes, *c);
        }
        for (std::size_t k = 0; k < 3; ++k) largest_patch[k] = std::max(largest_patch[k], m.config.patch_size[k]);
    }

    progress.set("Choosing the compute device");
    // An empty context means the CPU, and the choice holds for all the models of the run.
    QRV_TRY(auto context, nn::device::resolve(device));
    const std::string device_label = context ? nn::device::gpu_label() : nn::device::cpu_label();
    progress.set_device(device_label);

    enter(progress, start, span, 0.15f, 0.05f);
    progress.set(fmt::format("Resampling volume to {} mm", spacing_text(spacing)));
    const auto map = preprocess::SarMap::create(volume, spacing);
    // A wild header spacing makes a huge grid: refuse it before anything is allocated.
    QRV_CHECK(preprocess::check_working_memory(map.model_dims, std::max<std::size_t>(most_classes, 1), largest_patch));
    const std::vector<float> grid = preprocess::resample_to_model(volume, map);
    if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");

    const std::size_t voxels = grid.size();
    // Zero is background, so a voxel that no model labels stays unlabelled.
    std::vector<std::uint8_t> merged(voxels, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const LoadedModel& model = models[i];
        // With two models the second starts at 0.20 + 0.75 / 2 = 0.575 and gets 0.375, which ends
        // at 0.95, where the mapping stage begins.
        enter(progress, start, span, 0.20f + 0.75f * static_cast<float>(i) / nf, 0.75f / nf);

        // A copy, so the statistics of this volume do not overwrite the loaded model's own
        // settings.
        ModelConfig config = model.config;
        if (config.zscore && voxels > 0) {
            double sum = 0.0;
            for (float v : grid) sum += v;
            const double mean = sum / static_cast<double>(voxels);
            double sq = 0.0;
            for (float v : grid) sq += (v - mean) * (v - mean);
            const double sd = std::sqrt(sq / static_cast<double>(voxels));
            // Infinite bounds switch clipping off, since the mean and deviation were taken from
            // the unclipped grid.
            config.clip_low = -std::numeric_limits<float>::infinity();
            config.clip_high = std::numeric_limits<float>::infinity();
            config.mean = static_cast<float>(mean);
            // The small addend keeps the deviation above zero when the volume has one constant
            // value.
            config.std = static_cast<float>(sd) + 1e-8f;
        }
        const infer::Normalization norm{config.clip_low, config.clip_high, config.mean, config.std};
        const Triple patch = config.patch_size;

        // Declared outside the block so that the labels outlive the networks, which are released
        // before the next model is built.
        std::vector<std::uint8_t> predicted;
        {
            QRV_TRY_CTX(auto net, UNet::build(config, model.weights), "assemble network ({})", model.spec.label);
            const std::size_t classes = net.classes();
            Hooks::Forward forward;
            std::optional<gpu::GpuNet> gnet;
            if (context) {
                QRV_TRY(auto created, gpu::GpuNet::create(*context, net));
                gnet.emplace(std::move(created));
                // Holds `gnet` by reference. `hooks`, which takes this function over, is declared
                // later and so destroyed first, and the reference stays valid throughout.
                forward = [&gnet, patch](std::span<const float> tile) -> Result<std::vector<float>> {
                    auto r = gnet->forward(tile, patch);
                    if (!r) return fail(std::move(r.error()).context("GPU forward"));
                    return r;
                };
            } else {
                forward = [&net, patch](std::span<const float> tile) -> Result<std::vector<float>> {
                    nn::tensor::Act in;
                    in.channels = 1;
                    // The patch is ordered depth, height, width, and the tile is a single channel
                    // laid out to match.
                    in.d = patch[0];
                    in.h = patch[1];
                    in.w = patch[2];
                    in.data.assign(tile.begin(), tile.end());
                    nn::tensor::Act out = net.forward_cpu(in);
                    return std::vector<float>(out.data.begin(), out.data.end());
                };
            }
            Hooks hooks(std::move(forward), progress, std::string(label), i, n);
            QRV_TRY_CTX(predicted, infer::predict(grid, map.model_dims, classes, patch, norm, 0.8, hooks),
                        "inference ({})", model.spec.label);
        }  // the model's networks go here

        const std::size_t m = std::min(predicted.size(), voxels);
        const auto offset = static_cast<std::uint8_t>(model.spec.class_offset);
        for (std::size_t j = 0; j < m; ++j) {
            // Background leaves an earlier model's label alone, but where two models both label a
            // voxel the later one wins. With offset 24, class 3 is stored as 27.
            if (predicted[j] != 0) merged[j] = static_cast<std::uint8_t>(offset + predicted[j]);
        }
    }

    enter(progress, start, span, 0.95f, 0.05f);
    progress.set("Mapping labels back to the CT grid");
    SpecsResult out;
    out.labels = preprocess::labels_to_volume_grid(merged, map, volume);
    out.device = device_label;
    return out;
}

// The table has a slot for every byte value, so no label can index outside it. Background and
// labels above `kClassCount` are counted but not reported.
std::vector<OrganHit> count_hits(std::span<const std::uint8_t> labels, const std::array<double, 3>& spacing) {
    std::array<std::uint64_t, 256> counts{};
    for (std::uint8_t l : labels) ++counts[l];
    // Cubic millimetres to millilitres: a spacing of 1.5 on each axis gives 0.003375 ml per voxel,
    // so 1000 voxels make 3.375 ml.
    const double voxel_ml = spacing[0] * spacing[1] * spacing[2] / 1000.0;
    std::vector<OrganHit> hits;
    for (std::size_t l = 1; l <= classes::kClassCount; ++l) {
        if (counts[l] == 0) continue;
        const auto label = static_cast<std::uint8_t>(l);
        hits.push_back({std::string(classes::class_name(label)), counts[l], static_cast<double>(counts[l]) * voxel_ml,
                        label, classes::class_color(label)});
    }
    // Largest structure first. The stable sort leaves equal counts in label order, so the list is
    // the same on every run.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const OrganHit& a, const OrganHit& b) { return a.voxels > b.voxels; });
    return hits;
}

Result<AutosegResult> run(const volume::Volume& volume, Variant variant, nn::device::DevicePref device,
                          const PartFlags& parts, const std::filesystem::path& models_dir,
                          progress::Progress& progress) {
    // Taken before the models are loaded, so the reported time covers the whole run.
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<ModelSpec> specs = variant_specs(variant, parts);
    QRV_TRY(auto labels, run_specs(volume, specs, variant_label(variant), 0.0f, 1.0f, device, models_dir, progress));

    AutosegResult r;
    // Must come before the next line, which moves the labels away.
    r.hits = count_hits(labels.labels, {volume.spacing.x, volume.spacing.y, volume.spacing.z});
    r.labels = std::move(labels.labels);
    r.device = std::move(labels.device);
    r.frame_of_reference_uid = volume.frame_of_reference_uid;
    r.dims = volume.dims;
    r.volume_dims = volume.dims;
    r.variant = variant;
    progress.report("Auto-segmentation finished", 1.0f);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    r.seconds = elapsed.count() < 0 ? 0.0 : std::chrono::duration<double>(elapsed).count();
    return r;
}

}  // namespace qrv::autoseg
