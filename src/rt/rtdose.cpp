#include "rt/rtdose.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <fmt/format.h>

#include "base/par.hpp"
#include "base/text.hpp"
#include "dicom/dicomfile.hpp"
#include "dicom/elements.hpp"
#include "rt/object_kind.hpp"

namespace qrv::rtdose {

namespace {

using elements::f64_of;
using elements::f64s_of;
using elements::i32_of;
using elements::items_of;
using elements::str_of;
using geometry::Vec3;

// How far (mm) the first frame offset may be from the image position's coordinate along the
// normal and still mark the offsets as coordinates rather than distances: 1 % of the first step
// between frames and at least 0.01 mm, as writers round both values (DS values carry at most 16
// characters, and some writers print two decimals).
double absolute_form_tolerance(const std::vector<double>& offsets) {
    const double step = offsets.size() >= 2 ? std::abs(offsets[1] - offsets[0]) : 0.0;
    return std::isfinite(step) ? std::max(0.01, 0.01 * step) : 0.01;
}

// The dose values of native Pixel Data, each times `scaling`, read from the file in blocks
// straight into the grid's values: the toolkit leaves a large value in the file until asked, so
// the pixel data is held once, as the grid. Fails when fewer than `n` values are held. 32-bit
// values held as words carry their high half first in big-endian transfer syntaxes. Beside the
// values, how many stored words hold each of the stored width's limits (`limits_of`) and the
// largest and least of the others, compared as stored: two words close to 2^31 give one float.
struct Decoded {
    std::vector<float> dose;
    std::array<std::size_t, 3> at_limit{0, 0, 0};
    double rest_max = -std::numeric_limits<double>::infinity();  // stored value
    double rest_min = std::numeric_limits<double>::infinity();
};

// The values a writer's saturation leaves in a stored width: the type's largest value, and for
// unsigned values the signed type's largest (a signed writer's saturation stored as unsigned),
// for signed ones the least; NaN for none.
std::array<double, 3> limits_of(int bits, bool is_signed) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double half = std::ldexp(1.0, bits - 1);
    if (is_signed) return {half - 1.0, -half, nan};
    return {std::ldexp(1.0, bits) - 1.0, half - 1.0, nan};
}
Result<Decoded> decode_pixels(DcmDataset& ds, const std::filesystem::path& path, std::uintmax_t size_at_open, int bits,
                              bool is_signed, std::size_t n, double scaling) {
    DcmElement* el = nullptr;
    OFCondition found = ds.findAndGetElement(DCM_PixelData, el, OFFalse);
    if (found.bad() || el == nullptr)
        return fail(Error(found.bad() ? found.text() : "Tag Not Found").context("RTDOSE has no PixelData"));
    if (el->ident() == EVR_PixelData) {
        auto* pd = OFstatic_cast(DcmPixelData*, el);
        E_TransferSyntax rep = EXS_Unknown;
        const DcmRepresentationParameter* param = nullptr;
        pd->getCurrentRepresentationKey(rep, param);
        if (rep != EXS_Unknown && DcmXfer(rep).isEncapsulated())
            return fail("RTDOSE PixelData is not in native (uncompressed) form");
    }
    const DcmEVR vr = el->getVR();
    if (vr != EVR_OB && vr != EVR_OW) return fail("RTDOSE PixelData is not in native (uncompressed) form");
    const char* form = vr == EVR_OB ? "OB" : "OW";
    if (bits != 16 && bits != 32) return fail("Unsupported RTDOSE BitsAllocated {} ({})", bits, form);
    const std::size_t length = el->getLength();
    const std::size_t width = bits == 16 ? 2 : 4;
    if (vr == EVR_OW && bits == 32 && length / 2 / 2 < n)
        return fail("RTDOSE pixel words ({}) < expected ({})", length / 2, 2 * n);
    if (const std::size_t held = length / width; held < n) return fail("RTDOSE pixel count {} < expected {}", held, n);
    // Words come in host order; the order of the two words of a 32-bit value follows the file's.
    const bool high_first = vr == EVR_OW && bits == 32 && DcmXfer(ds.getOriginalXfer()).isBigEndian();

    const std::array<double, 3> limits = limits_of(bits, is_signed);
    std::vector<float> out(n);
    std::mutex rest_lock;
    Decoded seen;
    constexpr std::size_t kBlock = std::size_t{1} << 20;  // values per read
    std::vector<std::uint8_t> block(std::min(n, kBlock) * width);
    DcmFileCache cache;
    for (std::size_t first = 0; first < n; first += kBlock) {
        const std::size_t count = std::min(kBlock, n - first);
        OFCondition c = el->getPartialValue(block.data(), static_cast<Uint32>(first * width),
                                            static_cast<Uint32>(count * width), &cache);
        if (c.bad()) {
            // A file that another process shortened since it was opened.
            std::error_code ec;
            const auto now = std::filesystem::file_size(path, ec);
            if (size_at_open > 0 && (ec || now < size_at_open))
                return fail(dicomfile::truncated(ec ? 0 : now, size_at_open)
                                .context("read the pixel data of {}", text::lossy_utf8(path)));
            return fail(Error(fmt::format("the toolkit could not read its values ({})", c.text()))
                            .context("read the pixel data of {}", text::lossy_utf8(path)));
        }
        const std::uint8_t* b = block.data();
        float* o = out.data() + first;
        par::for_each_range(count, 1 << 16, [&](std::size_t lo, std::size_t hi) {
            std::array<std::size_t, 3> limit{0, 0, 0};
            double rest = -std::numeric_limits<double>::infinity();
            double rest_low = std::numeric_limits<double>::infinity();
            for (std::size_t i = lo; i < hi; ++i) {
                const std::uint8_t* p = b + i * width;
                double v = 0;
                if (bits == 16) {
                    std::uint16_t u;
                    if (vr == EVR_OB)
                        u = static_cast<std::uint16_t>(p[0] | p[1] << 8);
                    else
                        std::memcpy(&u, p, 2);
                    v = is_signed ? static_cast<double>(static_cast<std::int16_t>(u)) : static_cast<double>(u);
                } else {
                    std::uint32_t u;
                    if (vr == EVR_OB) {
                        u = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                            std::uint32_t{p[3]} << 24;
                    } else {
                        std::uint16_t w[2];
                        std::memcpy(w, p, 4);
                        const std::uint32_t a = w[0], c2 = w[1];
                        u = high_first ? (a << 16 | c2) : (c2 << 16 | a);
                    }
                    v = is_signed ? static_cast<double>(static_cast<std::int32_t>(u)) : static_cast<double>(u);
                }
                o[i] = static_cast<float>(v * scaling);
                if (v == limits[0]) {
                    ++limit[0];
                } else if (v == limits[1]) {
                    ++limit[1];
                } else {
                    rest = std::max(rest, v);
                    rest_low = std::min(rest_low, v);
                }
            }
            const std::lock_guard hold(rest_lock);
            for (std::size_t l = 0; l < limit.size(); ++l) seen.at_limit[l] += limit[l];
            seen.rest_max = std::max(seen.rest_max, rest);
            seen.rest_min = std::min(seen.rest_min, rest_low);
        });
    }
    seen.dose = std::move(out);
    return seen;
}

// How many voxels may stand alone far above the rest of a grid, and how far: a value more than
// this many times every other voxel's is no dose a plan gives (a point source's voxel is within a
// few tens of its neighbours). Only in a grid of many voxels does a few standing apart say so.
constexpr std::size_t kMaxIsolated = 8;
constexpr double kIsolatedFactor = 1000.0;
constexpr std::size_t kIsolatedAmong = 1000;

// Names the values of a dose no plan gives, and leaves them out of the maximum shown: voxels at a
// limit of the stored width far beyond every other voxel (the largest value where the rest lie
// below half of it, the signed type's least where no other is below half of it), and in a grid of
// at least 1000 voxels a few voxels more than a thousand times every other voxel.
void name_impossible_values(DoseGrid& g, const Decoded& decoded, int bits, bool is_signed, double scaling) {
    const std::string unit = text::lower(g.units) == "gy" ? std::string("Gy") : text::lower(g.units);
    const std::array<double, 3> limits = limits_of(bits, is_signed);
    const char* sign = is_signed ? "signed" : "unsigned";
    std::array<bool, 3> saturated{false, false, false};
    for (std::size_t l = 0; l < 2; ++l) {
        const double lim = limits[l];
        if (decoded.at_limit[l] == 0) continue;
        const bool high = lim > 0.0;
        saturated[l] = high ? decoded.rest_max < 0.5 * lim || !std::isfinite(decoded.rest_max)
                            : decoded.rest_min > 0.5 * lim || !std::isfinite(decoded.rest_min);
    }
    // The largest values other than the saturated ones, to find a few standing alone.
    std::array<float, kMaxIsolated + 1> top{};
    top.fill(-std::numeric_limits<float>::infinity());
    std::array<float, 2> left_out{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()};
    for (std::size_t l = 0; l < 2; ++l)
        if (saturated[l]) left_out[l] = static_cast<float>(limits[l] * scaling);
    for (const float v : g.dose) {
        if (!(v > top.back()) || v == left_out[0] || v == left_out[1]) continue;
        std::size_t at = top.size() - 1;
        while (at > 0 && top[at - 1] < v) {
            top[at] = top[at - 1];
            --at;
        }
        top[at] = v;
    }
    std::size_t isolated = 0;
    for (std::size_t i = 0; i + 1 < top.size() && g.dose.size() >= kIsolatedAmong; ++i)
        if (top[i + 1] > 0.0f && static_cast<double>(top[i]) > kIsolatedFactor * static_cast<double>(top[i + 1])) {
            isolated = i + 1;
            break;
        }
    std::size_t high_saturated = 0;
    for (std::size_t l = 0; l < 2; ++l)
        if (saturated[l] && limits[l] > 0.0) high_saturated += decoded.at_limit[l];
    if (high_saturated + isolated == 0 && !(saturated[1] && limits[1] < 0.0)) return;

    const float rest = std::isfinite(top[isolated]) ? std::max(0.0f, top[isolated]) : 0.0f;
    g.saturated_voxels = high_saturated + isolated;
    g.isolated_voxels = isolated;
    if (g.saturated_voxels > 0) g.display_max = rest;
    for (std::size_t l = 0; l < 2; ++l) {
        if (!saturated[l]) continue;
        if (limits[l] > 0.0)
            g.warnings.push_back(fmt::format(
                "{} voxel(s) hold {}, the largest value {}-bit {} pixels can store ({:.2f} {}), far above every "
                "other voxel (at most {:.2f} {}): they are taken as saturated and left out of the maximum shown",
                decoded.at_limit[l], text::plain(limits[l]), bits, l == 1 ? "signed" : sign, limits[l] * scaling, unit,
                rest, unit));
        else
            g.warnings.push_back(fmt::format(
                "{} voxel(s) hold {}, the least value {}-bit signed pixels can store ({:.2f} {}), far below every "
                "other voxel: they are taken as saturated, no dose",
                decoded.at_limit[l], text::plain(limits[l]), bits, limits[l] * scaling, unit));
    }
    if (isolated > 0)
        g.warnings.push_back(fmt::format(
            "{} voxel(s) hold values far above every other voxel (up to {:.2f} {}, more than {} times the {:.2f} {} "
            "of the rest): they are taken as corrupted and left out of the maximum shown",
            isolated, top[0], unit, text::plain(kIsolatedFactor), rest, unit));
}

}  // namespace

