#include "masks/dicomseg.hpp"
#include "rt/object_kind.hpp"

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
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <fmt/format.h>

#include "base/par.hpp"
#include "base/text.hpp"
#include "dicom/dicomfile.hpp"
#include "dicom/elements.hpp"

namespace qrv::dicomseg {

using geometry::Vec3;
using segmentation::Color;
using segmentation::Segmentation;
namespace de = dicom_export;

std::vector<uint8_t> resample_mask(std::span<const uint8_t> mask, const volume::Grid& src, const volume::Grid& dst) {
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
        Segmentation moved =
            Segmentation::from_mask(seg.name, seg.color, target.dims, resample_mask(seg.mask(), grid, target));
        moved.visible = seg.visible;
        moved.description = std::move(seg.description);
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
constexpr Color kPalette[8] = {{255, 89, 94},  {138, 201, 38},  {25, 130, 196}, {255, 202, 58},
                               {106, 76, 147}, {255, 121, 198}, {82, 255, 213}, {251, 133, 0}};

// Label Map Segmentation Storage: newer than the toolkit's UID table, which has no name for it.
constexpr const char* LABEL_MAP_SEGMENTATION_STORAGE = "1.2.840.10008.5.1.4.1.1.66.7";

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

// Frame size, frame count and sample layout of the pixel data.
struct PixelLayout {
    std::size_t rows = 0, cols = 0;
    std::size_t frame_count = 1;
    std::int32_t bits = 1;  // bits allocated per sample
    int threshold = 1;      // a FRACTIONAL sample at or above it is inside
};

Result<PixelLayout> pixel_layout(DcmItem& ds, const std::string& shown) {
    using elements::i32_of;
    using elements::str_of;
    PixelLayout l;
    const std::int32_t rows_raw = i32_of(ds, DCM_Rows).value_or(0), cols_raw = i32_of(ds, DCM_Columns).value_or(0);
    l.rows = rows_raw > 0 ? std::size_t(rows_raw) : 0;
    l.cols = cols_raw > 0 ? std::size_t(cols_raw) : 0;
    if (l.rows == 0 || l.cols == 0) return fail("SEG {} has no Rows/Columns", shown);
    const std::int32_t frames_raw = i32_of(ds, DCM_NumberOfFrames).value_or(1);
    l.frame_count = frames_raw < 2 ? 1 : std::size_t(frames_raw);
    l.bits = i32_of(ds, DCM_BitsAllocated).value_or(1);
    // A label map stores segment numbers, not one bit plane per segment: read with the binary
    // rules its masks would come out wrong, so it is refused rather than shown.
    if (str_of(ds, DCM_SegmentationType) == "LABELMAP" || str_of(ds, DCM_SOPClassUID) == LABEL_MAP_SEGMENTATION_STORAGE)
        return fail("SEG {} is a label-map segmentation, which is not supported", shown);
    // One bit per sample for BINARY, one byte for FRACTIONAL: any other depth would be read as
    // garbage (every voxel set), so it is refused.
    const bool fractional = str_of(ds, DCM_SegmentationType) == "FRACTIONAL";
    if (l.bits != (fractional ? 8 : 1))
        return fail("SEG {} has Bits Allocated {}, but a {} segmentation stores {} bit(s) per pixel", shown, l.bits,
                    fractional ? "FRACTIONAL" : "BINARY", fractional ? 8 : 1);
    if (fractional) {
        std::int32_t m = i32_of(ds, DCM_MaximumFractionalValue).value_or(255);
        if (m < 2) m = 1;
        l.threshold = static_cast<int>((std::int64_t(m) + 1) / 2);
    }
    return l;
}

// The bytes the declared frames take (saturating: huge declarations give a huge number).
std::uint64_t needed_bytes(const PixelLayout& l) {
    const unsigned __int128 bits =
        static_cast<unsigned __int128>(l.rows) * l.cols * l.frame_count * static_cast<std::uint64_t>(l.bits);
    const unsigned __int128 bytes = (bits + 7) / 8;
    return bytes > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                             : static_cast<std::uint64_t>(bytes);
}

// The Segment Sequence: number, label (else description, else "Segment N") and colour (the
// recommended CIELab value when it is valid, else the palette) of each segment.
Result<std::vector<SegmentInfo>> segment_infos(DcmItem& ds, const std::string& shown) {
    auto seg_items = elements::items_of(ds, DCM_SegmentSequence);
    if (!seg_items || seg_items->empty()) return fail("SEG {} has an empty Segment Sequence", shown);
    std::vector<SegmentInfo> infos;
    infos.reserve(seg_items->size());
    for (std::size_t i = 0; i < seg_items->size(); ++i) {
        DcmItem& it = *(*seg_items)[i];
        SegmentInfo info;
        info.number = elements::i32_of(it, DCM_SegmentNumber).value_or(static_cast<std::int32_t>(i + 1));
        info.label = elements::str_of(it, DCM_SegmentLabel)
                         .or_else([&] { return elements::str_of(it, DCM_SegmentDescription); })
                         .value_or(fmt::format("Segment {}", info.number));
        info.description = elements::str_of(it, DCM_SegmentDescription).value_or("");
        info.color = kPalette[i % 8];
        if (auto lab = elements::f64s_of(it, DCM_RecommendedDisplayCIELabValue);
            lab && lab->size() >= 3 && std::all_of(lab->begin(), lab->begin() + 3, [](double v) {
                return v >= 0.0 && v <= 65535.0 && v == std::floor(v);
            }))
            info.color = cielab_to_rgb(std::uint16_t((*lab)[0]), std::uint16_t((*lab)[1]), std::uint16_t((*lab)[2]));
        infos.push_back(std::move(info));
    }
    return infos;
}

// The plane of the frames, from the functional groups.
struct PlaneGeometry {
    Vec3 row_dir, col_dir, normal;
    std::array<double, 2> pixel_spacing{1.0, 1.0};  // row spacing first, as in the file
    std::optional<double> slice_step;               // Spacing Between Slices, else Slice Thickness
};

PlaneGeometry plane_geometry(DcmItem* shared, std::span<DcmItem* const> per_frame) {
    PlaneGeometry g;
    std::vector<double> iop{1, 0, 0, 0, 1, 0};
    if (auto v = functional_values(shared, per_frame, DCM_PlaneOrientationSequence, DCM_ImageOrientationPatient);
        v && v->size() >= 6)
        iop.assign(v->begin(), v->begin() + 6);
    g.row_dir = unit_or_zero({iop[0], iop[1], iop[2]});
    g.col_dir = unit_or_zero({iop[3], iop[4], iop[5]});
    g.normal = unit_or_zero(g.row_dir.cross(g.col_dir));

    if (auto v = functional_values(shared, per_frame, DCM_PixelMeasuresSequence, DCM_PixelSpacing); v && v->size() >= 2)
        g.pixel_spacing = {(*v)[0], (*v)[1]};
    auto s_attr = functional_values(shared, per_frame, DCM_PixelMeasuresSequence, DCM_SpacingBetweenSlices);
    if (!s_attr) s_attr = functional_values(shared, per_frame, DCM_PixelMeasuresSequence, DCM_SliceThickness);
    if (s_attr && !s_attr->empty() && s_attr->front() > 1e-6) g.slice_step = s_attr->front();
    return g;
}

// The segment and position of each frame. A frame without a segment takes the segment of its
// position (the last one past the end); one without a position sits one step further along the
// normal than the frame before.
std::vector<FrameRef> place_frames(std::span<DcmItem* const> per_frame, std::span<const SegmentInfo> infos,
                                   const PlaneGeometry& geo) {
    const double fallback_step = geo.slice_step.value_or(1.0);
    std::vector<FrameRef> refs(per_frame.size());
    for (std::size_t j = 0; j < per_frame.size(); ++j) {
        DcmItem& fg = *per_frame[j];
        FrameRef& r = refs[j];
        std::optional<std::int32_t> number;
        if (DcmItem* id = first_item(fg, DCM_SegmentIdentificationSequence))
            number = elements::i32_of(*id, DCM_ReferencedSegmentNumber);
        r.segment_number = number ? *number : infos[std::min(j, infos.size() - 1)].number;
        std::optional<std::vector<double>> pos;
        if (DcmItem* pp = first_item(fg, DCM_PlanePositionSequence))
            pos = elements::f64s_of(*pp, DCM_ImagePositionPatient);
        const Vec3 p =
            pos && pos->size() >= 3 ? Vec3{(*pos)[0], (*pos)[1], (*pos)[2]} : geo.normal * (double(j) * fallback_step);
        r.position = {p.x, p.y, p.z};
        r.dist = geo.normal.dot(p);
    }
    return refs;
}

// Slice levels: the distinct distances of the frames along the normal, within a tolerance.
struct SliceLevels {
    std::vector<double> levels;  // ascending
    double tol = 0.0;
    double spacing = 1.0;  // the median gap between levels, else the declared step, else 1

    // The first level within the tolerance of a distance, else 0.
    std::size_t level_of(double d) const {
        std::size_t i = static_cast<std::size_t>(std::lower_bound(levels.begin(), levels.end(), d - tol, total_less) -
                                                 levels.begin());
        for (std::size_t k = i > 0 ? i - 1 : 0; k < std::min(levels.size(), i + 2); ++k)
            if (std::abs(levels[k] - d) <= tol) return k;
        return 0;
    }
};

SliceLevels slice_levels(std::span<const FrameRef> refs, std::optional<double> slice_step) {
    SliceLevels out;
    std::vector<double> sorted(refs.size());
    for (std::size_t j = 0; j < refs.size(); ++j) sorted[j] = refs[j].dist;
    std::sort(sorted.begin(), sorted.end(), total_less);
    std::optional<double> min_gap;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const double d = sorted[i] - sorted[i - 1];
        if (d > 0.001 && (!min_gap || d < *min_gap)) min_gap = d;
    }
    out.tol = min_gap ? 0.4 * *min_gap : 0.25 * slice_step.value_or(1.0);
    for (double v : sorted)
        if (out.levels.empty() || std::abs(v - out.levels.back()) > out.tol) out.levels.push_back(v);
    out.spacing = slice_step.value_or(1.0);
    if (out.levels.size() >= 2) {
        std::vector<double> gaps(out.levels.size() - 1);
        for (std::size_t i = 0; i + 1 < out.levels.size(); ++i) gaps[i] = out.levels[i + 1] - out.levels[i];
        std::sort(gaps.begin(), gaps.end(), total_less);
        out.spacing = std::max(gaps[gaps.size() / 2], 1e-6);
    }
    return out;
}

// The grid of the masks: the frames' plane, one slice per level, the origin at the lowest frame.
volume::Grid seg_grid(DcmItem& ds, const PixelLayout& layout, const PlaneGeometry& geo, const SliceLevels& levels,
                      std::span<const FrameRef> refs) {
    volume::Grid grid;
    grid.frame_of_reference_uid = elements::str_of(ds, DCM_FrameOfReferenceUID).value_or("");
    grid.dims = {layout.cols, layout.rows, levels.levels.size()};
    grid.spacing = {geo.pixel_spacing[1], geo.pixel_spacing[0], levels.spacing};
    const FrameRef* lowest = &refs.front();
    for (const FrameRef& r : refs)
        if (total_less(r.dist, lowest->dist)) lowest = &r;
    grid.origin = {lowest->position[0], lowest->position[1], lowest->position[2]};
    grid.row_dir = geo.row_dir;
    grid.col_dir = geo.col_dir;
    grid.normal = geo.normal;
    return grid;
}

// Sets the voxels of frame j that are inside into `dst` (one plane). BINARY frames are packed
// back to back, so a frame may start inside a byte; of a FRACTIONAL sample the first byte decides.
// Pixel data that ends early leaves the rest of the frame outside.
void unpack_frame(std::span<const std::uint8_t> data, const PixelLayout& layout, std::size_t j, std::uint8_t* dst) {
    const std::size_t plane = layout.rows * layout.cols;
    if (layout.bits == 1) {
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
        const std::size_t sample_bytes = std::size_t(layout.bits) / 8;
        for (std::size_t p = 0; p < plane; ++p) {
            const std::size_t at = (j * plane + p) * sample_bytes;
            if (at >= data.size()) break;
            if (data[at] >= layout.threshold) dst[p] = 1;
        }
    }
}

// One mask per segment (0/1 bytes over the grid), each from the frames of its segment number.
std::vector<std::vector<std::uint8_t>> segment_masks(std::span<const std::uint8_t> data, const PixelLayout& layout,
                                                     std::span<const SegmentInfo> infos, std::span<const FrameRef> refs,
                                                     const SliceLevels& levels) {
    const std::size_t plane = layout.rows * layout.cols;
    std::vector<std::size_t> frame_slice(refs.size());
    for (std::size_t j = 0; j < refs.size(); ++j) frame_slice[j] = levels.level_of(refs[j].dist);
    return par::map_index(infos.size(), [&](std::size_t s) {
        std::vector<std::uint8_t> mask(plane * levels.levels.size(), 0);
        for (std::size_t j = 0; j < refs.size() && j < layout.frame_count; ++j)
            if (refs[j].segment_number == infos[s].number)
                unpack_frame(data, layout, j, mask.data() + frame_slice[j] * plane);
        return mask;
    });
}

// The series record around the masks: description, UIDs, the referenced series and file name.
SegSeries series_record(DcmItem& ds, const std::filesystem::path& path) {
    using elements::str_of;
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
    return series;
}

}  // namespace

