#include "masks/dicomseg.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstring>
#include <limits>
#include <optional>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <fmt/format.h>

#include "dicom/dicomfile.hpp"
#include "dicom/elements.hpp"
#include "base/par.hpp"
#include "base/text.hpp"

namespace qrv::dicomseg {

using geometry::Vec3;
using segmentation::Color;
using segmentation::Segmentation;
namespace de = dicom_export;

std::vector<uint8_t> resample_mask(std::span<const uint8_t> mask, const volume::Grid& src,
                                   const volume::Grid& dst) {
    const std::size_t tx = dst.dims[0], ty = dst.dims[1], tz = dst.dims[2];
    std::vector<uint8_t> out(tx * ty * tz, 0);
    const std::size_t sx = src.dims[0], sy = src.dims[1], sz = src.dims[2];
    if (sx == 0 || sy == 0 || sz == 0 || mask.size() < sx * sy * sz || out.empty()) return out;

    // Source index coordinates of a patient vector, treating the source axes as orthonormal.
    auto project = [&](const Vec3& d) {
        return Vec3{d.dot(src.row_dir) / src.spacing.x, d.dot(src.col_dir) / src.spacing.y,
                    d.dot(src.normal) / src.spacing.z};
    };
    const Vec3 dx = project(dst.row_dir * dst.spacing.x);
    const Vec3 dy = project(dst.col_dir * dst.spacing.y);
    const Vec3 dz = project(dst.normal * dst.spacing.z);
    const Vec3 base = project(dst.origin - src.origin);
    const double lim[3] = {double(sx), double(sy), double(sz)};

    par::rows(std::span<uint8_t>(out), tx * ty, [&](std::size_t k, std::span<uint8_t> slice) {
        const Vec3 qk = dz * double(k) + base;
        for (std::size_t j = 0; j < ty; ++j) {
            const Vec3 qj = qk + dy * double(j);
            uint8_t* row = slice.data() + j * tx;
            for (std::size_t i = 0; i < tx; ++i) {
                const Vec3 q = qj + dx * double(i);
                // std::round takes halves away from zero; -0.4 becomes -0 and counts as 0.
                const double u = std::round(q.x), v = std::round(q.y), w = std::round(q.z);
                // Written negated so that NaN is skipped as well.
                if (!(u >= 0.0 && u < lim[0] && v >= 0.0 && v < lim[1] && w >= 0.0 && w < lim[2])) continue;
                row[i] = mask[std::size_t(u) + sx * (std::size_t(v) + sy * std::size_t(w))];
            }
        }
    });
    return out;
}

// =============================================================================================
// The series
// =============================================================================================

SegSeries SegSeries::make(std::string description, const volume::Grid& grid, std::string referenced_series_uid,
                          std::string study_instance_uid) {
    SegSeries s;
    s.description = std::move(description);
    s.sop_instance_uid = de::new_uid();
    s.series_instance_uid = de::new_uid();
    s.study_instance_uid = std::move(study_instance_uid);
    s.referenced_series_uid = std::move(referenced_series_uid);
    s.grid = grid;
    return s;
}

bool SegSeries::rebind(const volume::Volume& volume) {
    volume::Grid target = volume.grid();
    if (grid.matches(target)) return false;
    for (auto& seg : segments) {
        Segmentation moved = Segmentation::from_mask(seg.name, seg.color, target.dims,
                                                     resample_mask(seg.mask(), grid, target));
        moved.visible = seg.visible;
        seg = std::move(moved);
    }
    grid = std::move(target);
    return true;
}

// =============================================================================================
// Colours
// =============================================================================================

namespace {

// Rounds half away from zero and clamps to [lo, hi]; NaN gives lo.
double round_clamp(double v, double lo, double hi) {
    const double r = std::round(v);
    return r >= lo ? (r <= hi ? r : hi) : lo;
}

constexpr double kSixTwentyNinth = 0.20689655172413793;  // 6/29
constexpr double kFourTwentyNinth = 0.13793103448275862;  // 4/29
constexpr double kLinearSlope = 0.12841854934601665;      // 3·(6/29)²

}  // namespace

Color cielab_to_rgb(std::uint16_t l16, std::uint16_t a16, std::uint16_t b16) {
    const double l = l16 / 65535.0 * 100.0;
    const double a = a16 / 65535.0 * 255.0 - 128.0;
    const double b = b16 / 65535.0 * 255.0 - 128.0;
    const double fy = (l + 16.0) / 116.0, fx = fy + a / 500.0, fz = fy - b / 200.0;
    auto g = [](double t) { return t > kSixTwentyNinth ? t * t * t : (t - kFourTwentyNinth) * kLinearSlope; };
    const double x = 0.95047 * g(fx), y = g(fy), z = 1.08883 * g(fz);
    const double lin[3] = {3.2406 * x - 1.5372 * y - 0.4986 * z, -0.9689 * x + 1.8758 * y + 0.0415 * z,
                           0.0557 * x - 0.2040 * y + 1.0570 * z};
    Color out;
    for (int i = 0; i < 3; ++i) {
        const double c = std::clamp(lin[i], 0.0, 1.0);
        const double srgb = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
        out[i] = static_cast<std::uint8_t>(round_clamp(srgb * 255.0, 0.0, 255.0));
    }
    return out;
}

std::array<std::uint16_t, 3> rgb_to_cielab(Color rgb) {
    double lin[3];
    for (int i = 0; i < 3; ++i) {
        const double c = rgb[i] / 255.0;
        lin[i] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    }
    const double x = (0.4124 * lin[0] + 0.3576 * lin[1] + 0.1805 * lin[2]) / 0.95047;
    const double y = 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
    const double z = (0.0193 * lin[0] + 0.1192 * lin[1] + 0.9505 * lin[2]) / 1.08883;
    auto f = [](double t) { return t > 0.008856451679035631 ? std::cbrt(t) : t / kLinearSlope + kFourTwentyNinth; };
    const double ls = 116.0 * f(y) - 16.0, as = 500.0 * (f(x) - f(y)), bs = 200.0 * (f(y) - f(z));
    return {static_cast<std::uint16_t>(round_clamp(ls / 100.0 * 65535.0, 0.0, 65535.0)),
            static_cast<std::uint16_t>(round_clamp((as + 128.0) / 255.0 * 65535.0, 0.0, 65535.0)),
            static_cast<std::uint16_t>(round_clamp((bs + 128.0) / 255.0 * 65535.0, 0.0, 65535.0))};
}

// =============================================================================================
// Reading
// =============================================================================================

namespace {

// Colours of segments that recommend none, by Segment Sequence position.
constexpr Color kPalette[8] = {{255, 89, 94},   {138, 201, 38},  {25, 130, 196}, {255, 202, 58},
                               {106, 76, 147},  {255, 121, 198}, {82, 255, 213}, {251, 133, 0}};

// A total order on doubles, so that a NaN read from a file cannot break a sort.
bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

DcmItem* first_item(DcmItem& ds, const DcmTagKey& tag) {
    auto items = elements::items_of(ds, tag);
    return items && !items->empty() ? items->front() : nullptr;
}

// The values of `attr` in the first item of the functional group `group` of the shared item, else
// of the first per-frame item whose group gives them.
std::optional<std::vector<double>> functional_values(DcmItem* shared, std::span<DcmItem* const> frames,
                                                     const DcmTagKey& group, const DcmTagKey& attr) {
    auto in = [&](DcmItem* fg) -> std::optional<std::vector<double>> {
        if (fg == nullptr) return std::nullopt;
        DcmItem* g = first_item(*fg, group);
        return g ? elements::f64s_of(*g, attr) : std::nullopt;
    };
    if (auto v = in(shared)) return v;
    for (DcmItem* f : frames)
        if (auto v = in(f)) return v;
    return std::nullopt;
}

Vec3 unit_or_zero(const Vec3& v) {
    const double len = v.length();
    return len > 1e-12 ? v / len : Vec3{};
}

// The native pixel data as bytes, or nothing when absent, encapsulated or unreadable.
std::optional<std::span<const std::uint8_t>> native_pixels(DcmItem& ds) {
    DcmElement* el = nullptr;
    if (ds.findAndGetElement(DCM_PixelData, el, OFFalse).bad() || el == nullptr || !el->isLeaf()) return std::nullopt;
    if (el->ident() == EVR_PixelData) {
        auto* pd = OFstatic_cast(DcmPixelData*, el);
        E_TransferSyntax rep = EXS_Unknown;
        const DcmRepresentationParameter* param = nullptr;
        pd->getCurrentRepresentationKey(rep, param);
        if (rep != EXS_Unknown && DcmXfer(rep).isEncapsulated()) return std::nullopt;
    } else if (el->ident() != EVR_OB && el->ident() != EVR_OW && el->ident() != EVR_UN) {
        return std::nullopt;
    }
    Uint8* bytes = nullptr;
    if (el->getUint8Array(bytes).bad()) return std::nullopt;
    if (bytes == nullptr) return std::span<const std::uint8_t>{};
    return std::span<const std::uint8_t>(bytes, el->getLength());
}

}  // namespace

Result<SegSeries> load(const std::filesystem::path& path) {
    const std::string shown = text::lossy_utf8(path);
    auto file = with_context(dicomfile::open(path), "open SEG {}", shown);
    if (!file) return std::unexpected(file.error());
    DcmItem& ds = *(*file)->getDataset();
    using elements::i32_of;
    using elements::str_of;

    // Frame size, frame count and sample layout.
    const std::int32_t rows_raw = i32_of(ds, DCM_Rows).value_or(0), cols_raw = i32_of(ds, DCM_Columns).value_or(0);
    const std::size_t rows = rows_raw > 0 ? std::size_t(rows_raw) : 0, cols = cols_raw > 0 ? std::size_t(cols_raw) : 0;
    if (rows == 0 || cols == 0) return fail("SEG {} has no Rows/Columns", shown);
    const std::int32_t frames_raw = i32_of(ds, DCM_NumberOfFrames).value_or(1);
    const std::size_t frame_count = frames_raw < 2 ? 1 : std::size_t(frames_raw);
    const std::int32_t bits = std::max(i32_of(ds, DCM_BitsAllocated).value_or(1), 1);
    // A label map stores segment numbers, not one bit plane per segment: read with the binary
    // rules its masks would come out wrong, so it is refused rather than shown.
    if (str_of(ds, DCM_SegmentationType) == "LABELMAP" ||
        str_of(ds, DCM_SOPClassUID) == "1.2.840.10008.5.1.4.1.1.66.7")
        return fail("SEG {} is a label-map segmentation, which is not supported", shown);
    int threshold = 1;
    if (str_of(ds, DCM_SegmentationType) == "FRACTIONAL") {
        std::int32_t m = i32_of(ds, DCM_MaximumFractionalValue).value_or(255);
        if (m < 2) m = 1;
        threshold = static_cast<int>((std::int64_t(m) + 1) / 2);
    }

    auto pixels = native_pixels(ds);
    if (!pixels)
        return fail("SEG {} has no readable native Pixel Data (compressed segmentations are not supported)", shown);

    // Segments.
    auto seg_items = elements::items_of(ds, DCM_SegmentSequence);
    if (!seg_items || seg_items->empty()) return fail("SEG {} has an empty Segment Sequence", shown);
    std::vector<SegmentInfo> infos;
    infos.reserve(seg_items->size());
    for (std::size_t i = 0; i < seg_items->size(); ++i) {
        DcmItem& it = *(*seg_items)[i];
        SegmentInfo info;
        info.number = i32_of(it, DCM_SegmentNumber).value_or(static_cast<std::int32_t>(i + 1));
        if (auto l = str_of(it, DCM_SegmentLabel)) info.label = *l;
        else if (auto d = str_of(it, DCM_SegmentDescription)) info.label = *d;
        else info.label = fmt::format("Segment {}", info.number);
        info.color = kPalette[i % 8];
        if (auto lab = elements::f64s_of(it, DCM_RecommendedDisplayCIELabValue);
            lab && lab->size() >= 3 && std::all_of(lab->begin(), lab->begin() + 3, [](double v) {
                return v >= 0.0 && v <= 65535.0 && v == std::floor(v);
            }))
            info.color = cielab_to_rgb(std::uint16_t((*lab)[0]), std::uint16_t((*lab)[1]), std::uint16_t((*lab)[2]));
        infos.push_back(std::move(info));
    }

    // Functional groups.
    DcmItem* shared = first_item(ds, DCM_SharedFunctionalGroupsSequence);
    std::vector<DcmItem*> per_frame = elements::items_of(ds, DCM_PerFrameFunctionalGroupsSequence).value_or(
        std::vector<DcmItem*>{});

    std::vector<double> iop{1, 0, 0, 0, 1, 0};
    if (auto v = functional_values(shared, per_frame, DCM_PlaneOrientationSequence, DCM_ImageOrientationPatient);
        v && v->size() >= 6)
        iop.assign(v->begin(), v->begin() + 6);
    const Vec3 row_dir = unit_or_zero({iop[0], iop[1], iop[2]});
    const Vec3 col_dir = unit_or_zero({iop[3], iop[4], iop[5]});
    const Vec3 normal = unit_or_zero(row_dir.cross(col_dir));

    std::array<double, 2> pixel_spacing{1.0, 1.0};  // row spacing first, as in the file
    if (auto v = functional_values(shared, per_frame, DCM_PixelMeasuresSequence, DCM_PixelSpacing); v && v->size() >= 2)
        pixel_spacing = {(*v)[0], (*v)[1]};
    auto s_attr = functional_values(shared, per_frame, DCM_PixelMeasuresSequence, DCM_SpacingBetweenSlices);
    if (!s_attr) s_attr = functional_values(shared, per_frame, DCM_PixelMeasuresSequence, DCM_SliceThickness);
    const std::optional<double> s_known =
        s_attr && !s_attr->empty() && s_attr->front() > 1e-6 ? std::optional<double>(s_attr->front()) : std::nullopt;
    const double fallback_step = s_known.value_or(1.0);

    if (per_frame.empty())
        return fail("SEG {} has no Per-frame Functional Groups - its frames cannot be placed", shown);

    // Frame placement.
    std::vector<FrameRef> refs(per_frame.size());
    for (std::size_t j = 0; j < per_frame.size(); ++j) {
        DcmItem& fg = *per_frame[j];
        FrameRef& r = refs[j];
        std::optional<std::int32_t> number;
        if (DcmItem* id = first_item(fg, DCM_SegmentIdentificationSequence))
            number = i32_of(*id, DCM_ReferencedSegmentNumber);
        r.segment_number = number ? *number : infos[std::min(j, infos.size() - 1)].number;
        std::optional<std::vector<double>> pos;
        if (DcmItem* pp = first_item(fg, DCM_PlanePositionSequence)) pos = elements::f64s_of(*pp, DCM_ImagePositionPatient);
        const Vec3 p = pos && pos->size() >= 3 ? Vec3{(*pos)[0], (*pos)[1], (*pos)[2]}
                                                : normal * (double(j) * fallback_step);
        r.position = {p.x, p.y, p.z};
        r.dist = normal.dot(p);
    }

    // Slice levels: distinct distances along the normal, within a tolerance.
    std::vector<double> sorted(refs.size());
    for (std::size_t j = 0; j < refs.size(); ++j) sorted[j] = refs[j].dist;
    std::sort(sorted.begin(), sorted.end(), total_less);
    std::optional<double> min_gap;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const double d = sorted[i] - sorted[i - 1];
        if (d > 0.001 && (!min_gap || d < *min_gap)) min_gap = d;
    }
    const double tol = min_gap ? 0.4 * *min_gap : 0.25 * s_known.value_or(1.0);
    std::vector<double> levels;
    for (double v : sorted)
        if (levels.empty() || std::abs(v - levels.back()) > tol) levels.push_back(v);
    double slice_spacing = s_known.value_or(1.0);
    if (levels.size() >= 2) {
        std::vector<double> gaps(levels.size() - 1);
        for (std::size_t i = 0; i + 1 < levels.size(); ++i) gaps[i] = levels[i + 1] - levels[i];
        std::sort(gaps.begin(), gaps.end(), total_less);
        slice_spacing = std::max(gaps[gaps.size() / 2], 1e-6);
    }
    // The first level within the tolerance of a distance (levels ascend), else 0.
    auto level_of = [&](double d) -> std::size_t {
        std::size_t i = static_cast<std::size_t>(
            std::lower_bound(levels.begin(), levels.end(), d - tol, total_less) - levels.begin());
        for (std::size_t k = i > 0 ? i - 1 : 0; k < std::min(levels.size(), i + 2); ++k)
            if (std::abs(levels[k] - d) <= tol) return k;
        return 0;
    };