Result<DoseGrid> load(const std::filesystem::path& path) {
    QRV_CHECK(object_kind::check_file(path, "an RT Dose", {UID_RTDoseStorage}, {"RTDOSE"}));
    std::error_code size_error;
    const auto size = std::filesystem::file_size(path, size_error);
    const std::uintmax_t size_at_open = size_error ? 0 : size;  // 0: unknown
    QRV_TRY(dicomfile::File file, dicomfile::open_object(path, "RTDOSE"));
    DcmDataset& ds = *file->getDataset();
    QRV_CHECK(object_kind::check(ds, path, "an RT Dose", {UID_RTDoseStorage}, {"RTDOSE"}));

    DoseGrid g;
    auto rows = i32_of(ds, DCM_Rows);
    if (!rows || *rows < 0) return fail("RTDOSE missing Rows");
    auto cols = i32_of(ds, DCM_Columns);
    if (!cols || *cols < 0) return fail("RTDOSE missing Columns");
    g.rows = static_cast<std::size_t>(*rows);
    g.cols = static_cast<std::size_t>(*cols);
    const int32_t nf = i32_of(ds, DCM_NumberOfFrames).value_or(1);
    g.frames = nf >= 2 ? static_cast<std::size_t>(nf) : 1;

    auto ipp = f64s_of(ds, DCM_ImagePositionPatient);
    if (!ipp || ipp->size() < 3) return fail("RTDOSE missing ImagePositionPatient");
    const Vec3 position = Vec3::from_slice(*ipp);

    g.row_dir = {1, 0, 0};
    g.col_dir = {0, 1, 0};
    if (auto iop = f64s_of(ds, DCM_ImageOrientationPatient); iop && iop->size() >= 6) {
        g.row_dir = Vec3{(*iop)[0], (*iop)[1], (*iop)[2]}.normalized();
        g.col_dir = Vec3{(*iop)[3], (*iop)[4], (*iop)[5]}.normalized();
    }
    g.normal = g.row_dir.cross(g.col_dir).normalized();
    if (auto ps = f64s_of(ds, DCM_PixelSpacing); ps && ps->size() >= 2) g.spacing = {(*ps)[1], (*ps)[0]};

    const int bits = i32_of(ds, DCM_BitsAllocated).value_or(32);
    // The declared frame count is checked against the pixel data the file holds before anything
    // is sized by it (the frame offsets, the values); a short last frame is reported below.
    {
        DcmElement* pd = nullptr;
        const std::uint64_t held = ds.findAndGetElement(DCM_PixelData, pd, OFFalse).good() && pd != nullptr
                                       ? std::uint64_t{pd->getLength()}
                                       : 0;
        const std::uint64_t bytes_per = bits > 0 ? static_cast<std::uint64_t>((bits + 7) / 8) : 1;
        std::uint64_t frame_bytes = 0;
        const bool overflow = __builtin_mul_overflow(std::uint64_t{g.rows} * g.cols, bytes_per, &frame_bytes);
        if (pd != nullptr && !DcmXfer(ds.getOriginalXfer()).isEncapsulated() && frame_bytes > 0 &&
            (overflow || g.frames - 1 > held / frame_bytes))
            return fail("RTDOSE declares {} frames of {} × {} pixels, more than its {} bytes of pixel data hold",
                        g.frames, g.cols, g.rows, held);
    }

    std::vector<double> offsets;
    if (auto v = f64s_of(ds, DCM_GridFrameOffsetVector)) {
        if (v->size() != g.frames)
            return fail("GridFrameOffsetVector length {} != NumberOfFrames {}", v->size(), g.frames);
        offsets = std::move(*v);
        // The offsets may be written as coordinates along the normal (their first value then
        // equals the image position's, and is not zero) rather than as distances from the image
        // position; such offsets are made distances so both forms place the planes alike.
        const double depth = position.dot(g.normal);
        if (offsets.front() != 0.0 && std::abs(offsets.front() - depth) <= absolute_form_tolerance(offsets))
            for (double& o : offsets) o -= depth;
    } else {
        offsets.resize(g.frames);
        for (std::size_t k = 0; k < g.frames; ++k) offsets[k] = static_cast<double>(k);
    }

    const double scaling = f64_of(ds, DCM_DoseGridScaling).value_or(1.0);
    if (!(scaling > 0.0) || !std::isfinite(scaling))
        return fail("RTDOSE DoseGridScaling {} is not a positive number, so its stored values give no dose",
                    text::plain(scaling));
    g.units = str_of(ds, DCM_DoseUnits).value_or("GY");
    g.summation_type = str_of(ds, DCM_DoseSummationType).value_or("");
    g.dose_type = text::upper(str_of(ds, DCM_DoseType).value_or(""));
    const bool is_signed = i32_of(ds, DCM_PixelRepresentation) == std::optional<int32_t>(1);

    const std::size_t plane = g.rows * g.cols;
    const std::size_t n = plane * g.frames;
    QRV_TRY(Decoded decoded, decode_pixels(ds, path, size_at_open, bits, is_signed, n, scaling));
    g.dose = std::move(decoded.dose);
    g.frame_of_reference_uid = str_of(ds, DCM_FrameOfReferenceUID).value_or("");
    g.sop_instance_uid = str_of(ds, DCM_SOPInstanceUID).value_or("");
    g.series_instance_uid = str_of(ds, DCM_SeriesInstanceUID).value_or("");
    g.study_instance_uid = str_of(ds, DCM_StudyInstanceUID).value_or("");
    g.patient_name = str_of(ds, DCM_PatientName).value_or("");
    g.patient_id = str_of(ds, DCM_PatientID).value_or("");
    g.study_description = str_of(ds, DCM_StudyDescription).value_or("");
    g.study_date = str_of(ds, DCM_StudyDate).value_or("");
    g.study_id = str_of(ds, DCM_StudyID).value_or("");
    if (auto items = items_of(ds, DCM_ReferencedRTPlanSequence); items && !items->empty()) {
        g.referenced_plan_uid = str_of(*items->front(), DCM_ReferencedSOPInstanceUID).value_or("");
        // A beam dose names its beam in the plan reference's first fraction group.
        if (auto groups = items_of(*items->front(), DCM_ReferencedFractionGroupSequence); groups && !groups->empty())
            if (auto beams = items_of(*groups->front(), DCM_ReferencedBeamSequence); beams && !beams->empty())
                g.referenced_beam_number = i32_of(*beams->front(), DCM_ReferencedBeamNumber);
    }
    file.reset();

    bool up = true, down = true;
    for (std::size_t k = 1; k < offsets.size(); ++k) {
        if (!(offsets[k] >= offsets[k - 1])) up = false;
        if (!(offsets[k] <= offsets[k - 1])) down = false;
    }
    if (!up) {
        if (!down) return fail("GridFrameOffsetVector is not monotonic");
        std::reverse(offsets.begin(), offsets.end());
        for (std::size_t a = 0, b = g.frames - 1; a < b; ++a, --b)
            std::swap_ranges(g.dose.begin() + static_cast<std::ptrdiff_t>(a * plane),
                             g.dose.begin() + static_cast<std::ptrdiff_t>((a + 1) * plane),
                             g.dose.begin() + static_cast<std::ptrdiff_t>(b * plane));
    }
    const double f = offsets.front();
    g.origin = position + g.normal * f;
    for (double& o : offsets) o -= f;
    g.frame_offsets = std::move(offsets);

    float max_dose = 0.0f;
    for (float v : g.dose)
        if (v > max_dose) max_dose = v;  // NaN never compares greater
    g.max_dose = max_dose;
    g.display_max = max_dose;
    name_impossible_values(g, decoded, bits, is_signed, scaling);

    // The unit as it is written: "Gy" (stored as "GY"), other units in lower case.
    const std::string unit = text::lower(g.units) == "gy" ? std::string("Gy") : text::lower(g.units);
    g.label = fmt::format("{} [{}] max {:.2f} {}", text::file_stem(path).value_or(""),
                          g.summation_type.empty() ? std::string("DOSE") : g.summation_type, g.display_max, unit);
    return g;
}

