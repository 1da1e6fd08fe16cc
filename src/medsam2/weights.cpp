/*
 * Turns a checkpoint index into a loaded weight map. The index is checked in checkpoint_name
 * alone, and both the cache name and the download address are built from its result, so an index
 * out of range fails alike on each path. load and is_ready look for the same cache file in the
 * folder.
 */
#include "medsam2/weights.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>

namespace qrv::medsam2::weights {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, kCheckpoints> kNames{
    "MedSAM2_latest.pt",
    "MedSAM2_CTLesion.pt",
    "MedSAM2_MRI_LiverLesion.pt",
    "MedSAM2_2411.pt",
};

}  // namespace

Result<std::string> checkpoint_name(std::size_t index) {
    if (index >= kCheckpoints) return fail("no MedSAM2 checkpoint {}", index);
    return std::string(kNames[index]);
}

Result<std::string> cache_name(std::size_t index) {
    QRV_TRY(std::string name, checkpoint_name(index));
    if (const auto at = name.rfind(".pt"); at != std::string::npos) name.resize(at);
    return fmt::format("{}.safetensors", name);
}

Result<nn::cache::RemoteFile> checkpoint_file(std::size_t index, std::string_view hub) {
    QRV_TRY(const std::string name, checkpoint_name(index));
    return nn::cache::RemoteFile{name, fmt::format("{}/wanglab/MedSAM2/resolve/main/{}", hub, name), kCheckpointBytes};
}

Result<nn::cache::WeightMap> load(std::size_t index, const fs::path& folder, progress::ProgressSink& progress,
                                  std::string_view hub) {
    QRV_TRY(const nn::cache::RemoteFile file, checkpoint_file(index, hub));
    QRV_TRY(const std::string cache, cache_name(index));
    // ensure_converted calls this only when the folder holds no cache, so a cached checkpoint
    // needs no download. Capturing by reference holds because that call ends before this function
    // returns.
    nn::cache::ObtainCheckpoint obtain = [&]() -> Result<fs::path> { return file.ensure(folder, progress); };
    return nn::cache::ensure_converted(folder / cache, nn::cache::medsam2_spec(), obtain, progress);
}

bool is_ready(std::size_t index, const fs::path& folder) {
    const auto cache = cache_name(index);
    if (!cache) return false;
    std::error_code ec;
    // A file system error counts as not ready, like an index out of range.
    return fs::is_regular_file(folder / *cache, ec) && !ec;
}

}  // namespace qrv::medsam2::weights