    volume::Grid grid;
    grid.frame_of_reference_uid = str_of(ds, DCM_FrameOfReferenceUID).value_or("");
    grid.dims = {cols, rows, levels.size()};
    grid.spacing = {pixel_spacing[1], pixel_spacing[0], slice_spacing};
    const FrameRef* lowest = &refs.front();
    for (const FrameRef& r : refs)
        if (total_less(r.dist, lowest->dist)) lowest = &r;
    grid.origin = {lowest->position[0], lowest->position[1], lowest->position[2]};
    grid.row_dir = row_dir;
    grid.col_dir = col_dir;
    grid.normal = normal;

    // Segment masks hold 32-bit voxel indices in their strokes.
    const std::size_t plane = rows * cols;
    if (plane * levels.size() > std::numeric_limits<std::uint32_t>::max())
        return fail("SEG {} is too large: {}x{}x{} voxels", shown, cols, rows, levels.size());

    std::vector<std::size_t> frame_slice(refs.size());
    for (std::size_t j = 0; j < refs.size(); ++j) frame_slice[j] = level_of(refs[j].dist);

    const std::span<const std::uint8_t> data = *pixels;
    const std::size_t sample_bytes = std::size_t(bits) / 8;
    auto masks = par::map_index(infos.size(), [&](std::size_t s) {
        std::vector<std::uint8_t> mask(plane * levels.size(), 0);
        for (std::size_t j = 0; j < refs.size() && j < frame_count; ++j) {
            if (refs[j].segment_number != infos[s].number) continue;
            std::uint8_t* dst = mask.data() + frame_slice[j] * plane;
            if (bits == 1) {
                // Frames are packed back to back, so a frame may start inside a byte.
                const std::size_t base = j * plane;
                for (std::size_t p = 0; p < plane;) {
                    const std::size_t b = base + p, byte = b >> 3;
                    if (byte >= data.size()) break;
                    const unsigned shift = unsigned(b & 7);
                    const std::size_t take = std::min<std::size_t>(8 - shift, plane - p);
                    if (const unsigned v = unsigned(data[byte]) >> shift)
                        for (std::size_t t = 0; t < take; ++t)
                            if ((v >> t) & 1u) dst[p + t] = 1;
                    p += take;
                }
            } else {
                // The first byte of each sample decides.
                for (std::size_t p = 0; p < plane; ++p) {
                    const std::size_t at = (j * plane + p) * sample_bytes;
                    if (at >= data.size()) break;
                    if (data[at] >= threshold) dst[p] = 1;
                }
            }
        }
        return mask;
    });