std::optional<IsoGrid> DoseGrid::iso_mesh_grid(float level) const {
    if (frames == 0 || rows == 0 || cols == 0 || dose.size() < frames * rows * cols) return std::nullopt;
    // The bounding box of the qualifying voxels, per frame in parallel, then merged in order.
    struct Box {
        std::size_t lo[3], hi[3];
        bool any;
    };
    const Box none{{~std::size_t{0}, ~std::size_t{0}, ~std::size_t{0}}, {0, 0, 0}, false};
    auto merge = [](Box a, const Box& b) {
        if (!b.any) return a;
        if (!a.any) return b;
        for (int i = 0; i < 3; ++i) {
            a.lo[i] = std::min(a.lo[i], b.lo[i]);
            a.hi[i] = std::max(a.hi[i], b.hi[i]);
        }
        return a;
    };
    const std::size_t plane = rows * cols;
    const Box box = par::reduce(
        frames, 1, none,
        [&](std::size_t f0, std::size_t f1) {
            Box b = none;
            for (std::size_t f = f0; f < f1; ++f) {
                const float* d = dose.data() + f * plane;
                for (std::size_t r = 0; r < rows; ++r) {
                    const float* row = d + r * cols;
                    for (std::size_t c = 0; c < cols; ++c) {
                        if (!(row[c] >= level)) continue;
                        const std::size_t at[3] = {c, r, f};
                        for (int i = 0; i < 3; ++i) {
                            b.lo[i] = std::min(b.lo[i], at[i]);
                            b.hi[i] = std::max(b.hi[i], at[i]);
                        }
                        b.any = true;
                    }
                }
            }
            return b;
        },
        merge);
    if (!box.any) return std::nullopt;

    const std::size_t ext[3] = {box.hi[0] - box.lo[0] + 1, box.hi[1] - box.lo[1] + 1, box.hi[2] - box.lo[2] + 1};
    std::size_t step = 1;
    std::size_t inner[3];
    for (;; ++step) {
        for (int i = 0; i < 3; ++i) inner[i] = (ext[i] + step - 1) / step;
        if ((inner[0] + 2) * (inner[1] + 2) * (inner[2] + 2) <= 6'000'000) break;
    }
    IsoGrid out;
    out.dims = {inner[0] + 2, inner[1] + 2, inner[2] + 2};
    out.start = {box.lo[0], box.lo[1], box.lo[2]};
    out.step = step;
    out.mask.assign(out.dims[0] * out.dims[1] * out.dims[2], 0);
    // One task per coarse slab of frames; each writes only its own cells.
    par::for_each_index(inner[2], [&](std::size_t z) {
        const std::size_t f0 = box.lo[2] + z * step, f1 = std::min(box.hi[2] + 1, f0 + step);
        for (std::size_t y = 0; y < inner[1]; ++y) {
            const std::size_t r0 = box.lo[1] + y * step, r1 = std::min(box.hi[1] + 1, r0 + step);
            for (std::size_t x = 0; x < inner[0]; ++x) {
                const std::size_t c0 = box.lo[0] + x * step, c1 = std::min(box.hi[0] + 1, c0 + step);
                bool hit = false;
                for (std::size_t f = f0; f < f1 && !hit; ++f)
                    for (std::size_t r = r0; r < r1 && !hit; ++r) {
                        const float* row = dose.data() + f * plane + r * cols;
                        for (std::size_t c = c0; c < c1; ++c)
                            if (row[c] >= level) {
                                hit = true;
                                break;
                            }
                    }
                if (hit) out.mask[(x + 1) + out.dims[0] * ((y + 1) + out.dims[1] * (z + 1))] = 1;
            }
        }
    });
    return out;
}

