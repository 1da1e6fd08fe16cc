// The four published checkpoints of the segmentation network: their names, their downloads, the
// conversion of the chosen one into the weight cache beside it, and the read of that cache.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "nn/cache.hpp"
#include "store/download.hpp"

namespace qrv::medsam2::weights {

inline constexpr std::size_t kCheckpoints = 4;
inline constexpr std::uint64_t kCheckpointBytes = 155851016;

// "MedSAM2_latest.pt", "MedSAM2_CTLesion.pt", "MedSAM2_MRI_LiverLesion.pt", "MedSAM2_2411.pt";
// an index above 3 gives "no MedSAM2 checkpoint {}".
Result<std::string> checkpoint_name(std::size_t index);
// The checkpoint's name up to its last ".pt", then ".safetensors".
Result<std::string> cache_name(std::size_t index);

// The checkpoint as a download from the model host `hub` (a setting; tests serve it on loopback).
Result<nn::cache::RemoteFile> checkpoint_file(std::size_t index, std::string_view hub = nn::cache::kDefaultHub);

// The weight map of checkpoint `index` from its cache in `folder`, converting the checkpoint in
// the same folder first (downloaded from `hub` when missing) when there is no cache yet. Errors of
// the download, the conversion and the read pass through unchanged.
Result<nn::cache::WeightMap> load(std::size_t index, const std::filesystem::path& folder,
                                  progress::ProgressSink& progress, std::string_view hub = nn::cache::kDefaultHub);

// Whether the cache of checkpoint `index` is a regular file in `folder`; never fails.
bool is_ready(std::size_t index, const std::filesystem::path& folder);

}  // namespace qrv::medsam2::weights
