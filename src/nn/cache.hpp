// The weight cache: every network's weights as one safetensors file of 32-bit floats, converted
// once from the published checkpoint and loaded directly from then on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "nn/pickle.hpp"

namespace qrv::nn::cache {

// One weight tensor: shape (outermost first; empty = scalar) and its floats in row-major order.
struct WTensor {
    std::vector<std::size_t> shape;
    std::vector<float> data;
};

// Hashing that accepts string views, so look-ups need no temporary string.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// Tensor name -> tensor, one model's weights.
using WeightMap = std::unordered_map<std::string, WTensor, NameHash, std::equal_to<>>;

// What a model family tells the conversion.
struct ConvertSpec {
    std::string state_key;  // empty: the checkpoint's root is the state dictionary
    std::function<bool(std::string_view name, const pickle::TensorMeta& meta)> filter;
    std::function<std::string(std::string_view name)> rename;
    std::string label;  // names the model in progress texts
    // A checkpoint whose pickle names globals beyond those of plain tensors and dictionaries (a
    // program's functions such as os.system or eval: never run, but no weights file needs them)
    // is refused unless this is set.
    bool allow_foreign_globals = false;
};

// The families' rules.
ConvertSpec organ_spec(std::string label);
ConvertSpec medsam2_spec();
ConvertSpec segvol_spec();

// How a family obtains its checkpoint file (download, unpacking, …).
using ObtainCheckpoint = std::function<Result<std::filesystem::path>()>;

// Loads the cache when it is present; otherwise obtains the checkpoint, converts it and writes
// the cache. Holds an advisory lock ("{cache}.lock") while it works, so two processes sharing the
// models folder convert once: the second waits (polling for cancellation), then loads.
Result<WeightMap> ensure_converted(const std::filesystem::path& cache_path, const ConvertSpec& spec,
                                   const ObtainCheckpoint& obtain, progress::ProgressSink& progress);

// Reads the checkpoint, keeps and renames its tensors as `spec` says, writes the cache, returns the map.
Result<WeightMap> convert_checkpoint(const std::filesystem::path& checkpoint, const std::filesystem::path& cache_path,
                                     const ConvertSpec& spec, progress::ProgressSink& progress);

// One tensor to write: its bytes are little-endian F32.
struct TensorView {
    std::string_view name;
    std::span<const std::size_t> shape;
    std::span<const std::uint8_t> data;
};

// Floats as little-endian bytes.
std::vector<std::uint8_t> pack_le(std::span<const float> values);

// The whole file: sorted by name, compact header padded with spaces to a multiple of 8.
Result<std::string> serialize_safetensors(std::vector<TensorView> tensors);
// Writes the file under "{stem}.safetensors.tmp" (the extension replaced) and renames it into place.
Status save_safetensors(const std::filesystem::path& path, std::vector<TensorView> tensors);
Status save_tensor_map(const std::filesystem::path& path, const WeightMap& map);

// Reads a safetensors file ("F32" and "F16" tensors) into a weight map.
Result<WeightMap> load_safetensors(const std::filesystem::path& path);
// The same over bytes already in memory (no "read"/"parse" path contexts).
Result<WeightMap> parse_safetensors(std::string_view bytes);

// The temporary name a cache is written under: the extension replaced by "safetensors.tmp".
std::filesystem::path temp_path(const std::filesystem::path& cache_path);

}  // namespace qrv::nn::cache
