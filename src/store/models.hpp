// The model-weights folder: the fixed inventory of downloadable assets (organ and body-outline
// models, SegVol weights and tokenizer, MedSAM2 checkpoints), what of each lies on disk, and the
// operations of the downloaded-models window and of the viewer's start-up. Downloads and
// conversions are the engines' own loaders; `ensure` only picks the loader and the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "store/download.hpp"

namespace qrv::models {

enum class Engine { TotalSegmentator, SegVol, Medsam2 };

// "totalsegmentator", "segvol", "medsam2": the engine's folder under the models root.
std::string_view folder_of(Engine e);
// "autoseg_models", "segvol_model", "medsam2_model": its folder in the older layout.
std::string_view legacy_folder_of(Engine e);

// One entry of the organ-model catalogue: its name (also its folder), label and download size.
struct OrganSpec {
    std::string name;
    std::string label;
    std::uint64_t size = 0;
};
// The ten organ and body-outline models, in catalogue order.
const std::vector<OrganSpec>& organ_catalogue();

// How `ensure` fetches an asset.
struct OrganModel {
    OrganSpec spec;
};
struct SegVolWeights {};
struct SegVolTokenizer {};
struct Medsam2Checkpoint {
    int index = 0;  // 0 latest, 1 ct-lesion, 2 mri-liver, 3 2411
};
using Source = std::variant<OrganModel, SegVolWeights, SegVolTokenizer, Medsam2Checkpoint>;

struct ModelAsset {
    std::string id;     // engine folder, "/", short name
    std::string label;
    std::vector<std::string> files;               // all present = usable
    std::vector<std::string> intermediate_files;  // not needed once complete
    Source source;
    std::string description;
    std::string key;  // subfolder under the engine folder; empty = the engine folder itself
    std::uint64_t size = 0;
    Engine engine = Engine::TotalSegmentator;

    // root/engine folder[/key]
    std::filesystem::path folder(const std::filesystem::path& root) const;
};

struct AssetStatus {
    std::uint64_t bytes = 0;        // files and intermediate files that exist
    std::uint64_t spare_bytes = 0;  // intermediate files, when complete
    bool complete = false;
    bool partial = false;
    bool operator==(const AssetStatus&) const = default;
};

// The sixteen assets, built anew on every call.
std::vector<ModelAsset> inventory();
// Metadata only: at most four files per asset, none opened.
AssetStatus status(const ModelAsset& asset, const std::filesystem::path& root);

// The engines' weight loaders, which live above this layer; each gets the engine folder (the
// models root joined with the engine's folder) and the caller's progress sink, and returns only
// success or its error. The network layer provides them; an empty one means "not built in".
struct Loaders {
    std::function<Status(const OrganSpec&, const std::filesystem::path&, progress::ProgressSink&)> organ;
    std::function<Status(const std::filesystem::path&, progress::ProgressSink&)> segvol_weights;
    std::function<Status(int, const std::filesystem::path&, progress::ProgressSink&)> medsam2;
    // Where the tokenizer files are published.
    std::string hub = std::string(nn::cache::kDefaultHub);
};

// Fetches (or, when already there, verifies) one asset through its loader. The tokenizer is
// fetched here: "vocab.json", then "merges.txt". The loader's error is returned unchanged.
Status ensure(const ModelAsset& asset, const std::filesystem::path& root, progress::ProgressSink& sink,
              const Loaders& loaders = {});
// Deletes the asset's files and intermediate files (stopping at the first failure, "remove {}"),
// then its own subfolder when emptied. Returns the bytes freed.
Result<std::uint64_t> remove(const ModelAsset& asset, const std::filesystem::path& root);
// Deletes the intermediate files of a complete asset; 0 and nothing deleted otherwise.
Result<std::uint64_t> free_spare(const ModelAsset& asset, const std::filesystem::path& root);
// "999 B", "1.00 kB", "55.6 kB", "724 MB" (steps of 1000).
std::string human_bytes(std::uint64_t n);
// The trimmed setting as a path, or data_dir()/models when blank.
std::filesystem::path root_from_setting(std::string_view setting);
// Moves each engine's folder of the older layout (beside the program) into the root when the
// new folder does not exist yet; returns the engines moved. Never fails.
std::vector<Engine> migrate_legacy_layout(const std::filesystem::path& root);
// The same with the program folder given (for tests).
std::vector<Engine> migrate_legacy_layout(const std::filesystem::path& root, const std::filesystem::path& app_dir);

}  // namespace qrv::models