std::optional<float> DoseGrid::sample_uvw(double u, double v, double w) const {
    const std::size_t nc = cols, nr = rows, nf = frames;
    if (nc == 0 || nr == 0 || nf == 0 || frame_offsets.size() < nf || dose.size() < nc * nr * nf) return std::nullopt;
    // Written so that NaN fails every test. A point on the lattice's edge but for the rounding of
    // the arithmetic that placed it (a millionth of a step or of a mm beyond) is on it.
    constexpr double kEdge = 1e-6;
    if (!(u >= -kEdge) || !(v >= -kEdge)) return std::nullopt;
    if (!(u <= static_cast<double>(nc - 1) + kEdge) || !(v <= static_cast<double>(nr - 1) + kEdge)) return std::nullopt;
    u = std::clamp(u, 0.0, static_cast<double>(nc - 1));
    v = std::clamp(v, 0.0, static_cast<double>(nr - 1));
    const double* off = frame_offsets.data();
    const double first = off[0];
    const double last = off[nf - 1];
    if (!(w >= first - kEdge) || !(w <= last + kEdge)) return std::nullopt;
    w = std::clamp(w, first, last);

    // Index of the upper bracketing frame: a constant-time guess for evenly spaced frames,
    // else a binary search. Here w − first lies in [0, last − first], so the quotient is
    // finite and non-negative and the integer ceiling needs no saturation.
    std::size_t m = 0;
    bool found = false;
    if (nf > 1) {
        const double s = (last - first) / static_cast<double>(nf - 1);
        if (s > 1e-9) {
            const double x = (w - first) / s;
            std::size_t k = static_cast<std::size_t>(x);
            if (static_cast<double>(k) < x) ++k;
            k = std::min(k, nf);
            if ((k == 0 && w <= off[0]) || (k == nf && w >= off[k - 1]) ||
                (k > 0 && k < nf && off[k - 1] <= w && w <= off[k])) {
                m = k;
                found = true;
            }
        }
    }
    if (!found) {
        // The first offset not below w: an exact hit, or else the first offset above w.
        m = static_cast<std::size_t>(std::lower_bound(off, off + nf, w) - off);
    }

    std::size_t f0 = 0, f1 = 0;
    float t = 0.0f;
    if (m >= nf) {
        f0 = f1 = nf - 1;
    } else if (m > 0) {
        f0 = m - 1;
        f1 = m;
        const double gap = off[m] - off[m - 1];
        t = std::abs(gap) <= 1e-9 ? 0.0f : static_cast<float>((w - off[m - 1]) / gap);
    }

    // u and v are non-negative here: truncation is the floor.
    const std::size_t c0 = static_cast<std::size_t>(u);
    const std::size_t r0 = static_cast<std::size_t>(v);
    const std::size_t dc = c0 + 1 < nc ? 1 : 0;
    const std::size_t dr = r0 + 1 < nr ? nc : 0;
    const float fu = static_cast<float>(u - static_cast<double>(c0));
    const float fv = static_cast<float>(v - static_cast<double>(r0));
    const float* base = dose.data() + r0 * nc + c0;
    const std::size_t plane_size = nr * nc;
    auto plane = [&](std::size_t f) {
        const float* d = base + f * plane_size;
        const float a = d[0] + fu * (d[dc] - d[0]);
        const float b = d[dr] + fu * (d[dr + dc] - d[dr]);
        return a + fv * (b - a);
    };
    const float A = plane(f0);
    const float B = plane(f1);
    return A + t * (B - A);
}

}  // namespace qrv::rtdose