Result<SegSeries> load(const std::filesystem::path& path) {
    const std::string shown = text::lossy_utf8(path);
    QRV_CHECK(object_kind::check_file(path, "a segmentation", {UID_SegmentationStorage, LABEL_MAP_SEGMENTATION_STORAGE},
                                      {"SEG"}));
    auto file = with_context(dicomfile::open(path), "open SEG {}", shown);
    if (!file) return std::unexpected(file.error());
    DcmItem& ds = *(*file)->getDataset();
    QRV_CHECK(object_kind::check(ds, path, "a segmentation", {UID_SegmentationStorage, LABEL_MAP_SEGMENTATION_STORAGE},
                                 {"SEG"}));

    auto layout = pixel_layout(ds, shown);
    if (!layout) return std::unexpected(layout.error());
    auto pixels = native_pixels(ds);
    if (!pixels)
        return fail("SEG {} has no readable native Pixel Data (compressed segmentations are not supported)", shown);
    auto infos = segment_infos(ds, shown);
    if (!infos) return std::unexpected(infos.error());

    DcmItem* shared = first_item(ds, DCM_SharedFunctionalGroupsSequence);
    const std::vector<DcmItem*> per_frame =
        elements::items_of(ds, DCM_PerFrameFunctionalGroupsSequence).value_or(std::vector<DcmItem*>{});
    const PlaneGeometry geo = plane_geometry(shared, per_frame);
    if (per_frame.empty())
        return fail("SEG {} has no Per-frame Functional Groups - its frames cannot be placed", shown);
    // The declared frames must be in the pixel data before any mask is sized by them.
    if (const std::uint64_t need = needed_bytes(*layout); pixels->size() < need)
        return fail(
            "SEG {} declares {} frame(s) of {}x{} pixels at {} bit(s) ({} bytes), but its Pixel Data holds "
            "{} bytes",
            shown, layout->frame_count, layout->cols, layout->rows, layout->bits, need, pixels->size());

    const std::vector<FrameRef> refs = place_frames(per_frame, *infos, geo);
    const SliceLevels levels = slice_levels(refs, geo.slice_step);
    const volume::Grid grid = seg_grid(ds, *layout, geo, levels, refs);
    // Segment masks hold 32-bit voxel indices in their strokes.
    if (layout->rows * layout->cols * levels.levels.size() > std::numeric_limits<std::uint32_t>::max())
        return fail("SEG {} is too large: {}x{}x{} voxels", shown, layout->cols, layout->rows, levels.levels.size());

    // A mask is as large as the grid, whatever the file holds for it: a segment that no frame
    // refers to is kept (empty) only while the segments are no more than the frames, so that a
    // list of many segments over a few frames does not cost a grid each.
    if (infos->size() > layout->frame_count) {
        std::vector<std::int32_t> used;
        for (std::size_t j = 0; j < refs.size() && j < layout->frame_count; ++j) used.push_back(refs[j].segment_number);
        std::sort(used.begin(), used.end());
        std::vector<SegmentInfo> framed;
        for (const SegmentInfo& info : *infos)
            if (std::binary_search(used.begin(), used.end(), info.number)) framed.push_back(info);
        if (framed.empty())
            return fail("SEG {} lists {} segments but no frame belongs to any of them", shown, infos->size());
        *infos = std::move(framed);
    }
    auto masks = segment_masks(*pixels, *layout, *infos, refs, levels);
    SegSeries series = series_record(ds, path);
    series.grid = grid;
    series.segments.reserve(infos->size());
    for (std::size_t s = 0; s < infos->size(); ++s) {
        series.segments.push_back(
            Segmentation::from_mask((*infos)[s].label, (*infos)[s].color, grid.dims, std::move(masks[s])));
        series.segments.back().description = std::move((*infos)[s].description);
    }
    return series;
}

