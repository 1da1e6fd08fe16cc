// The catalogue of the ten published organ and body-outline models and their preparation: a
// model's archive is downloaded into its own folder under the organ-model folder, unpacked, its
// checkpoint converted once into the weight cache and its plans parsed. Also the model-set
// choice of an organ run, `Variant`.
//
// A model folder holds "model.safetensors" and "plans.json" once ready; while it is prepared it
// may also hold "download.zip.tmp" and "checkpoint.tmp.pth". Archive entry names never become
// paths: only those fixed names are written, and only inside the model's folder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "autoseg/config.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"
#include "nn/cache.hpp"
#include "store/models.hpp"

namespace qrv::autoseg {

// One catalogue entry.
struct ModelSpec {
    std::string id;     // key and folder name
    std::string label;  // shown in progress texts and error contexts
    std::string url;    // the weights archive (a setting; see model_url)
    std::uint64_t size_bytes = 0;
    std::size_t class_offset = 0;  // added to non-zero labels when part models merge

    bool operator==(const ModelSpec&) const = default;
};

// The model set of one organ run, stored in one byte.
enum class Variant : std::uint8_t { Fast = 0, High = 1, Preview = 2 };

// Flags of the five part models: organs, vertebrae, cardiac, muscles, ribs.
using PartFlags = std::array<bool, 5>;

// "3 mm (fast)", "1.5 mm (high quality)", "6 mm (preview)".
std::string_view variant_label(Variant v);
// Fast: total_3mm; Preview: total_6mm; High: the part models whose flag is set, in catalogue order.
std::vector<ModelSpec> variant_specs(Variant v, const PartFlags& parts);

struct LoadedModel {
    ModelConfig config;
    ModelSpec spec;
    nn::cache::WeightMap weights;
};

namespace weights {

// Names of the files in a model's folder.
inline constexpr std::string_view kCacheFile = "model.safetensors";
inline constexpr std::string_view kPlansFile = "plans.json";
inline constexpr std::string_view kArchiveFile = "download.zip.tmp";
inline constexpr std::string_view kCheckpointFile = "checkpoint.tmp.pth";

// The settings of the download addresses: QRV_MODEL_URL_{ID in upper case} names one model's
// archive; otherwise the archive is "{base}/{release}/{archive file}", the base being
// QRV_MODEL_BASE_URL when it is set and the published release host's address when it is not. A
// base set to the empty text turns the downloads off: a model that is not yet prepared then says
// which setting to give.
inline constexpr std::string_view kBaseUrlVariable = "QRV_MODEL_BASE_URL";
inline constexpr std::string_view kDefaultBaseUrl = "https://github.com/wasserth/TotalSegmentator/releases/download";

// The download address of a model's archive under the current settings ("" for an unknown id, or
// when the downloads are turned off).
std::string model_url(std::string_view id);

// The ten entries in catalogue order (addresses read from the settings on every call).
std::vector<ModelSpec> all_specs();

// Both kept files are regular files (links followed) in root/id. Contents are not checked.
bool is_cached(const ModelSpec& spec, const std::filesystem::path& root);

// Loads the model from root/id, downloading, unpacking and converting it first when the weight
// cache is absent (under the cache's lock, so two programs prepare a model once). Errors of the
// preparation read "prepare model '{label}': …".
Result<LoadedModel> ensure_model(const ModelSpec& spec, const std::filesystem::path& root,
                                 progress::ProgressSink& progress);

// The models inventory's fetch action for an organ model (the `organ` entry of
// `models::Loaders`): `ensure_model` for the catalogue entry of that name in the engine folder.
Status fetch_for_inventory(const models::OrganSpec& organ, const std::filesystem::path& engine_folder,
                           progress::ProgressSink& progress);

// Downloads the archive into folder/"download.zip.tmp", validates and writes "plans.json",
// unpacks the fold-0 checkpoint into "checkpoint.tmp.pth" and returns its path.
Result<std::filesystem::path> download_and_unpack(const ModelSpec& spec, const std::filesystem::path& folder,
                                                  progress::ProgressSink& progress);

}  // namespace weights
}  // namespace qrv::autoseg