    SegSeries series;
    series.description = str_of(ds, DCM_SeriesDescription)
                             .or_else([&] { return str_of(ds, DCM_ContentLabel); })
                             .or_else([&] { return str_of(ds, DCM_ContentDescription); })
                             .value_or("Segmentation");
    series.sop_instance_uid = str_of(ds, DCM_SOPInstanceUID).value_or("");
    series.series_instance_uid = str_of(ds, DCM_SeriesInstanceUID).value_or("");
    series.study_instance_uid = str_of(ds, DCM_StudyInstanceUID).value_or("");
    if (DcmItem* rs = first_item(ds, DCM_ReferencedSeriesSequence))
        series.referenced_series_uid = str_of(*rs, DCM_SeriesInstanceUID).value_or("");
    series.file_name = text::file_name(path);
    series.grid = grid;
    series.segments.reserve(infos.size());
    for (std::size_t s = 0; s < infos.size(); ++s)
        series.segments.push_back(Segmentation::from_mask(infos[s].label, infos[s].color, grid.dims, std::move(masks[s])));
    return series;
}

// =============================================================================================
// Writing
// =============================================================================================

void put_uss(de::Item& ds, std::uint16_t group, std::uint16_t element, std::span<const std::uint16_t> values) {
    ds.putAndInsertUint16Array(DcmTag(group, element, EVR_US), values.data(), static_cast<unsigned long>(values.size()),
                               OFTrue);
}