// =============================================================================================
// Writing
// =============================================================================================

void put_uss(de::Item& ds, const DcmTagKey& tag, std::span<const std::uint16_t> values) {
    ds.putAndInsertUint16Array(DcmTag(tag, EVR_US), values.data(), static_cast<unsigned long>(values.size()), OFTrue);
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

de::ItemPtr code_item(const char* value, const char* meaning, const char* scheme = "SCT") {
    auto it = de::new_item();
    de::put_str(*it, DCM_CodeValue, Vr::SH, value);
    de::put_str(*it, DCM_CodingSchemeDesignator, Vr::SH, scheme);
    de::put_str(*it, DCM_CodeMeaning, Vr::LO, meaning);
    return it;
}

de::ItemPtr dimension_index(const std::string& org_uid, const DcmTagKey& index, const DcmTagKey& group,
                            const char* label) {
    auto it = de::new_item();
    de::put_str(*it, DCM_DimensionOrganizationUID, Vr::UI, org_uid);
    it->putAndInsertTagKey(DcmTag(DCM_DimensionIndexPointer, EVR_AT), index);
    it->putAndInsertTagKey(DcmTag(DCM_FunctionalGroupPointer, EVR_AT), group);
    de::put_str(*it, DCM_DimensionDescriptionLabel, Vr::LO, label);
    return it;
}

namespace {

// Whether every text of the data set (at any depth) is written in code points Latin-1 holds.
bool fits_latin1(DcmItem& ds) {
    DcmStack stack;
    while (ds.nextObject(stack, OFTrue).good()) {
        DcmObject* obj = stack.top();
        if (!obj->isLeaf()) continue;
        const DcmEVR vr = obj->ident();
        if (vr != EVR_PN && vr != EVR_LO && vr != EVR_SH && vr != EVR_ST && vr != EVR_LT && vr != EVR_UT &&
            vr != EVR_UC)
            continue;
        char* raw = nullptr;
        Uint32 len = 0;
        if (static_cast<DcmElement*>(obj)->getString(raw, len).bad() || raw == nullptr) continue;
        const std::string_view v(raw, len);
        for (std::size_t i = 0; i < v.size();)
            if (text::next_utf8(v, i) > 0xff) return false;
    }
    return true;
}

}  // namespace

// Finds the referenced image a frame lies on: the nearest by position along the images' normal,
// within half the slice spacing (at least 0.05 mm).
class SourceImages {
public:
    SourceImages(const SegWriteParams& params, double spacing) : params_(params), tol_(std::max(spacing / 2, 0.05)) {
        const Vec3 n{params.referenced_normal[0], params.referenced_normal[1], params.referenced_normal[2]};
        if (params.referenced_positions.size() != params.referenced_images.size() || !(n.length() > 0.5)) return;
        normal_ = n;
        for (std::size_t i = 0; i < params.referenced_positions.size(); ++i)
            if (std::isfinite(params.referenced_positions[i])) order_.emplace_back(params.referenced_positions[i], i);
        std::sort(order_.begin(), order_.end());
    }
    bool active() const { return !order_.empty(); }
    // The item of Derivation Image Sequence naming the frame's source image, or null.
    de::ItemPtr derivation(const Vec3& position, const std::string& sop_class) const {
        if (order_.empty()) return nullptr;
        const double d = position.dot(normal_);
        auto it = std::lower_bound(order_.begin(), order_.end(), std::pair{d, std::size_t{0}});
        std::optional<std::size_t> best;
        double best_diff = tol_;
        for (auto c : {it, it == order_.begin() ? it : std::prev(it)}) {
            if (c == order_.end()) continue;
            const double diff = std::abs(c->first - d);
            if (diff <= best_diff) {
                best_diff = diff;
                best = c->second;
            }
        }
        if (!best) return nullptr;
        auto source = de::new_item();
        de::put_str(*source, DCM_ReferencedSOPClassUID, Vr::UI, sop_class);
        de::put_str(*source, DCM_ReferencedSOPInstanceUID, Vr::UI, params_.referenced_images[*best]);
        de::put_seq1(*source, DCM_PurposeOfReferenceCodeSequence,
                     code_item("121322", "Source image for image processing operation", "DCM"));
        auto item = de::new_item();
        de::put_seq1(*item, DCM_DerivationCodeSequence, code_item("113076", "Segmentation", "DCM"));
        de::put_seq1(*item, DCM_SourceImageSequence, std::move(source));
        return item;
    }

private:
    const SegWriteParams& params_;
    double tol_;
    Vec3 normal_{0, 0, 0};
    std::vector<std::pair<double, std::size_t>> order_;
};

}  // namespace

