// Pixel data of one image: decoding (compressed data through the registered decoders), the pixel
// module, and the conversion of stored samples to rescaled values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "dicom/elements.hpp"

class DcmDataset;
class DcmItem;

namespace qrv::pixels {

// ---- pixel data -------------------------------------------------------------------------------

// Native pixel data of one image after decoding, with what the conversion needs.
struct Decoded {
    const std::uint8_t* data = nullptr;  // owned by the data set
    std::size_t bytes = 0;
    std::size_t rows = 0;
    std::size_t cols = 0;
    long frames = 1;
    int bits_allocated = 0;
    int bits_stored = 0;
    int high_bit = 0;
    bool is_signed = false;
    double slope = 1.0;
    double intercept = 0.0;
};

// The most pixels one compressed frame may declare (2^28, a 16384 × 16384 image): the decoder
// allocates what the header declares before it reads a byte of the data.
inline constexpr std::uint64_t kMaxFramePixels = std::uint64_t{1} << 28;

// The most fragments compressed pixel data of the module `d` may hold: per frame,
// kFragmentsPerFrame and one for each kBytesPerFragment bytes of the frame decoded (three samples
// per pixel counted, whatever the image holds). More is refused before decoding.
inline constexpr std::uint64_t kFragmentsPerFrame = 16;
inline constexpr std::uint64_t kBytesPerFragment = 256;
std::uint64_t max_fragments(const Decoded& d);

// Decodes the pixel data of `ds` to its native form (compressed data through the registered
// decoders) and reads the pixel module. The data stays owned by the data set. Compressed data
// whose frames declare more than kMaxFramePixels pixels, more frames than it has fragments or
// more fragments than max_fragments allows is refused before decoding.
Result<Decoded> decode(DcmDataset& ds);

// Checks that the decoded data holds rows × columns samples of 8, 16 or 32 bits, naming the
// file as `shown`: "convert pixels of {shown}: Bits Allocated {} is not supported" or "pixel
// buffer smaller than Rows×Columns in {shown}".
Status check_samples(const Decoded& d, std::string_view shown);

// The first `n` samples (n ≤ bytes / (bits_allocated / 8); 8, 16 or 32 bits allocated) as
// 32-bit floats with the modality rescale applied, in stored order.
void floats_of(const Decoded& d, std::size_t n, float* out);

// The pixel module of one header (rows, columns, frames, bits, sign, rescale), without the data.
Result<Decoded> pixel_module(const elements::ToolkitItem& ds);
Result<Decoded> pixel_module(const elements::FastItem& ds);

// ---- photometric interpretation ---------------------------------------------------------------

// One grey value per pixel from the samples of a decoded image, as its Photometric
// Interpretation, Samples per Pixel, Planar Configuration, palette and Modality LUT say.
struct Grey {
    Decoded d;                      // one sample per pixel; its data may point into `own`
    std::vector<std::uint8_t> own;  // the samples made here, when they are not the stored ones
    // What was done to the stored samples, as a sentence without the file's name ("RGB colour
    // is shown as its luminance …"); empty when they are taken as stored.
    std::string note;
    bool monochrome1 = false;  // stored with the lowest value white
};

// The samples of `d` (decoded from `ds`) as one grey value per pixel:
// - MONOCHROME1 and MONOCHROME2 as stored (monochrome1 set for the first);
// - a Modality LUT Sequence applied to each stored value in place of the rescale;
// - RGB (interleaved or by plane) as its luminance 0.299 R + 0.587 G + 0.114 B, rounded;
// - YBR_FULL and YBR_FULL_422 as their Y, which is that luminance;
// - PALETTE COLOR through its three tables to that luminance.
// Refuses, with the reason, any other interpretation, segmented palettes, tables that do not
// hold what their descriptor declares and pixel data shorter than the samples it needs.
Result<Grey> grey_of(DcmItem& ds, const Decoded& d);

// The least and the greatest voxel a conversion wrote; a conversion of no samples gives the
// empty range {32767, -32768}.
struct Range {
    std::int16_t min = 32767;
    std::int16_t max = -32768;
    bool operator==(const Range&) const = default;
};

// The first `n` samples (checked by check_samples) as 16-bit voxels with the modality rescale
// applied: exactly in integers when every stored value fits after the intercept, otherwise
// through the toolkit's 32-bit float, rounded half away from zero and saturated (NaN gives 0).
// Returns the range of the voxels written, so the caller need not read them again. Large images
// are converted in chunks on the pool.
Range convert(const Decoded& d, std::size_t n, std::int16_t* out);

}  // namespace qrv::pixels