namespace {

using de::Vr;

struct Frame {
    std::size_t segment;
    std::size_t slice;
};

// For each segment in order, the slices of its extent that hold a set voxel, ascending.
std::vector<Frame> frame_list(const SegSeries& series) {
    const std::size_t plane = series.grid.dims[0] * series.grid.dims[1], nz = series.grid.dims[2];
    std::vector<Frame> frames;
    for (std::size_t s = 0; s < series.segments.size(); ++s) {
        const Segmentation& seg = series.segments[s];
        if (!seg.extent() || nz == 0) continue;
        const std::size_t z0 = seg.extent()->first[2], z1 = std::min(seg.extent()->second[2], nz - 1);
        if (z0 > z1) continue;
        const std::vector<std::uint8_t>& m = seg.mask();
        const auto occupied = par::map_index(z1 - z0 + 1, [&](std::size_t k) {
            const std::size_t begin = (z0 + k) * plane;
            if (begin >= m.size()) return false;
            const std::size_t end = std::min(begin + plane, m.size());
            return std::find_if(m.begin() + std::ptrdiff_t(begin), m.begin() + std::ptrdiff_t(end),
                                [](std::uint8_t v) { return v != 0; }) != m.begin() + std::ptrdiff_t(end);
        });
        for (std::size_t k = 0; k < occupied.size(); ++k)
            if (occupied[k]) frames.push_back({s, z0 + k});
    }
    return frames;
}

// Packs the frames one bit per pixel, least significant bit first, frames back to back; each task
// fills its own run of output bytes, so no byte is shared between tasks.
void pack_frames(const SegSeries& series, std::span<const Frame> frames, std::span<std::uint8_t> out) {
    const std::size_t plane = series.grid.dims[0] * series.grid.dims[1];
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    if (plane == 0 || frames.empty()) return;
    const std::size_t total_bits = frames.size() * plane;
    constexpr std::size_t kChunk = 1 << 16;  // output bytes per task
    const std::size_t chunks = (out.size() + kChunk - 1) / kChunk;
    par::for_each_index(chunks, [&](std::size_t c) {
        const std::size_t bit0 = c * kChunk * 8;
        const std::size_t bit1 = std::min(std::min(out.size(), (c + 1) * kChunk) * 8, total_bits);
        if (bit0 >= bit1) return;
        for (std::size_t f = bit0 / plane; f * plane < bit1; ++f) {
            const Frame& fr = frames[f];
            const std::vector<std::uint8_t>& m = series.segments[fr.segment].mask();
            const std::size_t src0 = fr.slice * plane;
            const std::size_t base = f * plane;
            const std::size_t p0 = std::max(bit0, base) - base, p1 = std::min(bit1, base + plane) - base;
            // Voxels past a (malformed) short mask count as unset.
            const std::size_t avail = m.size() > src0 ? std::min(m.size() - src0, plane) : 0;
            const std::uint8_t* src = m.data() + src0;
            for (std::size_t p = p0; p < std::min(p1, avail);) {
                const std::size_t b = base + p;
                if ((b & 7) == 0 && p + 8 <= std::min(p1, avail)) {
                    unsigned v = 0;
                    for (unsigned t = 0; t < 8; ++t) v |= unsigned(src[p + t] != 0) << t;
                    out[b >> 3] = static_cast<std::uint8_t>(v);
                    p += 8;
                } else {
                    if (src[p]) out[b >> 3] |= static_cast<std::uint8_t>(1u << (b & 7));
                    ++p;
                }
            }
        }
    });
}

de::ItemPtr code_item(const char* value, const char* meaning) {
    auto it = de::new_item();
    de::put_str(*it, 0x0008, 0x0100, Vr::SH, value);
    de::put_str(*it, 0x0008, 0x0102, Vr::SH, "SCT");
    de::put_str(*it, 0x0008, 0x0104, Vr::LO, meaning);
    return it;
}

de::ItemPtr dimension_index(const std::string& org_uid, const DcmTagKey& index, const DcmTagKey& group,
                            const char* label) {
    auto it = de::new_item();
    de::put_str(*it, 0x0020, 0x9164, Vr::UI, org_uid);
    it->putAndInsertTagKey(DcmTag(0x0020, 0x9165, EVR_AT), index);
    it->putAndInsertTagKey(DcmTag(0x0020, 0x9167, EVR_AT), group);
    de::put_str(*it, 0x0020, 0x9421, Vr::LO, label);
    return it;
}

}  // namespace

