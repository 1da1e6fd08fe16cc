// `qrv-dev medsam2 DIR --models DIR --slice Z --box X0,Y0,X1,Y1 [options]`: loads a folder,
// prepares the axial stack of its image series over the series' whole value range, and tracks
// the boxed object through the slices with MedSAM2 (or, with --preview, segments the prompted
// slice alone). Prompts and ranges are voxel indices of the series (X column, Y row, Z slice).
// Prints the device, the slices run, the voxels set, the time, the peak memory and the SHA-256
// of the mask on the series' voxels.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "bin/qrv-dev/medsam2_args.hpp"
#include "bin/qrv-dev/organ_args.hpp"
#include "bin/qrv-dev/segvol_args.hpp"
#include "medsam2/engine.hpp"
#include "medsam2/weights.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

using J = nlohmann::ordered_json;
using medsam2::engine::PixelPrompt;
using medsam2::preprocess::Index3;

// On Linux ru_maxrss is in units of 1024 bytes, so the division gives units of 1024 × 1024 bytes.
// It is the high-water mark of the whole process and never falls, so memory freed before the call
// still counts.
double peak_memory_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// A whole voxel index from a parsed number, or nothing when it is not one below `size`.
std::optional<std::size_t> index_below(float v, std::size_t size) {
    // The first test is written as a negation so that NaN is refused along with negative numbers.
    // The second refuses fractions: 2.5 is cut to 2 and no longer compares equal. With size 12, 11
    // passes and 12 does not.
    if (!(v >= 0.0f) || v != static_cast<float>(static_cast<std::size_t>(v)) || static_cast<std::size_t>(v) >= size)
        return std::nullopt;
    return static_cast<std::size_t>(v);
}

