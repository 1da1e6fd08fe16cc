// Snapshots of the central area: the screen pixels of a row or of all rows scaled to a print
// resolution and written as a PNG (with its density in a pHYs chunk) or a JPEG (JFIF density).
#pragma once

#include <cstdint>
#include <filesystem>

#include "app/state/record/record.hpp"
#include "base/error.hpp"

namespace qrv::app::snapshot {

using record::Picture;

// The picture scaled by `factor` with the separable Lanczos filter of window 3 (vertical pass
// first, f32 between the passes). Unchanged size, an empty picture or a short pixel buffer give
// an unchanged copy. Throws std::bad_alloc when the result does not fit in memory.
Picture resample(const Picture& pic, float factor);

// The output sizes of `resample` for a source size and factor.
std::uint32_t resampled_size(std::uint32_t size, float factor);

// The JPEG bytes of `pic` (alpha dropped), quality clamp(quality, 1, 100), JFIF density in dots
// per inch clamp(dpi, 1, 65535).
Result<std::string> encode_jpeg(const Picture& pic, std::uint32_t dpi, std::uint8_t quality);

// The files, written through a temporary sibling renamed into place; errors name the path.
Status write_png(const std::filesystem::path& path, const Picture& pic, std::uint32_t dpi);
Status write_jpeg(const std::filesystem::path& path, const Picture& pic, std::uint32_t dpi, std::uint8_t quality);

}  // namespace qrv::app::snapshot
