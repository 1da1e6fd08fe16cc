#include "study/loader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <numbers>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/ranges.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "base/default_init.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "dicom/dicomfile.hpp"
#include "dicom/elements.hpp"
#include "dicom/pixels.hpp"
#include "study/loader_internal.hpp"

namespace qrv::loader {

namespace fs = std::filesystem;
using detail::toolkit_only;
using elements::FastItem;
using elements::text_in;
using elements::ToolkitItem;
using elements::usable;
using geometry::Vec3;
using pixels::convert;
using pixels::pixel_module;

// =============================================================================================
// Series reconstruction
// =============================================================================================

namespace {

struct SliceRec {
    std::optional<double> thickness;
    std::optional<std::int32_t> acquisition;  // Acquisition Number
    std::string frame_of_reference_uid;
    base::UninitVector<std::int16_t> pixels;  // each slot written by the conversion
    Vec3 position;
    double depth = 0.0;
    std::size_t rows = 0;
    std::size_t cols = 0;
    Vec3 row_dir;
    Vec3 col_dir;
    std::array<double, 2> pixel_spacing{1.0, 1.0};
    std::optional<std::pair<float, float>> window;
    int16_t min_value = 32767;
    int16_t max_value = -32768;
    // The rescaled values, kept only when some of them are not whole numbers in the 16-bit
    // range (the voxels then hold them rounded and saturated), with their range.
    base::UninitVector<float> real;
    double real_min = 0.0;
    double real_max = 0.0;
    // The index of the plane of the volume block the voxels went to, when they went there rather
    // than to `pixels`.
    std::optional<std::size_t> slot;
    // What was done to the stored samples to give one grey value per pixel (colour to luminance,
    // a Modality LUT), empty when they were taken as stored; and whether the lowest value is white.
    std::string photometric_note;
    bool monochrome1 = false;
    double slope = 1.0;  // Rescale Slope: the step of its stored values
};

// A plane of the volume block to convert a slice's voxels into: taken only by a slice of
// exactly `size` voxels.
struct Target {
    std::int16_t* data = nullptr;
    std::size_t size = 0;
    std::size_t slot = 0;
};

Vec3 unit_or_zero(const Vec3& v) { return v.normalized(); }

// Position, axes and depth along the normal of a slice at `position` with the six numbers of
// its Image Orientation (the standard axes without them).
void place(SliceRec& s, const Vec3& position, const double* orientation) {
    s.position = position;
    s.row_dir = {1.0, 0.0, 0.0};
    s.col_dir = {0.0, 1.0, 0.0};
    if (orientation) {
        s.row_dir = unit_or_zero({orientation[0], orientation[1], orientation[2]});
        s.col_dir = unit_or_zero({orientation[3], orientation[4], orientation[5]});
    }
    s.depth = s.position.dot(unit_or_zero(s.row_dir.cross(s.col_dir)));
}

// Position and axes of a slice from its header; false without an Image Position.
template <class Item>
bool placement_in(const Item& ds, SliceRec& s) {
    auto ipp = ds.f64s(DCM_ImagePositionPatient);
    if (!ipp || ipp->size() < 3) return false;
    auto iop = ds.f64s(DCM_ImageOrientationPatient);
    place(s, Vec3::from_slice(*ipp), iop && iop->size() >= 6 ? iop->data() : nullptr);
    return true;
}

bool whole(double x) { return std::isfinite(x) && x == std::nearbyint(x); }

// After the conversion to 16 bits: keeps the slice's rescaled values beside its voxels when the
// conversion could not hold them exactly (a fraction, or a value saturated at the 16-bit limits).
// Whole rescale parameters with no voxel at a limit are exact without looking further, which is
// the case of nearly every CT and MR slice.
void keep_real_values(const Decoded& d, std::size_t n, const std::int16_t* voxels, SliceRec& s) {
    if (whole(d.slope) && whole(d.intercept) && s.min_value > -32768 && s.max_value < 32767) return;
    base::UninitVector<float> real(n);  // every value written below
    floats_of(d, n, real.data());
    bool exact = true;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t i = 0; i < n; ++i) {
        float& v = real[i];
        if (!std::isfinite(v)) v = 0.0f;  // as the 16-bit conversion does with NaN
        exact = exact && v == static_cast<float>(voxels[i]);
        lo = std::min(lo, static_cast<double>(v));
        hi = std::max(hi, static_cast<double>(v));
    }
    if (exact || n == 0) return;
    s.real = std::move(real);
    s.real_min = lo;
    s.real_max = hi;
}

// One slice from its header and the pixel data `decode` gives, which must stay valid until the
// voxels have been converted.
template <class Item, class Decode>
Result<SliceRec> slice_in(const Item& ds, const std::string& shown, const Target& target, Decode&& decode_pixels) {
    SliceRec s;
    if (!placement_in(ds, s)) return fail("missing ImagePositionPatient in {}", shown);
    if (auto ps = ds.f64s(DCM_PixelSpacing); ps && ps->size() >= 2) s.pixel_spacing = {(*ps)[1], (*ps)[0]};

    auto centre = ds.f64s(DCM_WindowCenter);
    auto width = ds.f64s(DCM_WindowWidth);
    if (centre && width && !centre->empty() && !width->empty() && width->front() > 1.0)
        s.window = std::pair{static_cast<float>(centre->front()), static_cast<float>(width->front())};

    QRV_TRY_CTX(Decoded d, decode_pixels(), "decode pixel data of {}", shown);
    if (d.frames > 1) return fail("multi-frame image {} not supported as part of a series", shown);
    QRV_CHECK(check_samples(d, shown));
    const std::size_t n = d.rows * d.cols;
    s.rows = d.rows;
    s.cols = d.cols;
    s.frame_of_reference_uid = text_in(ds, DCM_FrameOfReferenceUID);
    s.thickness = ds.f64(DCM_SliceThickness);
    s.acquisition = ds.i32(DCM_AcquisitionNumber);
    // Straight into the block when the slice fits its plane: the pages are first touched here,
    // on this worker, and the voxels are not copied again.
    std::int16_t* out = nullptr;
    if (target.data && n == target.size) {
        out = target.data;
        s.slot = target.slot;
    } else {
        s.pixels.resize(n);
        out = s.pixels.data();
    }
    const pixels::Range range = convert(d, n, out);
    s.min_value = range.min;
    s.max_value = range.max;
    s.slope = d.slope;
    keep_real_values(d, n, out, s);
    return s;
}

// The read buffers of one series' load, handed from file to file, sparing each file a fresh
// zero-filled block (and its page faults); a buffer grown past ordinary slices is not kept. They
// are freed with the load: none stays with a worker after it.
class ReadBuffers {
public:
    std::vector<std::uint8_t> take() {
        const std::lock_guard lock(mutex_);
        if (free_.empty()) return {};
        std::vector<std::uint8_t> b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    void give(std::vector<std::uint8_t> b) {
        constexpr std::size_t kKeptBuffer = std::size_t{16} << 20;
        if (b.capacity() == 0 || b.capacity() > kKeptBuffer) return;
        b.clear();
        const std::lock_guard lock(mutex_);
        try {
            free_.push_back(std::move(b));
        } catch (const std::bad_alloc&) {
            // No room to keep it: free the buffer now; the next file makes its own.
            std::vector<std::uint8_t>().swap(b);
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> free_;
};

// A file read through the fast reader into a buffer of the load's, given back at the end.
struct PooledRead {
    std::optional<dicomfile::Parsed> file;
    ReadBuffers& buffers;

    PooledRead(const fs::path& path, dicomfile::Extent extent, ReadBuffers& b)
        : file(dicomfile::read_fast(path, extent, 0, b.take())), buffers(b) {}
    PooledRead(int fd, dicomfile::Extent extent, ReadBuffers& b)
        : file(dicomfile::read_fast(fd, extent, 0, b.take())), buffers(b) {}
    ~PooledRead() {
        if (file) buffers.give(std::move(file->bytes));
    }
    PooledRead(const PooledRead&) = delete;
    PooledRead& operator=(const PooledRead&) = delete;
};

// A slice through the fast reader: only native pixel data in a little endian transfer syntax
// (on a little endian machine, where the file's bytes are the samples as the toolkit holds
// them), and only when everything succeeds; otherwise nothing, and the toolkit reads the file.
std::optional<SliceRec> read_slice_fast(const fs::path& path, int fd, const std::string& shown, const Target& target,
                                        ReadBuffers& buffers) {
    if constexpr (std::endian::native != std::endian::little) return std::nullopt;
    PooledRead read = fd >= 0 ? PooledRead(fd, dicomfile::Extent::Whole, buffers)
                              : PooledRead(path, dicomfile::Extent::Whole, buffers);
    auto& file = read.file;
    if (!file) return std::nullopt;
    if (file->big_endian || file->encapsulated || !file->pixel_data || !usable(*file)) return std::nullopt;
    const dicomfile::Element& pd = *file->pixel_data;
    if (!file->implicit_vr && !(pd.vr[0] == 'O' && (pd.vr[1] == 'W' || pd.vr[1] == 'B'))) return std::nullopt;
    const FastItem ds{&*file, &file->elements};
    // Grey samples taken as stored only: colour, palettes and Modality LUTs go to the toolkit.
    const std::string photometric = ds.str(DCM_PhotometricInterpretation).value_or("MONOCHROME2");
    if (ds.i32(DCM_SamplesPerPixel).value_or(1) != 1 || ds.exists(DCM_ModalityLUTSequence) ||
        (photometric != "MONOCHROME2" && photometric != "MONOCHROME1"))
        return std::nullopt;
    auto slice = slice_in(ds, shown, target, [&]() -> Result<Decoded> {
        QRV_TRY(Decoded d, pixel_module(ds));
        d.data = file->bytes.data() + pd.at;
        d.bytes = pd.length;
        return d;
    });
    if (!slice) return std::nullopt;
    slice->monochrome1 = photometric == "MONOCHROME1";
    return std::move(*slice);
}

// `fd`, when not -1, is the open file at `path` that the fast reader reads.
Result<SliceRec> read_slice(const fs::path& path, const Target& target, int fd, ReadBuffers& buffers) {
    const std::string shown = text::lossy_utf8(path);
    try {
        if (!toolkit_only.load(std::memory_order_relaxed))
            if (auto fast = read_slice_fast(path, fd, shown, target, buffers)) return std::move(*fast);
        QRV_TRY(dicomfile::File file, dicomfile::open(path));
        DcmDataset& ds = *file->getDataset();
        std::optional<pixels::Grey> grey;  // holds the samples made from colour or a table
        auto slice = slice_in(ToolkitItem{&ds}, shown, target, [&]() -> Result<Decoded> {
            QRV_TRY(const Decoded d, decode(ds));
            QRV_TRY(grey, pixels::grey_of(ds, d));
            return grey->d;
        });
        if (slice && grey) {
            slice->photometric_note = std::move(grey->note);
            slice->monochrome1 = grey->monochrome1;
        }
        return slice;
    } catch (const std::bad_alloc&) {
        return fail("not enough memory to read {}", shown);
    }
}

// A slice's place and size from its header alone (through the fast reader), for planning
// where its voxels go before any is decoded.
std::optional<SliceRec> header_of(const fs::path& path, ReadBuffers& buffers) {
    PooledRead read(path, dicomfile::Extent::Header, buffers);
    auto& file = read.file;
    if (!file || !usable(*file)) return std::nullopt;
    const FastItem ds{&*file, &file->elements};
    SliceRec s;
    auto rows = ds.i32(DCM_Rows);
    auto cols = ds.i32(DCM_Columns);
    if (!rows || !cols || *rows <= 0 || *cols <= 0 || !placement_in(ds, s)) return std::nullopt;
    // A header may claim far more pixels than any frame holds (a few kilobytes declaring 65535 ×
    // 65535): such a slice is left out of the plan, so no block is made for it before its pixel
    // data is read and refused.
    if (std::uint64_t{static_cast<std::uint32_t>(*rows)} * static_cast<std::uint32_t>(*cols) > pixels::kMaxFramePixels)
        return std::nullopt;
    s.rows = static_cast<std::size_t>(*rows);
    s.cols = static_cast<std::size_t>(*cols);
    return s;
}

// A slice's place and size as the header scan found them.
SliceRec head_from(const detail::ScannedSlice& scanned) {
    SliceRec s;
    const auto& p = scanned.position;
    const auto& orientation = scanned.placement.orientation;
    place(s, {p[0], p[1], p[2]}, orientation ? orientation->data() : nullptr);
    s.rows = scanned.placement.rows;
    s.cols = scanned.placement.cols;
    return s;
}

// Ascending, with not-a-number after every number so the order stays a strict weak ordering.
bool depth_less(double a, double b) { return (!std::isnan(a) && std::isnan(b)) || a < b; }

// Two slices of one orientation: row and column directions within about 0.06°.
bool same_orientation(const SliceRec& a, const SliceRec& b) {
    return (a.row_dir - b.row_dir).length() < 1e-3 && (a.col_dir - b.col_dir).length() < 1e-3;
}

// "axial", "coronal" or "sagittal" for a normal within about 8° of a patient axis; otherwise
// "oblique" with the row and column directions.
std::string orientation_name(const SliceRec& s) {
    const Vec3 n = unit_or_zero(s.row_dir.cross(s.col_dir));
    const double ax = std::abs(n.x), ay = std::abs(n.y), az = std::abs(n.z);
    if (az > 0.99) return "axial";
    if (ay > 0.99) return "coronal";
    if (ax > 0.99) return "sagittal";
    const auto r = [](double v) { return text::plain(std::round(v * 1000.0) / 1000.0); };
    return fmt::format("oblique {}\\{}\\{}\\{}\\{}\\{}", r(s.row_dir.x), r(s.row_dir.y), r(s.row_dir.z), r(s.col_dir.x),
                       r(s.col_dir.y), r(s.col_dir.z));
}

// The names of distinct orientations, told apart: orientations that `orientation_name` names alike
// (two axial ones, one turned or tilted a little) also give their row and column directions, with
// the fewest decimals (3 to 6) that tell them apart.
std::vector<std::string> orientation_names(const std::vector<SliceRec>& kinds) {
    std::vector<std::string> names;
    names.reserve(kinds.size());
    for (const SliceRec& k : kinds) names.push_back(orientation_name(k));
    std::vector<bool> shared(kinds.size(), false);
    for (std::size_t a = 0; a < kinds.size(); ++a)
        for (std::size_t b = a + 1; b < kinds.size(); ++b)
            if (names[a] == names[b]) shared[a] = shared[b] = true;
    const auto directions = [&](const SliceRec& s, int digits) {
        const double scale = std::pow(10.0, digits);
        const auto r = [&](double v) { return text::plain(std::round(v * scale) / scale); };
        return fmt::format("rows along {}\\{}\\{}, columns along {}\\{}\\{}", r(s.row_dir.x), r(s.row_dir.y),
                           r(s.row_dir.z), r(s.col_dir.x), r(s.col_dir.y), r(s.col_dir.z));
    };
    for (int digits = 3; digits <= 6; ++digits) {
        std::vector<std::string> told = names;
        for (std::size_t g = 0; g < kinds.size(); ++g)
            if (shared[g]) told[g] = fmt::format("{} ({})", names[g], directions(kinds[g], digits));
        bool apart = true;
        for (std::size_t a = 0; a < told.size() && apart; ++a)
            for (std::size_t b = a + 1; b < told.size() && apart; ++b) apart = told[a] != told[b];
        if (apart || digits == 6) return told;
    }
    return names;
}

// Keeps the slices of one orientation: the most numerous, the first file's on a tie (the slices
// are in file order). Slices of other orientations would not stack along one normal.
void one_orientation(std::vector<SliceRec>& slices, std::vector<std::string>* warnings) {
    std::vector<std::size_t> group(slices.size());
    std::vector<std::size_t> first, count;  // per group: its first slice and its size
    for (std::size_t i = 0; i < slices.size(); ++i) {
        std::size_t g = 0;
        while (g < first.size() && !same_orientation(slices[first[g]], slices[i])) ++g;
        if (g == first.size()) {
            first.push_back(i);
            count.push_back(0);
        }
        group[i] = g;
        ++count[g];
    }
    if (first.size() < 2) return;
    std::size_t best = 0;
    for (std::size_t g = 1; g < first.size(); ++g)
        if (count[g] > count[best]) best = g;
    if (warnings) {
        std::vector<SliceRec> kinds;
        kinds.reserve(first.size());
        for (const std::size_t f : first) kinds.push_back(slices[f]);
        const std::vector<std::string> names = orientation_names(kinds);
        std::vector<std::string> parts;
        parts.reserve(first.size());
        for (std::size_t g = 0; g < first.size(); ++g) parts.push_back(fmt::format("{} {}", count[g], names[g]));
        warnings->push_back(fmt::format(
            "The series holds slices of {} orientations ({}) - the {} {} slice(s) form the volume and {} slice(s) of "
            "other orientations were left out",
            first.size(), fmt::join(parts, ", "), count[best], names[best], slices.size() - count[best]));
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < slices.size(); ++i)
        if (group[i] == best) {
            if (kept != i) slices[kept] = std::move(slices[i]);
            ++kept;
        }
    slices.resize(kept);
}

// Slices at one position (within 0.01 mm along the normal) as runs of the depth-sorted list.
bool repeated_positions(const std::vector<SliceRec>& sorted) {
    for (std::size_t i = 1; i < sorted.size(); ++i)
        if (std::abs(sorted[i].depth - sorted[i - 1].depth) < 0.01) return true;
    return false;
}

// Several images at one position: when they belong to acquisitions of which each holds every
// position once, the most numerous acquisition (the first met along the normal on a tie) forms
// the volume; otherwise the first file at each position. With `pixels_of` (a slice's decoded
// voxels), the warning says how many of the images left out hold other pixels than the one kept.
using PixelsOf = std::function<const std::int16_t*(const SliceRec&)>;
void one_image_per_position(std::vector<SliceRec>& sorted, std::vector<std::string>* warnings,
                            const PixelsOf& pixels_of) {
    if (!repeated_positions(sorted)) return;
    const std::size_t before = sorted.size();
    // The acquisitions in the order met along the normal, with their slice counts; whether each
    // holds every one of its positions once.
    std::vector<std::optional<std::int32_t>> acquisitions;
    std::vector<std::size_t> counts;
    std::vector<double> last_depth;
    std::unordered_map<std::int64_t, std::size_t> index;
    bool each_once = true;
    for (const auto& s : sorted) {
        const std::int64_t key = s.acquisition ? *s.acquisition : std::numeric_limits<std::int64_t>::min();
        const auto [it, fresh] = index.try_emplace(key, acquisitions.size());
        if (fresh) {
            acquisitions.push_back(s.acquisition);
            counts.push_back(0);
            last_depth.push_back(std::numeric_limits<double>::quiet_NaN());
        }
        const std::size_t a = it->second;
        if (std::abs(s.depth - last_depth[a]) < 0.01) each_once = false;
        last_depth[a] = s.depth;
        ++counts[a];
    }
    each_once = each_once && acquisitions.size() > 1;
    if (each_once) {
        // On a tie, the acquisition met first along the normal wins.
        std::size_t best = 0;
        for (std::size_t a = 1; a < acquisitions.size(); ++a)
            if (counts[a] > counts[best]) best = a;
        const auto chosen = acquisitions[best];
        std::erase_if(sorted, [&](const SliceRec& s) { return s.acquisition != chosen; });
        if (warnings) {
            const auto name = [](const std::optional<std::int32_t>& a) {
                return a ? fmt::format("{}", *a) : std::string("without number");
            };
            constexpr std::size_t kShown = 8;
            std::vector<std::string> parts;
            for (std::size_t a = 0; a < acquisitions.size() && a < kShown; ++a)
                parts.push_back(fmt::format("{} ({} slice(s))", name(acquisitions[a]), counts[a]));
            if (acquisitions.size() > kShown) parts.push_back("…");
            warnings->push_back(fmt::format(
                "Images of {} acquisitions lie at the same positions (acquisitions {}) - acquisition {} forms the "
                "volume and {} slice(s) of the others were left out",
                acquisitions.size(), fmt::join(parts, ", "), name(chosen), before - sorted.size()));
        }
        if (!repeated_positions(sorted)) return;
    }
    std::size_t kept = 0, positions = 0, differing = 0;
    bool run = false;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (kept == 0 || !(std::abs(sorted[i].depth - sorted[kept - 1].depth) < 0.01)) {
            if (kept != i) sorted[kept] = std::move(sorted[i]);
            ++kept;
            run = false;
            continue;
        }
        if (!run) {
            ++positions;
            run = true;
        }
        if (pixels_of) {
            const std::size_t n = sorted[i].rows * sorted[i].cols;
            const std::int16_t* a = pixels_of(sorted[kept - 1]);
            const std::int16_t* b = pixels_of(sorted[i]);
            if (a && b && !std::equal(a, a + n, b)) ++differing;
        }
    }
    const std::size_t dropped = sorted.size() - kept;
    sorted.resize(kept);
    if (warnings)
        warnings->push_back(fmt::format(
            "{} position(s) hold more than one image (within 0.01 mm along the normal) - the first file at each "
            "position is kept and {} slice(s) were left out{}",
            positions, dropped,
            differing == 0 ? std::string()
                           : fmt::format("; {} of them hold other pixels than the image kept at their position, so "
                                         "the images there differ and the one shown may not be the one meant",
                                         differing)));
}

// Slices whose Pixel Spacing differs from the first's (by a micrometre or more) are named: the
// volume holds every slice at the first's spacing.
void spacing_warning(const std::vector<SliceRec>& slices, std::vector<std::string>& warnings) {
    if (slices.empty()) return;
    const auto& first = slices.front().pixel_spacing;
    std::size_t other = 0;
    const std::array<double, 2>* example = nullptr;
    for (const auto& s : slices)
        if (std::abs(s.pixel_spacing[0] - first[0]) >= 1e-3 || std::abs(s.pixel_spacing[1] - first[1]) >= 1e-3) {
            ++other;
            if (!example) example = &s.pixel_spacing;
        }
    if (other == 0) return;
    const auto mm = [](const std::array<double, 2>& p) {
        return fmt::format("{} × {} mm", text::plain(p[1]), text::plain(p[0]));
    };
    warnings.push_back(fmt::format(
        "Mixed pixel spacing: {} of the {} slice(s) have a Pixel Spacing other than the first slice's {} (such as {}); "
        "every slice is stacked at the first's spacing, so those slices are shown at the wrong size",
        other, slices.size(), mm(first), mm(*example)));
}

// Stacks the slices (given in file order) in place: keeps those of one orientation, drops those
// whose size differs from the first kept one's (returning how many), sorts the rest along the
// normal, and keeps one image per position. Each decision that leaves slices out is a warning
// when `warnings` is given.
std::size_t stack(std::vector<SliceRec>& slices, std::vector<std::string>* warnings = nullptr,
                  const PixelsOf& pixels_of = {}) {
    if (slices.empty()) return 0;
    one_orientation(slices, warnings);
    const std::size_t rows = slices.front().rows;
    const std::size_t cols = slices.front().cols;
    const auto mismatched = std::erase_if(slices, [&](const SliceRec& s) { return s.rows != rows || s.cols != cols; });
    std::stable_sort(slices.begin(), slices.end(),
                     [](const SliceRec& a, const SliceRec& b) { return depth_less(a.depth, b.depth); });
    std::vector<std::string> later;
    one_image_per_position(slices, warnings ? &later : nullptr, pixels_of);
    if (warnings) {
        if (mismatched > 0)
            warnings->push_back(fmt::format("{} slice(s) with mismatched dimensions were dropped", mismatched));
        warnings->insert(warnings->end(), later.begin(), later.end());
        spacing_warning(slices, *warnings);
    }
    return mismatched;
}

// What was done to the slices' samples to give grey values, one sentence each, and a
// MONOCHROME1 series named: its values are kept as stored, where white is the lowest. Says
// whether every slice is MONOCHROME1 (the volume is then shown inverted).
bool photometric_warnings(const std::vector<SliceRec>& slices, std::vector<std::string>& warnings) {
    std::vector<std::pair<std::string, std::size_t>> notes;
    std::size_t inverted = 0;
    for (const auto& s : slices) {
        inverted += s.monochrome1 ? 1 : 0;
        if (s.photometric_note.empty()) continue;
        auto it =
            std::find_if(notes.begin(), notes.end(), [&](const auto& n) { return n.first == s.photometric_note; });
        if (it == notes.end())
            notes.emplace_back(s.photometric_note, 1);
        else
            ++it->second;
    }
    for (const auto& [note, count] : notes)
        warnings.push_back(fmt::format("{} of the {} slice(s): {}", count, slices.size(), note));
    if (inverted == slices.size())
        warnings.push_back(fmt::format(
            "The {} slice(s) are MONOCHROME1 (the lowest value is white): their values are kept as stored and shown "
            "inverted",
            slices.size()));
    else if (inverted > 0)
        warnings.push_back(
            fmt::format("{} of the {} slice(s) are MONOCHROME1 (the lowest value is white): their "
                        "values are kept as stored, and the volume is shown as the others, not inverted",
                        inverted, slices.size()));
    return inverted > 0 && inverted == slices.size();
}

// A real value at the volume's scale, rounded half away from zero within ±32767.
std::int16_t quantize(double real, double scale) {
    const double v = std::round(real / scale);
    if (!(v > -32767.0)) return v < 0.0 ? -32767 : 0;  // NaN gives 0
    return static_cast<std::int16_t>(std::min(v, 32767.0));
}

// A position along the normal for warnings, to 0.01 mm.
std::string z_text(double z) { return text::plain(std::round(z * 100.0) / 100.0); }

// Where the slices of a series with missing slices go: each to the plane of the median-spaced
// grid nearest its own position, as long as no two share a plane and the grid stays within four
// times the slice count (64 planes at least).
struct Layout {
    enum Outcome { Placed, TooLarge, Irregular } outcome = Irregular;
    std::vector<std::size_t> place;
    std::size_t planes = 0;
};

Layout grid_layout(const std::vector<SliceRec>& slices, double median) {
    Layout l;
    const double limit = static_cast<double>(std::max<std::size_t>(4 * slices.size(), 64));
    const double d0 = slices.front().depth;
    l.place.resize(slices.size());
    for (std::size_t k = 0; k < slices.size(); ++k) {
        const double q = std::round((slices[k].depth - d0) / median);
        if (std::isnan(q)) return l;
        if (!(q < limit)) {
            l.outcome = Layout::TooLarge;
            return l;
        }
        l.place[k] = static_cast<std::size_t>(q);
        if (k > 0 && l.place[k] <= l.place[k - 1]) return l;
    }
    l.planes = l.place.back() + 1;
    if (l.planes == slices.size()) return l;  // nothing missing: only uneven
    l.outcome = Layout::Placed;
    return l;
}

// "… 42 of 50 planes have no slice (z 10 to 94, 106 to 112, 118 to 145) …"
std::string missing_planes_warning(double d0, double median, const std::vector<std::size_t>& place,
                                   std::size_t planes) {
    std::vector<bool> taken(planes, false);
    for (std::size_t p : place) taken[p] = true;
    std::vector<std::string> runs;
    constexpr std::size_t kShownRuns = 8;
    std::size_t hidden = 0;
    for (std::size_t p = 0; p < planes;) {
        if (taken[p]) {
            ++p;
            continue;
        }
        std::size_t e = p;
        while (e + 1 < planes && !taken[e + 1]) ++e;
        if (runs.size() < kShownRuns) {
            const std::string a = z_text(d0 + static_cast<double>(p) * median);
            runs.push_back(e == p ? a : fmt::format("{} to {}", a, z_text(d0 + static_cast<double>(e) * median)));
        } else {
            ++hidden;
        }
        p = e + 1;
    }
    if (hidden > 0) runs.push_back("…");
    return fmt::format(
        "Missing slices: {} of {} planes have no slice (z {}) - each slice is placed on the median spacing "
        "({:.3f} mm) and the empty planes hold the series' minimum value",
        planes - place.size(), planes, fmt::join(runs, ", "), median);
}

// One slice shifted within its plane by (du, dv) pixels, resampled (bilinear) in place onto the
// lattice, voxels from outside the slice holding `fill`; `store` gives the stored value of a sample.
template <class T, class Store>
void shift_slice(T* to, std::size_t cols, std::size_t rows, double du, double dv, double fill, Store&& store) {
    const std::vector<T> from(to, to + rows * cols);
    const auto at = [&](std::ptrdiff_t i, std::ptrdiff_t j) -> double {
        if (i < 0 || j < 0 || i >= static_cast<std::ptrdiff_t>(cols) || j >= static_cast<std::ptrdiff_t>(rows))
            return fill;
        return from[static_cast<std::size_t>(j) * cols + static_cast<std::size_t>(i)];
    };
    for (std::size_t j = 0; j < rows; ++j)
        for (std::size_t i = 0; i < cols; ++i) {
            // Voxel (i, j) of the lattice is the point (i - du, j - dv) of the slice.
            const double a = static_cast<double>(i) - du, b = static_cast<double>(j) - dv;
            const double eps = 1e-6;
            if (a < -eps || b < -eps || a > static_cast<double>(cols - 1) + eps ||
                b > static_cast<double>(rows - 1) + eps) {
                to[j * cols + i] = store(fill);
                continue;
            }
            const double fa = std::floor(a + eps), fb = std::floor(b + eps);
            const double ta = std::max(0.0, a - fa), tb = std::max(0.0, b - fb);
            const auto ia = static_cast<std::ptrdiff_t>(fa), ib = static_cast<std::ptrdiff_t>(fb);
            const double v = (1 - ta) * (1 - tb) * at(ia, ib) + ta * (1 - tb) * (ta > 0 ? at(ia + 1, ib) : 0.0) +
                             (1 - ta) * tb * (tb > 0 ? at(ia, ib + 1) : 0.0) +
                             ta * tb * (ta > 0 && tb > 0 ? at(ia + 1, ib + 1) : 0.0);
            to[j * cols + i] = store(v);
        }
}

// Slices whose positions do not step along their normal (a gantry tilt): the volume's lattice
// is the first slice's, stacked along the normal, and each other slice lies shifted within its
// plane from where that lattice puts it. Where the shift matters (see stack_shift), each slice
// is resampled (bilinear) onto the lattice, the values kept as stored (`real`, when not null)
// alike, voxels that come from outside the slice holding `fill` (`real_fill`), and a warning
// names the tilt; below that the slices are kept as stored, and a warning says how far their
// positions depart when it is a twentieth of a pixel or more.
void shear_onto_lattice(const std::vector<SliceRec>& kept, const std::vector<std::size_t>& place, std::size_t cols,
                        std::size_t rows, std::int16_t fill, std::int16_t* voxels, float* real, double real_fill,
                        std::vector<std::string>& warnings) {
    if (kept.size() < 2) return;
    const SliceRec& first = kept.front();
    std::vector<Vec3> at(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) at[k] = kept[k].position;
    const auto stack = stack_shift(at, first.row_dir, first.col_dir, first.pixel_spacing[0], first.pixel_spacing[1]);
    if (!stack) return;
    constexpr double kNamedShift = 0.05;  // pixels: positions written to a few decimals depart less
    if (!stack->resample) {
        if (stack->largest_pixels >= kNamedShift)
            warnings.push_back(fmt::format(
                "Slice positions: the slices lie up to {:.3f} mm ({:.2f} of a pixel) within their planes from a "
                "straight stack along their normal, with a shear of {:.2f} of a pixel over the series; they are kept "
                "as stored, not resampled",
                stack->largest_mm, stack->largest_pixels, stack->shear_pixels));
        return;
    }
    const std::size_t plane = rows * cols;
    par::for_each_index(kept.size(), [&](std::size_t k) {
        const auto [du, dv] = stack->shift[k];
        if (du == 0.0 && dv == 0.0) return;
        shift_slice(voxels + place[k] * plane, cols, rows, du, dv, fill,
                    [](double v) { return static_cast<std::int16_t>(std::clamp(std::round(v), -32768.0, 32767.0)); });
        if (real)
            shift_slice(real + place[k] * plane, cols, rows, du, dv, real_fill,
                        [](double v) { return static_cast<float>(v); });
    });
    const Vec3 normal = unit_or_zero(first.row_dir.cross(first.col_dir));
    const Vec3 step = unit_or_zero(kept.back().position - first.position);
    const double tilt = std::acos(std::clamp(std::abs(step.dot(normal)), 0.0, 1.0)) * 180.0 / std::numbers::pi;
    warnings.push_back(fmt::format(
        "Gantry tilt: the slices' positions step {:.2f}° away from their normal, so each slice was resampled onto a "
        "regular grid along the normal (moved up to {:.2f} mm within its plane; voxels from outside a slice hold the "
        "series' minimum)",
        tilt, stack->largest_mm));
}

}  // namespace

std::optional<StackShift> stack_shift(std::span<const Vec3> positions, const Vec3& row_dir, const Vec3& col_dir,
                                      double spacing_x, double spacing_y) {
    if (positions.size() < 2 || !(spacing_x > 0.0) || !(spacing_y > 0.0)) return std::nullopt;
    const Vec3 normal = unit_or_zero(row_dir.cross(col_dir));
    const Vec3 first = positions.front();
    StackShift out;
    out.shift.resize(positions.size());
    std::vector<double> along(positions.size());
    for (std::size_t k = 0; k < positions.size(); ++k) {
        const Vec3 off = positions[k] - first;
        out.shift[k] = {off.dot(row_dir) / spacing_x, off.dot(col_dir) / spacing_y};
        along[k] = off.dot(normal);
        if (!std::isfinite(out.shift[k][0]) || !std::isfinite(out.shift[k][1]) || !std::isfinite(along[k]))
            return std::nullopt;
        out.largest_pixels = std::max({out.largest_pixels, std::abs(out.shift[k][0]), std::abs(out.shift[k][1])});
        out.largest_mm = std::max(out.largest_mm, std::hypot(out.shift[k][0] * spacing_x, out.shift[k][1] * spacing_y));
    }
    // The shear: the slope of a line fitted (least squares) to each shift against the distance
    // along the normal, times the stack's extent.
    const auto n = static_cast<double>(positions.size());
    double mean_a = 0.0, mean_u = 0.0, mean_v = 0.0;
    for (std::size_t k = 0; k < positions.size(); ++k) {
        mean_a += along[k] / n;
        mean_u += out.shift[k][0] / n;
        mean_v += out.shift[k][1] / n;
    }
    double saa = 0.0, sau = 0.0, sav = 0.0;
    for (std::size_t k = 0; k < positions.size(); ++k) {
        const double a = along[k] - mean_a;
        saa += a * a;
        sau += a * (out.shift[k][0] - mean_u);
        sav += a * (out.shift[k][1] - mean_v);
    }
    const auto [lo, hi] = std::minmax_element(along.begin(), along.end());
    if (saa > 0.0) out.shear_pixels = std::max(std::abs(sau), std::abs(sav)) / saa * (*hi - *lo);
    constexpr double kShear = 0.25, kScatter = 0.5;  // pixels
    out.resample = out.shear_pixels >= kShear || out.largest_pixels >= kScatter;
    return out;
}

Result<SeriesVolume> load_series_volume(const SeriesInfo& series, progress::Progress& progress) {
    return load_series_volume(series, progress, {});
}

Result<SeriesVolume> load_series_volume(const SeriesInfo& series, progress::Progress& progress, const OpenFile& open) {
    try {
        const detail::Stage none(nullptr, 0.0f, 0.0f, 0);
        return detail::reconstruct(series, progress, none, {}, open ? &open : nullptr);
    } catch (const std::bad_alloc&) {
        return fail(Error(detail::out_of_memory_text(series)));
    }
}

Error detail::cancelled_error() { return Error("cancelled", ErrorKind::Cancelled); }

std::string detail::out_of_memory_text(const SeriesInfo& series) {
    return fmt::format("not enough memory to reconstruct series {} ({} files)",
                       series.description.empty() ? series.modality : series.description, series.files.size());
}

namespace {

// The plan: where each file's slice lands if every file decodes as its header says. Those that
// fit are converted straight into their plane of a block made without a fill; what the plan did
// not foresee is put right after decoding.
std::vector<Target> plan_slots(const SeriesInfo& series, progress::Progress& progress, detail::Stage& plan,
                               std::span<const std::optional<detail::ScannedSlice>> scanned, const OpenFile* open,
                               ReadBuffers& buffers, volume::Voxels& block) {
    std::vector<Target> targets(series.files.size());
    if (toolkit_only.load(std::memory_order_relaxed)) return targets;
    std::vector<std::optional<SliceRec>> heads;
    if (scanned.size() == series.files.size()) {
        heads.resize(scanned.size());
        for (std::size_t i = 0; i < scanned.size(); ++i)
            if (scanned[i]) heads[i] = head_from(*scanned[i]);
        plan.show(1.0f);
    } else {
        heads = par::map(series.files, [&](const fs::path& p) {
            if (progress.cancelled()) return std::optional<SliceRec>();
            const detail::Reach reach(open, p);
            auto head = reach.ok() ? header_of(reach.path(), buffers) : std::nullopt;
            plan.done();
            return head;
        });
    }
    std::vector<SliceRec> planned;
    for (std::size_t i = 0; i < heads.size(); ++i)
        if (heads[i]) {
            heads[i]->slot = i;  // the file, for now
            planned.push_back(std::move(*heads[i]));
        }
    heads.clear();
    stack(planned);
    if (!planned.empty()) {
        const std::size_t size = planned.front().rows * planned.front().cols;
        block.resize(size * planned.size());
        for (std::size_t k = 0; k < planned.size(); ++k) targets[*planned[k].slot] = {block.data() + k * size, size, k};
    }
    return targets;
}

// Every file's slice decoded, in parallel, into its planned plane where it fits.
std::vector<Result<SliceRec>> decode_slices(const SeriesInfo& series, progress::Progress& progress,
                                            detail::Stage& decoding, const std::vector<Target>& targets,
                                            const OpenFile* open, ReadBuffers& buffers) {
    return par::map_index(series.files.size(), [&](std::size_t i) -> Result<SliceRec> {
        if (progress.cancelled()) return fail(detail::cancelled_error());  // no further file is read
        const detail::Reach reach(open, series.files[i]);
        if (!reach.ok()) {
            decoding.done();
            return std::unexpected(reach.refusal());
        }
        auto slice = read_slice(reach.path(), targets[i], reach.fd(), buffers);
        decoding.done();
        if (!slice) return std::unexpected(reach.own(slice.error()));
        return slice;
    });
}

// Where the kept slices go: the plane of each, the number of planes and the spacing between them.
struct Planes {
    std::vector<std::size_t> place;
    std::size_t planes = 0;
    double spacing_z = 1.0;
};

// Each slice's plane: consecutive planes at the median spacing, unless slices are missing,
// when each slice goes to the plane nearest its own position.
Planes place_planes(const std::vector<SliceRec>& kept, std::size_t decoded, SeriesVolume& out) {
    Planes at;
    std::vector<std::size_t>& place = at.place;
    place.resize(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) place[k] = k;
    at.planes = kept.size();
    if (kept.size() == 1) {
        at.spacing_z = kept.front().thickness ? std::fmax(*kept.front().thickness, 1e-6) : 1.0;
        // The positions of the slices left out say nothing of this one's extent.
        if (decoded > 1)
            out.warnings.push_back(fmt::format(
                "One of the series' {} decoded slices forms the volume, so no slice spacing comes from positions: "
                "the volume is {} mm thick ({})",
                decoded, text::plain(at.spacing_z),
                kept.front().thickness ? "its Slice Thickness" : "no Slice Thickness"));
        return at;
    }
    std::vector<double> gaps(kept.size() - 1);
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) gaps[i] = kept[i + 1].depth - kept[i].depth;
    std::vector<double> sorted = gaps;
    std::sort(sorted.begin(), sorted.end(), depth_less);
    const double median = sorted[sorted.size() / 2];
    double deviation = 0.0;
    for (double g : sorted) {
        const double dev = std::abs(g - median);
        if (!std::isnan(dev)) deviation = std::max(deviation, dev);
    }
    if (median > 1e-6 && deviation / median > 0.01) {
        const Layout layout = grid_layout(kept, median);
        if (layout.outcome == Layout::Placed) {
            place = layout.place;
            at.planes = layout.planes;
            out.warnings.push_back(missing_planes_warning(kept.front().depth, median, place, at.planes));
            std::vector<bool> taken(at.planes, false);
            for (std::size_t q : place) taken[q] = true;
            for (std::size_t q = 0; q < at.planes; ++q)
                if (!taken[q]) out.empty_planes.push_back(q);
        } else if (layout.outcome == Layout::TooLarge) {
            std::size_t worst = 0;
            for (std::size_t i = 1; i < gaps.size(); ++i)
                if (gaps[i] > gaps[worst]) worst = i;
            out.warnings.push_back(fmt::format(
                "Non-uniform slice spacing (median {:.3f} mm, largest gap {:.3f} mm between z {} and {}) - the "
                "slices are too far apart to place on a grid and are stacked at the median",
                median, gaps[worst], z_text(kept[worst].depth), z_text(kept[worst + 1].depth)));
        } else {
            out.warnings.push_back(
                fmt::format("Non-uniform slice spacing (median {:.3f} mm, max deviation {:.3f} mm) - using median",
                            median, deviation));
        }
    }
    at.spacing_z = std::fmax(median, 1e-6);
    return at;
}

// The block holds the volume when the plan came true: every kept slice in its planned plane
// and no plane left over. Otherwise the kept slices are copied, from the block or their own
// buffers, into a block of their own.
void build_voxels(std::vector<SliceRec>& kept, const Planes& at, std::size_t plane, volume::Voxels& block,
                  volume::Volume& vol) {
    bool planned = at.planes == kept.size() && block.size() == plane * kept.size();
    for (std::size_t k = 0; planned && k < kept.size(); ++k) planned = kept[k].slot == k;
    if (planned) {
        vol.voxels = std::move(block);
        return;
    }
    vol.voxels.resize(plane * at.planes);
    par::for_each_index(kept.size(), [&](std::size_t k) {
        const std::int16_t* from = kept[k].slot ? block.data() + *kept[k].slot * plane : kept[k].pixels.data();
        std::copy(from, from + plane, vol.voxels.data() + at.place[k] * plane);
        base::UninitVector<std::int16_t>().swap(kept[k].pixels);
    });
    volume::Voxels().swap(block);
}

// Values that 16-bit integers cannot hold exactly: the volume gets a value scale that maps
// the largest magnitude to 32767, and every slice is stored again at that scale. Where that
// step is coarser than a file's own, each voxel's value as stored is kept beside the voxels.
// Returns the scale; `lo` and `hi` become the range at that scale.
double rescale_to_16_bits(std::vector<SliceRec>& kept, const std::vector<std::size_t>& place, std::size_t plane,
                          volume::Volume& vol, std::int16_t& lo, std::int16_t& hi, std::vector<std::string>& warnings) {
    double scale = 1.0;
    if (std::none_of(kept.begin(), kept.end(), [](const SliceRec& s) { return !s.real.empty(); })) return scale;
    double real_lo = std::numeric_limits<double>::infinity(), real_hi = -real_lo;
    for (const auto& s : kept) {
        real_lo = std::min(real_lo, s.real.empty() ? static_cast<double>(s.min_value) : s.real_min);
        real_hi = std::max(real_hi, s.real.empty() ? static_cast<double>(s.max_value) : s.real_max);
    }
    const double largest = std::max(std::abs(real_lo), std::abs(real_hi));
    if (largest > 0.0 && std::isfinite(largest)) scale = largest / 32767.0;
    double finest = std::numeric_limits<double>::infinity();
    for (const auto& s : kept)
        if (std::isfinite(s.slope) && s.slope != 0.0) finest = std::min(finest, std::abs(s.slope));
    const bool coarser = std::isfinite(finest) && scale > finest * (1.0 + 1e-9);
    if (coarser) vol.real_voxels.resize(vol.voxels.size());
    par::for_each_index(kept.size(), [&](std::size_t k) {
        std::int16_t* to = vol.voxels.data() + place[k] * plane;
        float* real = coarser ? vol.real_voxels.data() + place[k] * plane : nullptr;
        if (kept[k].real.empty()) {
            if (real)
                for (std::size_t i = 0; i < plane; ++i) real[i] = static_cast<float>(to[i]);
            for (std::size_t i = 0; i < plane; ++i) to[i] = quantize(to[i], scale);
        } else {
            if (real) std::copy_n(kept[k].real.data(), plane, real);
            for (std::size_t i = 0; i < plane; ++i) to[i] = quantize(kept[k].real[i], scale);
            base::UninitVector<float>().swap(kept[k].real);
        }
    });
    lo = quantize(real_lo, scale);
    hi = quantize(real_hi, scale);
    if (coarser)
        warnings.push_back(fmt::format(
            "The values are shown in 16 bits at a step of {} (the largest magnitude, {}, over 32767), {:.1f} times "
            "the finest step its files store ({}); each voxel's value is also kept as its file stores it",
            text::plain(scale), text::plain(largest), scale / finest, text::plain(finest)));
    return scale;
}

// Planes without a slice hold the series' minimum.
void fill_empty_planes(const Planes& at, std::size_t kept, std::size_t plane, std::int16_t lo, double scale,
                       volume::Volume& vol) {
    if (at.planes <= kept) return;
    std::vector<bool> taken(at.planes, false);
    for (std::size_t p : at.place) taken[p] = true;
    par::for_each_index(at.planes, [&](std::size_t p) {
        if (!taken[p]) std::fill_n(vol.voxels.data() + p * plane, plane, lo);
        if (!taken[p] && !vol.real_voxels.empty())
            std::fill_n(vol.real_voxels.data() + p * plane, plane, static_cast<float>(static_cast<double>(lo) * scale));
    });
    for (std::size_t p = 0; p < at.planes; ++p)
        if (!taken[p]) vol.empty_planes.push_back(p);
}

// The volume's geometry and value range from its first slice, and the window it opens with.
void fill_geometry(const SeriesInfo& series, const SliceRec& first, std::size_t cols, std::size_t rows,
                   const Planes& at, std::int16_t lo, std::int16_t hi, double scale, SeriesVolume& out) {
    volume::Volume& vol = out.volume;
    vol.frame_of_reference_uid = first.frame_of_reference_uid;
    vol.dims = {cols, rows, at.planes};
    vol.spacing = {first.pixel_spacing[0], first.pixel_spacing[1], at.spacing_z};
    vol.origin = first.position;
    vol.row_dir = first.row_dir;
    vol.col_dir = first.col_dir;
    vol.normal = unit_or_zero(first.row_dir.cross(first.col_dir));
    vol.min_value = lo;
    vol.max_value = hi;
    vol.value_scale = scale;

    if (first.window)
        out.window = {static_cast<float>(first.window->first / scale),
                      static_cast<float>(first.window->second / scale)};
    else if (series.modality == "CT")
        out.window = {static_cast<float>(40.0 / scale), static_cast<float>(400.0 / scale)};  // HU
    else
        out.window = {(static_cast<float>(lo) + static_cast<float>(hi)) * 0.5f,
                      std::max(static_cast<float>(hi) - static_cast<float>(lo), 1.0f)};
}

}  // namespace

Result<SeriesVolume> detail::reconstruct(const SeriesInfo& series, progress::Progress& progress, const Stage& stage,
                                         std::span<const std::optional<ScannedSlice>> scanned, const OpenFile* open) {
    progress.set(fmt::format("Loading {} slice(s) of series {}", series.files.size(),
                             series.description.empty() ? series.modality : series.description));
    dcmtk_setup::ensure();

    Stage plan = stage.part(0.0f, 0.1f, series.files.size());
    Stage decoding = stage.part(0.1f, 0.9f, series.files.size());
    volume::Voxels block;
    std::optional<ReadBuffers> buffers(std::in_place);
    const std::vector<Target> targets = plan_slots(series, progress, plan, scanned, open, *buffers, block);

    if (progress.cancelled()) return fail(cancelled_error());
    std::vector<Result<SliceRec>> read = decode_slices(series, progress, decoding, targets, open, *buffers);
    buffers.reset();
    if (progress.cancelled()) return fail(cancelled_error());

    SeriesVolume out;
    std::vector<SliceRec> slices;
    slices.reserve(read.size());
    std::optional<std::string> first_reason;
    for (auto& r : read) {
        if (r) {
            slices.push_back(std::move(*r));
        } else {
            out.warnings.push_back(fmt::format("slice skipped: {:#}", r.error()));
            if (!first_reason) first_reason = r.error().chain();
        }
    }
    read.clear();
    // The reason of the first file in the list: a series of one encoding fails for one reason.
    if (slices.empty())
        return fail(Error(first_reason ? fmt::format("No slices of the series could be decoded: {}", *first_reason)
                                       : std::string("No slices of the series could be decoded")));

    const std::size_t decoded = slices.size();
    stack(slices, &out.warnings, [&](const SliceRec& s) -> const std::int16_t* {
        const std::size_t plane = s.rows * s.cols;
        if (s.slot)
            return *s.slot < block.size() / std::max<std::size_t>(plane, 1) ? block.data() + *s.slot * plane : nullptr;
        return s.pixels.size() >= plane ? s.pixels.data() : nullptr;
    });
    out.volume.monochrome1 = photometric_warnings(slices, out.warnings);
    const std::size_t rows = slices.front().rows;
    const std::size_t cols = slices.front().cols;
    std::vector<SliceRec> kept = std::move(slices);

    const Planes at = place_planes(kept, decoded, out);
    const std::size_t plane = rows * cols;
    volume::Volume& vol = out.volume;
    build_voxels(kept, at, plane, block, vol);
    std::int16_t lo = 32767, hi = -32768;
    for (const auto& s : kept) {
        lo = std::min(lo, s.min_value);
        hi = std::max(hi, s.max_value);
    }
    const double scale = rescale_to_16_bits(kept, at.place, plane, vol, lo, hi, out.warnings);
    shear_onto_lattice(kept, at.place, cols, rows, lo, vol.voxels.data(),
                       vol.real_voxels.empty() ? nullptr : vol.real_voxels.data(), static_cast<double>(lo) * scale,
                       out.warnings);
    fill_empty_planes(at, kept.size(), plane, lo, scale, vol);
    fill_geometry(series, kept.front(), cols, rows, at, lo, hi, scale, out);
    return out;
}

}  // namespace qrv::loader
