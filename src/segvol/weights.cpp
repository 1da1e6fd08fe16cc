/*
 * Locates the checkpoint and its converted cache in a model folder and loads the weight map from
 * them.
 */
#include "segvol/weights.hpp"

#include <system_error>

#include <fmt/format.h>

namespace qrv::segvol::weights {

namespace fs = std::filesystem;

nn::cache::RemoteFile checkpoint_file(std::string_view hub) {
    return {std::string(kCheckpointFile), fmt::format("{}/BAAI/SegVol/resolve/main/pytorch_model.bin", hub), 723565480};
}

nn::cache::ConvertSpec convert_spec() { return nn::cache::segvol_spec(); }

Result<nn::cache::WeightMap> load(const fs::path& folder, progress::ProgressSink& progress, std::string_view hub) {
    const nn::cache::RemoteFile file = checkpoint_file(hub);
    // The fetch is wrapped in a callback, so building it downloads nothing. It captures locals by
    // reference and must not outlive this call.
    nn::cache::ObtainCheckpoint obtain = [&]() -> Result<fs::path> { return file.ensure(folder, progress); };
    return nn::cache::ensure_converted(folder / kCacheFile, convert_spec(), obtain, progress);
}

bool is_ready(const fs::path& folder) {
    // The error_code overload reports a failed lookup as false where the plain one would throw.
    std::error_code ec;
    return fs::is_regular_file(folder / kCacheFile, ec) && !ec;
}

}  // namespace qrv::segvol::weights