de::DataSetPtr build(const SegSeries& series, const SegWriteParams& params) {
    const volume::Grid& g = series.grid;
    auto ds = de::new_dataset();
    for (const auto& f : params.identity.fields) {
        if (!f.enabled || f.tag() == DCM_SeriesDescription) continue;
        de::put_str(*ds, f.group, f.element, f.vr, text::trim(f.value));
    }
    // Enhanced General Equipment asks for all four; the identity fields may supply the first two.
    for (const auto& [tag, value] : {std::pair{DCM_Manufacturer, "quorvia"},
                                     {DCM_ManufacturerModelName, "quorvia"},
                                     {DCM_DeviceSerialNumber, "0"},
                                     {DCM_SoftwareVersions, "quorvia"}})
        if (elements::str_of(*ds, tag).value_or("").empty()) de::put_str(*ds, tag, Vr::LO, value);
    const std::string sop_uid = de::new_uid();
    const std::string series_uid = de::new_uid();
    const std::string org_uid = de::new_uid();
    const std::vector<Frame> frames = frame_list(series);

    // SOP Common, General Series, General Image, Frame of Reference.
    de::put_str(*ds, DCM_SpecificCharacterSet, Vr::CS, "ISO_IR 100");
    de::put_str(*ds, DCM_StudyInstanceUID, Vr::UI, params.study_uid);
    de::put_str(*ds, DCM_Modality, Vr::CS, "SEG");
    de::put_str(*ds, DCM_SOPClassUID, Vr::UI, SEGMENTATION_STORAGE);
    de::put_str(*ds, DCM_SOPInstanceUID, Vr::UI, sop_uid);
    de::put_str(*ds, DCM_SeriesInstanceUID, Vr::UI, series_uid);
    de::put_is(*ds, DCM_SeriesNumber, params.series_number);
    de::put_str(*ds, DCM_InstanceNumber, Vr::IS, "1");
    de::put_str(*ds, DCM_SeriesDescription, Vr::LO, series.description);
    de::put_str(*ds, DCM_ContentDate, Vr::DA, params.content_date);
    de::put_str(*ds, DCM_ContentTime, Vr::TM, params.content_time);
    de::put_strs(*ds, DCM_ImageType, Vr::CS, {"DERIVED", "PRIMARY"});
    de::put_str(*ds, DCM_FrameOfReferenceUID, Vr::UI, params.frame_of_reference_uid);
    de::put_str(*ds, DCM_PositionReferenceIndicator, Vr::LO, "");

    // Segmentation Image and Image Pixel.
    de::put_str(*ds, DCM_ContentLabel, Vr::CS, "SEGMENTATION");
    de::put_str(*ds, DCM_ContentDescription, Vr::LO, series.description);
    de::put_str(*ds, DCM_ContentCreatorName, Vr::PN, "");
    de::put_str(*ds, DCM_LossyImageCompression, Vr::CS, "00");
    de::put_us(*ds, DCM_SamplesPerPixel, 1);
    de::put_str(*ds, DCM_PhotometricInterpretation, Vr::CS, "MONOCHROME2");
    de::put_us(*ds, DCM_Rows, static_cast<std::uint16_t>(g.dims[1]));
    de::put_us(*ds, DCM_Columns, static_cast<std::uint16_t>(g.dims[0]));
    de::put_us(*ds, DCM_BitsAllocated, 1);
    de::put_us(*ds, DCM_BitsStored, 1);
    de::put_us(*ds, DCM_HighBit, 0);
    de::put_us(*ds, DCM_PixelRepresentation, 0);
    de::put_is(*ds, DCM_NumberOfFrames, static_cast<std::int64_t>(frames.size()));
    de::put_str(*ds, DCM_SegmentationType, Vr::CS, "BINARY");

    // The source image of each frame, where the caller gave the images' positions. When it did and
    // no frame lies on any of them, the object references no instance, so it names no series.
    const std::string source_class =
        params.referenced_sop_class_uid.empty() ? std::string(de::CT_IMAGE_STORAGE) : params.referenced_sop_class_uid;
    const SourceImages sources(params, g.spacing.z);
    std::vector<de::ItemPtr> derivations(frames.size());
    bool any_source = false;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        derivations[i] =
            sources.derivation(g.origin + g.normal * (double(frames[i].slice) * g.spacing.z), source_class);
        any_source = any_source || derivations[i] != nullptr;
    }

    // Common Instance Reference, naming the source images by their own SOP class.
    if (!params.referenced_series_uid.empty() && (any_source || !sources.active())) {
        auto item = de::new_item();
        de::put_str(*item, DCM_SeriesInstanceUID, Vr::UI, params.referenced_series_uid);
        if (!params.referenced_images.empty()) {
            const std::string& cls = params.referenced_sop_class_uid.empty() ? std::string(de::CT_IMAGE_STORAGE)
                                                                             : params.referenced_sop_class_uid;
            std::vector<de::ItemPtr> refs;
            refs.reserve(params.referenced_images.size());
            for (const auto& uid : params.referenced_images) {
                auto r = de::new_item();
                de::put_str(*r, DCM_ReferencedSOPClassUID, Vr::UI, cls);
                de::put_str(*r, DCM_ReferencedSOPInstanceUID, Vr::UI, uid);
                refs.push_back(std::move(r));
            }
            de::put_seq(*item, DCM_ReferencedInstanceSequence, std::move(refs));
        }
        de::put_seq1(*ds, DCM_ReferencedSeriesSequence, std::move(item));
    }

    // Multi-frame Dimension: frames are indexed by segment, then position.
    {
        auto org = de::new_item();
        de::put_str(*org, DCM_DimensionOrganizationUID, Vr::UI, org_uid);
        de::put_seq1(*ds, DCM_DimensionOrganizationSequence, std::move(org));
        std::vector<de::ItemPtr> index;
        index.push_back(
            dimension_index(org_uid, DCM_ReferencedSegmentNumber, DCM_SegmentIdentificationSequence, "Segment Number"));
        index.push_back(
            dimension_index(org_uid, DCM_ImagePositionPatient, DCM_PlanePositionSequence, "Image Position Patient"));
        de::put_seq(*ds, DCM_DimensionIndexSequence, std::move(index));
    }

    // Segment Sequence: numbers follow list positions.
    {
        std::vector<de::ItemPtr> items;
        items.reserve(series.segments.size());
        for (std::size_t s = 0; s < series.segments.size(); ++s) {
            const Segmentation& seg = series.segments[s];
            auto it = de::new_item();
            de::put_us(*it, DCM_SegmentNumber, static_cast<std::uint16_t>(s + 1));
            de::put_str(*it, DCM_SegmentLabel, Vr::LO, seg.name);
            if (!seg.description.empty()) de::put_str(*it, DCM_SegmentDescription, Vr::ST, seg.description);
            de::put_str(*it, DCM_SegmentAlgorithmType, Vr::CS, "SEMIAUTOMATIC");
            de::put_str(*it, DCM_SegmentAlgorithmName, Vr::LO, "quorvia");
            const auto lab = rgb_to_cielab(seg.color);
            put_uss(*it, DCM_RecommendedDisplayCIELabValue, lab);
            de::put_seq1(*it, DCM_SegmentedPropertyCategoryCodeSequence,
                         code_item("123037004", "Anatomical Structure"));
            de::put_seq1(*it, DCM_SegmentedPropertyTypeCodeSequence, code_item("85756007", "Tissue"));
            items.push_back(std::move(it));
        }
        de::put_seq(*ds, DCM_SegmentSequence, std::move(items));
    }

    // Shared Functional Groups: pixel measures and orientation.
    {
        auto measures = de::new_item();
        de::put_ds(*measures, DCM_PixelSpacing, {g.spacing.y, g.spacing.x});
        de::put_ds(*measures, DCM_SliceThickness, {g.spacing.z});
        de::put_ds(*measures, DCM_SpacingBetweenSlices, {g.spacing.z});
        auto orientation = de::new_item();
        de::put_ds(*orientation, DCM_ImageOrientationPatient,
                   {g.row_dir.x, g.row_dir.y, g.row_dir.z, g.col_dir.x, g.col_dir.y, g.col_dir.z});
        auto shared = de::new_item();
        de::put_seq1(*shared, DCM_PixelMeasuresSequence, std::move(measures));
        de::put_seq1(*shared, DCM_PlaneOrientationSequence, std::move(orientation));
        de::put_seq1(*ds, DCM_SharedFunctionalGroupsSequence, std::move(shared));
    }

    // Per-frame Functional Groups: index values, position, source image and segment of each frame.
    {
        std::vector<de::ItemPtr> items;
        items.reserve(frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const Frame& f = frames[i];
            auto content = de::new_item();
            const Uint32 index[2] = {static_cast<Uint32>(f.segment + 1), static_cast<Uint32>(f.slice + 1)};
            content->putAndInsertUint32Array(DcmTag(DCM_DimensionIndexValues, EVR_UL), index, 2);
            auto position = de::new_item();
            const Vec3 p = g.origin + g.normal * (double(f.slice) * g.spacing.z);
            de::put_ds(*position, DCM_ImagePositionPatient, {p.x, p.y, p.z});
            auto ident = de::new_item();
            de::put_us(*ident, DCM_ReferencedSegmentNumber, static_cast<std::uint16_t>(f.segment + 1));
            auto item = de::new_item();
            // Derivation Image Sequence is in every frame or none; empty where no image matches.
            if (derivations[i])
                de::put_seq1(*item, DCM_DerivationImageSequence, std::move(derivations[i]));
            else if (sources.active())
                de::put_seq(*item, DCM_DerivationImageSequence, {});
            de::put_seq1(*item, DCM_FrameContentSequence, std::move(content));
            de::put_seq1(*item, DCM_PlanePositionSequence, std::move(position));
            de::put_seq1(*item, DCM_SegmentIdentificationSequence, std::move(ident));
            items.push_back(std::move(item));
        }
        de::put_seq(*ds, DCM_PerFrameFunctionalGroupsSequence, std::move(items));
    }

    // The character set declared is the one the texts are written in: Latin-1 while every text fits
    // it, UTF-8 as soon as one does not (a Cyrillic label), so no letter becomes a replacement.
    if (!fits_latin1(*ds)) de::put_str(*ds, DCM_SpecificCharacterSet, Vr::CS, "ISO_IR 192");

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