de::DataSetPtr build(const SegSeries& series, const SegWriteParams& params) {
    const volume::Grid& g = series.grid;
    auto ds = de::new_dataset();
    for (const auto& f : params.identity.fields) {
        if (!f.enabled || (f.group == 0x0008 && f.element == 0x103E)) continue;
        de::put_str(*ds, f.group, f.element, f.vr, text::trim(f.value));
    }
    const std::string sop_uid = de::new_uid();
    const std::string series_uid = de::new_uid();
    const std::string org_uid = de::new_uid();
    const std::vector<Frame> frames = frame_list(series);

    // SOP Common, General Series, General Image, Frame of Reference.
    de::put_str(*ds, 0x0008, 0x0005, Vr::CS, "ISO_IR 100");
    de::put_str(*ds, 0x0020, 0x000D, Vr::UI, params.study_uid);
    de::put_str(*ds, 0x0008, 0x0060, Vr::CS, "SEG");
    de::put_str(*ds, 0x0008, 0x0016, Vr::UI, SEGMENTATION_STORAGE);
    de::put_str(*ds, 0x0008, 0x0018, Vr::UI, sop_uid);
    de::put_str(*ds, 0x0020, 0x000E, Vr::UI, series_uid);
    de::put_is(*ds, 0x0020, 0x0011, params.series_number);
    de::put_str(*ds, 0x0020, 0x0013, Vr::IS, "1");
    de::put_str(*ds, 0x0008, 0x103E, Vr::LO, series.description);
    de::put_str(*ds, 0x0008, 0x0023, Vr::DA, params.content_date);
    de::put_str(*ds, 0x0008, 0x0033, Vr::TM, params.content_time);
    de::put_strs(*ds, 0x0008, 0x0008, Vr::CS, {"DERIVED", "PRIMARY"});
    de::put_str(*ds, 0x0020, 0x0052, Vr::UI, params.frame_of_reference_uid);
    de::put_str(*ds, 0x0020, 0x1040, Vr::LO, "");

    // Segmentation Image and Image Pixel.
    de::put_str(*ds, 0x0070, 0x0080, Vr::CS, "SEGMENTATION");
    de::put_str(*ds, 0x0070, 0x0081, Vr::LO, series.description);
    de::put_str(*ds, 0x0070, 0x0084, Vr::PN, "");
    de::put_str(*ds, 0x0028, 0x2110, Vr::CS, "00");
    de::put_us(*ds, 0x0028, 0x0002, 1);
    de::put_str(*ds, 0x0028, 0x0004, Vr::CS, "MONOCHROME2");
    de::put_us(*ds, 0x0028, 0x0010, static_cast<std::uint16_t>(g.dims[1]));
    de::put_us(*ds, 0x0028, 0x0011, static_cast<std::uint16_t>(g.dims[0]));
    de::put_us(*ds, 0x0028, 0x0100, 1);
    de::put_us(*ds, 0x0028, 0x0101, 1);
    de::put_us(*ds, 0x0028, 0x0102, 0);
    de::put_us(*ds, 0x0028, 0x0103, 0);
    de::put_is(*ds, 0x0028, 0x0008, static_cast<std::int64_t>(frames.size()));
    de::put_str(*ds, 0x0062, 0x0001, Vr::CS, "BINARY");

    // Common Instance Reference, naming the source images by their own SOP class.
    if (!params.referenced_series_uid.empty()) {
        auto item = de::new_item();
        de::put_str(*item, 0x0020, 0x000E, Vr::UI, params.referenced_series_uid);
        if (!params.referenced_images.empty()) {
            const std::string& cls = params.referenced_sop_class_uid.empty()
                                         ? std::string(de::CT_IMAGE_STORAGE)
                                         : params.referenced_sop_class_uid;
            std::vector<de::ItemPtr> refs;
            refs.reserve(params.referenced_images.size());
            for (const auto& uid : params.referenced_images) {
                auto r = de::new_item();
                de::put_str(*r, 0x0008, 0x1150, Vr::UI, cls);
                de::put_str(*r, 0x0008, 0x1155, Vr::UI, uid);
                refs.push_back(std::move(r));
            }
            de::put_seq(*item, 0x0008, 0x114A, std::move(refs));
        }
        de::put_seq1(*ds, 0x0008, 0x1115, std::move(item));
    }

    // Multi-frame Dimension: frames are indexed by segment, then position.
    {
        auto org = de::new_item();
        de::put_str(*org, 0x0020, 0x9164, Vr::UI, org_uid);
        de::put_seq1(*ds, 0x0020, 0x9221, std::move(org));
        std::vector<de::ItemPtr> index;
        index.push_back(dimension_index(org_uid, DCM_ReferencedSegmentNumber, DCM_SegmentIdentificationSequence,
                                        "Segment Number"));
        index.push_back(dimension_index(org_uid, DCM_ImagePositionPatient, DCM_PlanePositionSequence,
                                        "Image Position Patient"));
        de::put_seq(*ds, 0x0020, 0x9222, std::move(index));
    }

    // Segment Sequence: numbers follow list positions.
    {
        std::vector<de::ItemPtr> items;
        items.reserve(series.segments.size());
        for (std::size_t s = 0; s < series.segments.size(); ++s) {
            const Segmentation& seg = series.segments[s];
            auto it = de::new_item();
            de::put_us(*it, 0x0062, 0x0004, static_cast<std::uint16_t>(s + 1));
            de::put_str(*it, 0x0062, 0x0005, Vr::LO, seg.name);
            de::put_str(*it, 0x0062, 0x0008, Vr::CS, "SEMIAUTOMATIC");
            de::put_str(*it, 0x0062, 0x0009, Vr::LO, "quorvia");
            const auto lab = rgb_to_cielab(seg.color);
            put_uss(*it, 0x0062, 0x000D, lab);
            de::put_seq1(*it, 0x0062, 0x0003, code_item("123037004", "Anatomical Structure"));
            de::put_seq1(*it, 0x0062, 0x000F, code_item("85756007", "Tissue"));
            items.push_back(std::move(it));
        }
        de::put_seq(*ds, 0x0062, 0x0002, std::move(items));
    }

    // Shared Functional Groups: pixel measures and orientation.
    {
        auto measures = de::new_item();
        de::put_ds(*measures, 0x0028, 0x0030, {g.spacing.y, g.spacing.x});
        de::put_ds(*measures, 0x0018, 0x0050, {g.spacing.z});
        de::put_ds(*measures, 0x0018, 0x0088, {g.spacing.z});
        auto orientation = de::new_item();
        de::put_ds(*orientation, 0x0020, 0x0037,
                   {g.row_dir.x, g.row_dir.y, g.row_dir.z, g.col_dir.x, g.col_dir.y, g.col_dir.z});
        auto shared = de::new_item();
        de::put_seq1(*shared, 0x0028, 0x9110, std::move(measures));
        de::put_seq1(*shared, 0x0020, 0x9116, std::move(orientation));
        de::put_seq1(*ds, 0x5200, 0x9229, std::move(shared));
    }

    // Per-frame Functional Groups: index values, position and segment of each frame.
    {
        std::vector<de::ItemPtr> items;
        items.reserve(frames.size());
        for (const Frame& f : frames) {
            auto content = de::new_item();
            const Uint32 index[2] = {static_cast<Uint32>(f.segment + 1), static_cast<Uint32>(f.slice + 1)};
            content->putAndInsertUint32Array(DcmTag(0x0020, 0x9157, EVR_UL), index, 2);
            auto position = de::new_item();
            const Vec3 p = g.origin + g.normal * (double(f.slice) * g.spacing.z);
            de::put_ds(*position, 0x0020, 0x0032, {p.x, p.y, p.z});
            auto ident = de::new_item();
            de::put_us(*ident, 0x0062, 0x000B, static_cast<std::uint16_t>(f.segment + 1));
            auto item = de::new_item();
            de::put_seq1(*item, 0x0020, 0x9111, std::move(content));
            de::put_seq1(*item, 0x0020, 0x9113, std::move(position));
            de::put_seq1(*item, 0x0062, 0x000A, std::move(ident));
            items.push_back(std::move(item));
        }
        de::put_seq(*ds, 0x5200, 0x9230, std::move(items));
    }

    // Pixel Data, filled in place in the element's own buffer.
    {
        const std::size_t bits = frames.size() * g.dims[0] * g.dims[1];
        std::size_t bytes = (bits + 7) / 8;
        bytes += bytes % 2;
        auto pd = std::make_unique<DcmPixelData>(DcmTag(DCM_PixelData, EVR_OB));
        Uint8* buf = nullptr;
        if (bytes > 0 && pd->createUint8Array(static_cast<Uint32>(bytes), buf).good() && buf != nullptr)
            pack_frames(series, frames, std::span<std::uint8_t>(buf, bytes));
        else
            pd->putUint8Array(nullptr, 0);
        ds->insert(pd.release(), OFTrue);
    }
    return ds;
}

Status write(const SegSeries& series, const SegWriteParams& params, const std::filesystem::path& path) {
    return de::write_object(build(series, params), SEGMENTATION_STORAGE, path);
}

}  // namespace qrv::dicomseg