int run_medsam2(const Args& args) {
    // The folder must be the first argument; the loop below starts at 1 and knows only options.
    if (args.empty() || args[0].starts_with("--")) return usage_error("medsam2");
    std::filesystem::path models_dir;
    std::size_t checkpoint = 0;
    std::optional<float> slice;
    std::optional<std::vector<float>> box, range;
    std::vector<std::vector<float>> clicks;
    medsam2::infer::PropagateOptions options;
    nn::device::DevicePref pref = nn::device::DevicePref::Cpu;
    bool preview = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The three flags without a value are handled first and skip the rest of the loop body,
        // because everything after them consumes the next argument as a value.
        if (a == "--one-way") {
            options.both_directions = false;
            continue;
        }
        if (a == "--largest") {
            options.keep_largest = true;
            continue;
        }
        if (a == "--preview") {
            preview = true;
            continue;
        }
        if (i + 1 >= args.size()) return usage_error("medsam2");
        const std::string& v = args[++i];
        // Assigned inside the conditions below, so each option parses the value with its own count
        // of numbers. A value that doesn't parse makes its condition false, and the chain runs on
        // to the usage error.
        std::optional<std::vector<float>> n;
        if (a == "--models") {
            models_dir = v;
        } else if (a == "--checkpoint" && (n = segvol_args::numbers(v, 1, 1)) && index_below((*n)[0], 4)) {
            // The condition has already checked that the number is whole and from 0 to 3, so the
            // dereference can't fail.
            checkpoint = *index_below((*n)[0], 4);
        } else if (a == "--slice" && (n = segvol_args::numbers(v, 1, 1))) {
            slice = (*n)[0];
        } else if (a == "--box" && (n = segvol_args::numbers(v, 4, 4))) {
            box = *n;
        } else if (a == "--click" && (n = segvol_args::numbers(v, 3, 3)) && ((*n)[2] == 0.0f || (*n)[2] == 1.0f)) {
            // Clicks add up over repeated options, while a repeated --box or --slice replaces the
            // earlier one.
            clicks.push_back(*n);
        } else if (a == "--each-way" && (n = segvol_args::numbers(v, 1, 1)) && index_below((*n)[0], 1u << 30)) {
            options.slices_each_way = index_below((*n)[0], 1u << 30);
        } else if (a == "--range" && (n = segvol_args::numbers(v, 2, 2))) {
            range = *n;
        } else if (a == "--threshold" && (n = segvol_args::numbers(v, 1, 1)) && std::isfinite((*n)[0])) {
            options.threshold = (*n)[0];
        } else if (a == "--device" && parse_device(v)) {
            pref = *parse_device(v);
        } else {
            return usage_error("medsam2");
        }
    }
    // The slice and the box are required; clicks only refine the box. --each-way and --range both
    // limit how far the tracking goes, so only one of them may be given.
    if (!slice || !box || (range && options.slices_each_way)) return usage_error("medsam2");
    if (models_dir.empty()) {
        const auto s = settings::load();
        // The two sources differ in depth: --models names the folder with the weights itself,
        // while the settings hold a root under which this engine has its own folder.
        models_dir = models::root_from_setting(s.models_dir ? s.models_dir->string() : std::string()) /
                     models::folder_of(models::Engine::Medsam2);
    }

    const auto t0 = std::chrono::steady_clock::now();
    progress::Progress progress;
    auto study = loader::load_directory(args[0], progress);
    if (!study) return fail_with(fmt::format("{:#}", study.error()));
    if (study->series.empty() || !study->volume) return fail_with("the folder holds no image series");
    const volume::Volume& vol = *study->volume;
    const auto z = index_below(*slice, vol.dims[2]);
    if (!z) return fail_with(fmt::format("--slice {} is not a slice of the series", text::plain(*slice)));
    // The corners and clicks on the stack; each must be a voxel of the series.
    auto on_stack = [&](float x, float y, float zz) -> std::optional<Index3> {
        // All three coordinates are checked against the series before the conversion, so
        // volume_index_to_prepared gets only voxels that exist. In the result, element 0 is the
        // slice of the stack and elements 1 and 2 are the position within it.
        const auto xi = index_below(x, vol.dims[0]), yi = index_below(y, vol.dims[1]),
                   zi = index_below(zz, vol.dims[2]);
        if (!xi || !yi || !zi) return std::nullopt;
        return medsam2::preprocess::volume_index_to_prepared(vol, {*xi, *yi, *zi});
    };
    const auto c0 = on_stack((*box)[0], (*box)[1], *slice), c1 = on_stack((*box)[2], (*box)[3], *slice);
    if (!c0 || !c1) return fail_with("the box is not inside the series");
    // Both corners were converted with the same --slice, so the first one is enough to give the
    // prompted slice. This is a stack index and may differ from the number typed.
    const std::size_t k = (*c0)[0];
    std::vector<PixelPrompt> points;
    // The corners may be typed in any order, and the conversion may reverse an axis, so the box is
    // sorted after it. Stack positions (40, 10) and (20, 30) become (20, 10) with label 2 and (40,
    // 30) with label 3.
    points.push_back(
        {static_cast<float>(std::min((*c0)[1], (*c1)[1])), static_cast<float>(std::min((*c0)[2], (*c1)[2])), 2});
    points.push_back(
        {static_cast<float>(std::max((*c0)[1], (*c1)[1])), static_cast<float>(std::max((*c0)[2], (*c1)[2])), 3});
    for (const auto& c : clicks) {
        const auto p = on_stack(c[0], c[1], *slice);
        if (!p) return fail_with("a click is not inside the series");
        // Clicks follow the two box points in the list and carry their own label, 0 or 1, where
        // the corners have 2 and 3.
        points.push_back({static_cast<float>((*p)[1]), static_cast<float>((*p)[2]), static_cast<std::int32_t>(c[2])});
    }
    if (range) {
        // The range holds slice numbers only. The box's first corner is borrowed to make them full
        // voxels for on_stack, and just element 0 of each result is used.
        const auto a = on_stack((*box)[0], (*box)[1], (*range)[0]), b = on_stack((*box)[0], (*box)[1], (*range)[1]);
        if (!a || !b) return fail_with("the range is not inside the series");
        // Sorted after the conversion, so --range 30,10 works like 10,30, and a stack that runs
        // against the series still gets its lower slice first.
        options.range = std::pair{std::min((*a)[0], (*b)[0]), std::max((*a)[0], (*b)[0])};
    }

    const auto prepared = medsam2::preprocess::Prepared::prepare(vol, vol.min_value, vol.max_value);
    if (!prepared) return fail_with(fmt::format("{:#}", prepared.error()));
    auto map = medsam2::weights::load(checkpoint, models_dir, progress);
    if (!map) return fail_with(fmt::format("{:#}", map.error()));
    const auto engine = medsam2::engine::Engine::load(*map, pref, medsam2_config(*map));
    if (!engine) return fail_with(fmt::format("{:#}", engine.error()));
    // The engine is loaded and the configuration has been read from the map, so the host copy of
    // the weights can go before the tracking starts. Clearing it earlier would leave both without
    // their input.
    map->clear();

    const medsam2::engine::EnginePrompt prompt = medsam2::engine::PointsPrompt{points};
    std::vector<std::vector<std::uint8_t>> masks;
    std::size_t slices_run = 0;
    if (preview) {
        auto m = (*engine)->preview(*prepared, k, prompt, options);
        if (!m) return fail_with(fmt::format("{:#}", m.error()));
        // The preview returns one slice, but mask_to_volume_grid takes a list indexed by stack
        // slice. For k = 5 the list gets six entries, with 0 to 4 left empty and the mask at 5.
        masks.resize(k + 1);
        masks[k] = std::move(*m);
        slices_run = 1;
    } else {
        auto seg = (*engine)->propagate(*prepared, k, prompt, options, progress);
        if (!seg) return fail_with(fmt::format("{:#}", seg.error()));
        masks = std::move(seg->masks);
        slices_run = seg->slices_run;
    }
    // The voxel count and the digest below are taken from this mask on the series' own grid, not
    // from the masks on the stack.
    const auto mask = prepared->mask_to_volume_grid(masks, vol);
    if (!mask) return fail_with(fmt::format("{:#}", mask.error()));
    // The clock has run since before the folder was read, so the seconds include loading the study
    // and the weights as well as the segmentation.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    J j;
    j["device"] = (*engine)->label();
    // The position in the prepared stack, not the Z given on the command line.
    j["prompted_slice"] = k;
    j["slices_run"] = slices_run;
    j["voxels"] = static_cast<std::size_t>(std::count(mask->begin(), mask->end(), std::uint8_t{1}));
    j["mask_sha256"] = hash::sha256(std::span<const std::uint8_t>(*mask));
    j["seconds"] = text::plain(seconds);
    j["peak_memory_mb"] = text::plain(peak_memory_mb());
    print_json(j);
    return 0;
}

Register reg("medsam2",
             {"medsam2 DIR --models DIR --slice Z --box X0,Y0,X1,Y1 [--checkpoint N] [--click X,Y,L]... "
              "[--each-way N | --range A,B] [--one-way] [--largest] [--threshold T] [--device auto|cpu|gpu] "
              "[--preview]",
              "MedSAM2 tracking of a boxed object from slice Z through the folder's image series: device, slices run, "
              "voxels, seconds, peak memory, mask SHA-256",
              run_medsam2});

}  // namespace
}  // namespace qrv::dev
