#include "study/loader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <sys/mman.h>

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include "dicom/dcmtk_setup.hpp"
#include "dicom/dicomfile.hpp"
#include "dicom/elements.hpp"
#include "dicom/pixels.hpp"
#include "base/dirwalk.hpp"
#include "base/par.hpp"
#include "base/text.hpp"

namespace qrv::loader {

namespace fs = std::filesystem;
using geometry::Vec3;
using elements::FastItem;
using elements::tag_number;
using elements::text_in;
using elements::ToolkitItem;
using elements::usable;
using pixels::convert;
using pixels::pixel_module;

namespace {
// Set by tests to read every file through the toolkit.
std::atomic<bool> toolkit_only{false};
}  // namespace

namespace {
std::string text_of(DcmItem& ds, const DcmTagKey& tag) { return str_of(ds, tag).value_or(std::string()); }
}  // namespace

// =============================================================================================
// Series reconstruction
// =============================================================================================

namespace {

struct SliceRec {
    std::optional<double> thickness;
    std::string frame_of_reference_uid;
    std::vector<int16_t> pixels;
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
    // The index of the plane of the volume block the voxels went to, when they went there rather
    // than to `pixels`.
    std::optional<std::size_t> slot;
};

// A plane of the volume block to convert a slice's voxels into: taken only by a slice of
// exactly `size` voxels.
struct Target {
    std::int16_t* data = nullptr;
    std::size_t size = 0;
    std::size_t slot = 0;
};

Vec3 unit_or_zero(const Vec3& v) { return v.normalized(); }

// One slice from its header and the pixel data `decode` gives, which must stay valid until the
// voxels have been converted.
// Position and axes of a slice from its header; false without an Image Position.
template <class Item>
bool placement_in(const Item& ds, SliceRec& s) {
    auto ipp = ds.f64s(DCM_ImagePositionPatient);
    if (!ipp || ipp->size() < 3) return false;
    s.position = Vec3::from_slice(*ipp);
    s.row_dir = {1.0, 0.0, 0.0};
    s.col_dir = {0.0, 1.0, 0.0};
    if (auto iop = ds.f64s(DCM_ImageOrientationPatient); iop && iop->size() >= 6) {
        s.row_dir = unit_or_zero({(*iop)[0], (*iop)[1], (*iop)[2]});
        s.col_dir = unit_or_zero({(*iop)[3], (*iop)[4], (*iop)[5]});
    }
    s.depth = s.position.dot(unit_or_zero(s.row_dir.cross(s.col_dir)));
    return true;
}

template <class Item, class Decode>
Result<SliceRec> slice_in(const Item& ds, const std::string& shown, const Target& target, Decode&& decode_pixels) {
    SliceRec s;
    if (!placement_in(ds, s)) return fail("missing ImagePositionPatient in {}", shown);
    if (auto ps = ds.f64s(DCM_PixelSpacing); ps && ps->size() >= 2) s.pixel_spacing = {(*ps)[1], (*ps)[0]};

    auto centre = ds.f64s(DCM_WindowCenter);
    auto width = ds.f64s(DCM_WindowWidth);
    if (centre && width && !centre->empty() && !width->empty() && width->front() > 1.0)
        s.window = std::pair{static_cast<float>(centre->front()), static_cast<float>(width->front())};

    Decoded d = QRV_TRY_CTX(decode_pixels(), "decode pixel data of {}", shown);
    if (d.frames > 1) return fail("multi-frame image {} not supported as part of a series", shown);
    QRV_CHECK(check_samples(d, shown));
    const std::size_t n = d.rows * d.cols;
    s.rows = d.rows;
    s.cols = d.cols;
    s.frame_of_reference_uid = text_in(ds, DCM_FrameOfReferenceUID);
    s.thickness = ds.f64(DCM_SliceThickness);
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
    convert(d, n, out);

    std::int16_t lo = 32767, hi = -32768;
    for (std::size_t i = 0; i < n; ++i) {
        lo = std::min(lo, out[i]);
        hi = std::max(hi, out[i]);
    }
    s.min_value = lo;
    s.max_value = hi;
    return s;
}

// A file read through the fast reader into this worker's buffer, which each worker keeps for its
// files, sparing each a fresh zero-filled block (and its page faults); the buffer goes back to
// the worker at the end unless it has grown past ordinary slices.
struct PooledRead {
    std::optional<dicomfile::Parsed> file;

    PooledRead(const fs::path& path, dicomfile::Extent extent) : file(dicomfile::read_fast(path, extent, 0, take())) {}
    ~PooledRead() {
        constexpr std::size_t kKeptBuffer = std::size_t{16} << 20;
        if (file && file->bytes.capacity() <= kKeptBuffer) pool() = std::move(file->bytes);
    }
    PooledRead(const PooledRead&) = delete;
    PooledRead& operator=(const PooledRead&) = delete;

private:
    static std::vector<std::uint8_t>& pool() {
        thread_local std::vector<std::uint8_t> buffer;
        return buffer;
    }
    static std::vector<std::uint8_t> take() {
        std::vector<std::uint8_t> b = std::move(pool());
        pool().clear();
        return b;
    }
};

// A slice through the fast reader: only native pixel data in a little endian transfer syntax
// (on a little endian machine, where the file's bytes are the samples as the toolkit holds
// them), and only when everything succeeds; otherwise nothing, and the toolkit reads the file.
std::optional<SliceRec> read_slice_fast(const fs::path& path, const std::string& shown, const Target& target) {
    if constexpr (std::endian::native != std::endian::little) return std::nullopt;
    PooledRead read(path, dicomfile::Extent::Whole);
    auto& file = read.file;
    if (!file) return std::nullopt;
    if (file->big_endian || file->encapsulated || !file->pixel_data || !usable(*file)) return std::nullopt;
    const dicomfile::Element& pd = *file->pixel_data;
    if (!file->implicit_vr && !(pd.vr[0] == 'O' && (pd.vr[1] == 'W' || pd.vr[1] == 'B'))) return std::nullopt;
    const FastItem ds{&*file, &file->elements};
    auto slice = slice_in(ds, shown, target, [&]() -> Result<Decoded> {
        Decoded d = QRV_TRY(pixel_module(ds));
        d.data = file->bytes.data() + pd.at;
        d.bytes = pd.length;
        return d;
    });
    if (!slice) return std::nullopt;
    return std::move(*slice);
}

Result<SliceRec> read_slice(const fs::path& path, const Target& target) {
    const std::string shown = text::lossy_utf8(path);
    if (!toolkit_only.load(std::memory_order_relaxed))
        if (auto fast = read_slice_fast(path, shown, target)) return std::move(*fast);
    dicomfile::File file = QRV_TRY(dicomfile::open(path));
    DcmDataset& ds = *file->getDataset();
    return slice_in(ToolkitItem{&ds}, shown, target, [&] { return decode(ds); });
}

// A slice's place and size from its header alone (through the fast reader), for planning
// where its voxels go before any is decoded.
std::optional<SliceRec> header_of(const fs::path& path) {
    PooledRead read(path, dicomfile::Extent::Header);
    auto& file = read.file;
    if (!file || !usable(*file)) return std::nullopt;
    const FastItem ds{&*file, &file->elements};
    SliceRec s;
    auto rows = ds.i32(DCM_Rows);
    auto cols = ds.i32(DCM_Columns);
    if (!rows || !cols || *rows <= 0 || *cols <= 0 || !placement_in(ds, s)) return std::nullopt;
    s.rows = static_cast<std::size_t>(*rows);
    s.cols = static_cast<std::size_t>(*cols);
    return s;
}

// Ascending, with not-a-number after every number so the order stays a strict weak ordering.
bool depth_less(double a, double b) { return (!std::isnan(a) && std::isnan(b)) || a < b; }

// Asks for large pages over a fresh block, so that its first touch faults in a few hundred
// pages instead of tens of thousands; only a hint.
void large_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// Stacks the slices in place: drops those whose size differs from the first one's (returning
// how many), sorts the rest along the normal, and drops duplicates, within 0.01 mm of the last
// kept slice, where the earlier file wins.
std::size_t stack(std::vector<SliceRec>& slices) {
    if (slices.empty()) return 0;
    const std::size_t rows = slices.front().rows;
    const std::size_t cols = slices.front().cols;
    const auto mismatched = std::erase_if(slices, [&](const SliceRec& s) { return s.rows != rows || s.cols != cols; });
    std::stable_sort(slices.begin(), slices.end(), [](const SliceRec& a, const SliceRec& b) { return depth_less(a.depth, b.depth); });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < slices.size(); ++i)
        if (kept == 0 || !(std::abs(slices[i].depth - slices[kept - 1].depth) < 0.01)) {
            if (kept != i) slices[kept] = std::move(slices[i]);
            ++kept;
        }
    slices.resize(kept);
    return mismatched;
}

}  // namespace

Result<SeriesVolume> load_series_volume(const SeriesInfo& series, progress::Progress& progress) {
    progress.set(fmt::format("Loading {} slice(s) of series {}", series.files.size(),
                             series.description.empty() ? series.modality : series.description));
    dcmtk_setup::ensure();

    // The plan: where each file's slice lands if every file decodes as its header says. Those
    // that fit are converted straight into their plane of a block made without a fill; what the
    // plan did not foresee is put right after decoding.
    std::vector<Target> targets(series.files.size());
    volume::Voxels block;
    if (!toolkit_only.load(std::memory_order_relaxed)) {
        std::vector<std::optional<SliceRec>> heads = par::map(series.files, [](const fs::path& p) { return header_of(p); });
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
            large_pages(block.data(), block.size() * sizeof(std::int16_t));
            for (std::size_t k = 0; k < planned.size(); ++k)
                targets[*planned[k].slot] = {block.data() + k * size, size, k};
        }
    }

    std::vector<Result<SliceRec>> read = par::map_index(series.files.size(), [&](std::size_t i) { return read_slice(series.files[i], targets[i]); });

    SeriesVolume out;
    std::vector<SliceRec> slices;
    slices.reserve(read.size());
    for (auto& r : read) {
        if (r)
            slices.push_back(std::move(*r));
        else
            out.warnings.push_back(fmt::format("slice skipped: {:#}", r.error()));
    }
    read.clear();
    if (slices.empty()) return fail("No slices of the series could be decoded");

    const std::size_t rows = slices.front().rows;
    const std::size_t cols = slices.front().cols;
    const std::size_t mismatched = stack(slices);
    if (mismatched > 0) out.warnings.push_back(fmt::format("{} slice(s) with mismatched dimensions were dropped", mismatched));
    std::vector<SliceRec> kept = std::move(slices);

    double spacing_z = 1.0;
    if (kept.size() == 1) {
        spacing_z = kept.front().thickness ? std::fmax(*kept.front().thickness, 1e-6) : 1.0;
    } else {
        std::vector<double> gaps(kept.size() - 1);
        for (std::size_t i = 0; i + 1 < kept.size(); ++i) gaps[i] = kept[i + 1].depth - kept[i].depth;
        std::sort(gaps.begin(), gaps.end(), depth_less);
        const double median = gaps[gaps.size() / 2];
        double deviation = 0.0;
        for (double g : gaps) {
            const double dev = std::abs(g - median);
            if (!std::isnan(dev)) deviation = std::max(deviation, dev);
        }
        if (median > 1e-6 && deviation / median > 0.01)
            out.warnings.push_back(fmt::format(
                "Non-uniform slice spacing (median {:.3f} mm, max deviation {:.3f} mm) - using median", median, deviation));
        spacing_z = std::fmax(median, 1e-6);
    }

    // The block holds the volume when the plan came true: every kept slice in its planned plane
    // and no plane left over. Otherwise the kept slices are copied, from the block or their own
    // buffers, into a block of their own.
    const std::size_t plane = rows * cols;
    volume::Volume& vol = out.volume;
    bool planned = block.size() == plane * kept.size();
    for (std::size_t k = 0; planned && k < kept.size(); ++k) planned = kept[k].slot == k;
    if (planned) {
        vol.voxels = std::move(block);
    } else {
        vol.voxels.resize(plane * kept.size());
        large_pages(vol.voxels.data(), vol.voxels.size() * sizeof(std::int16_t));
        par::for_each_index(kept.size(), [&](std::size_t k) {
            const std::int16_t* from = kept[k].slot ? block.data() + *kept[k].slot * plane : kept[k].pixels.data();
            std::copy(from, from + plane, vol.voxels.data() + k * plane);
            std::vector<std::int16_t>().swap(kept[k].pixels);
        });
        volume::Voxels().swap(block);
    }
    std::int16_t lo = 32767, hi = -32768;
    for (const auto& s : kept) {
        lo = std::min(lo, s.min_value);
        hi = std::max(hi, s.max_value);
    }

    const SliceRec& first = kept.front();
    vol.frame_of_reference_uid = first.frame_of_reference_uid;
    vol.dims = {cols, rows, kept.size()};
    vol.spacing = {first.pixel_spacing[0], first.pixel_spacing[1], spacing_z};
    vol.origin = first.position;
    vol.row_dir = first.row_dir;
    vol.col_dir = first.col_dir;
    vol.normal = unit_or_zero(first.row_dir.cross(first.col_dir));
    vol.min_value = lo;
    vol.max_value = hi;

    if (first.window)
        out.window = *first.window;
    else if (series.modality == "CT")
        out.window = {40.0f, 400.0f};
    else
        out.window = {(static_cast<float>(lo) + static_cast<float>(hi)) * 0.5f,
                      std::max(static_cast<float>(hi) - static_cast<float>(lo), 1.0f)};
    return out;
}

// =============================================================================================
// Loading a study
// =============================================================================================

namespace {

using Scanned = detail::HeaderRecord;

std::optional<Scanned> scan_header(const fs::path& path) {
    if (!toolkit_only.load(std::memory_order_relaxed))
        if (auto fast = detail::scan_header_fast(path)) return fast;
    return detail::scan_header_toolkit(path);
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
}

enum class FileKind { Struct, Seg, Dose, Plan, Reg, Record, Planar, Image, Ignored };

struct PathLists {
    std::vector<fs::path> structs, segs, doses, plans, regs, records, planar;
};

FileKind classify(const Scanned& r, bool any_positioned, const std::unordered_set<std::string>& positioned_series) {
    const std::string& m = r.info.modality;
    const std::string& c = r.sop_class_uid;
    if (m == "RTSTRUCT" || c == "1.2.840.10008.5.1.4.1.1.481.3") return FileKind::Struct;
    if (m == "SEG" || c == "1.2.840.10008.5.1.4.1.1.66.4") return FileKind::Seg;
    if (m == "RTDOSE" || c == "1.2.840.10008.5.1.4.1.1.481.2") return FileKind::Dose;
    if (m == "RTPLAN" || m == "RTIONPLAN" || c == "1.2.840.10008.5.1.4.1.1.481.5" || c == "1.2.840.10008.5.1.4.1.1.481.8")
        return FileKind::Plan;
    if (m == "REG" || c == "1.2.840.10008.5.1.4.1.1.66.1" || c == "1.2.840.10008.5.1.4.1.1.66.3") return FileKind::Reg;
    if (m == "RTRECORD" || c == "1.2.840.10008.5.1.4.1.1.481.4" || c == "1.2.840.10008.5.1.4.1.1.481.9")
        return FileKind::Record;
    const bool planar = one_of(m, {"RTIMAGE", "DX", "CR", "MG", "XA", "RF", "PX"}) ||
                        one_of(c, {"1.2.840.10008.5.1.4.1.1.1.1", "1.2.840.10008.5.1.4.1.1.1.1.1",
                                   "1.2.840.10008.5.1.4.1.1.481.1"});
    if (planar && !r.positioned) return FileKind::Planar;
    if (!any_positioned || !positioned_series.contains(r.info.series_instance_uid)) return FileKind::Planar;
    if (r.positioned && one_of(m, {"", "CT", "MR", "PT", "NM", "US", "OT", "DX", "CR", "MG", "XA", "RF", "PX", "RTIMAGE"}))
        return FileKind::Image;
    return FileKind::Ignored;
}

void parse_objects(const PathLists& lists, const std::string& volume_frame, LoadedStudy& study,
                   progress::Progress& progress) {
    auto& w = study.warnings;
    study.structure_sets = parse_group<rtstruct::StructureSet>(lists.structs, "RTSTRUCT", "Parsing RT Structure Sets",
                                                               rtstruct::load, w, progress);
    study.seg_series = parse_group<dicomseg::SegSeries>(lists.segs, "SEG", "Parsing segmentations (SEG)",
                                                        dicomseg::load, w, progress);
    study.doses = parse_group<rtdose::DoseGrid>(lists.doses, "RTDOSE", "Parsing RT Dose", rtdose::load, w, progress);
    study.plans = parse_group<rtplan::PlanInfo>(lists.plans, "RTPLAN", "Parsing RT Plan", rtplan::load, w, progress);
    study.planar_images = parse_group<extras::PlanarImage>(lists.planar, "planar image",
                                                           "Loading planar images (DX/RTIMAGE)", extras::load_planar, w,
                                                           progress);
    study.registrations = parse_group<extras::SpatialReg>(lists.regs, "REG", "Parsing spatial registrations (REG)",
                                                          extras::load_reg, w, progress);
    for (const auto& r : study.registrations)
        if (r.deformable)
            w.push_back(fmt::format("REG {} is a deformable registration - only its rigid matrices are read", r.label));
    study.records = parse_group<extras::TreatRecord>(lists.records, "RTRECORD", "Parsing treatment records",
                                                     extras::load_record, w, progress);

    auto differs = [&](const std::string& f) { return !f.empty() && !volume_frame.empty() && f != volume_frame; };
    for (const auto& s : study.structure_sets)
        if (differs(s.frame_of_reference_uid))
            w.push_back(fmt::format(
                "RTSTRUCT {} frame of reference differs from the image volume - contours may be misaligned", s.file_name));
    for (const auto& s : study.seg_series)
        if (differs(s.grid.frame_of_reference_uid))
            w.push_back(fmt::format(
                "SEG {} frame of reference differs from the image volume - the segments may be misaligned", s.file_name));
    for (const auto& d : study.doses)
        if (differs(d.frame_of_reference_uid))
            w.push_back("RTDOSE frame of reference differs from the image volume - overlay may be misaligned");
}

}  // namespace

namespace detail {

std::optional<HeaderRecord> scan_header_toolkit(const fs::path& path) {
    auto file = dicomfile::open(path, DCM_PixelData);
    if (!file) return std::nullopt;
    DcmDataset& ds = *(*file)->getDataset();
    HeaderRecord s;
    s.info = series_info_of(ds, path);
    s.sop_class_uid = text_of(ds, DCM_SOPClassUID);
    s.positioned = ds.tagExists(DCM_ImagePositionPatient, OFFalse) && ds.tagExists(DCM_Rows, OFFalse);
    return s;
}

std::optional<HeaderRecord> scan_header_fast(const fs::path& path) {
    auto file = dicomfile::read_fast(path, dicomfile::Extent::Header,
                                     tag_number(DCM_RadiopharmaceuticalInformationSequence));
    if (!file || !usable(*file)) return std::nullopt;
    const FastItem ds{&*file, &file->elements};
    HeaderRecord s;
    s.info = series_info_of(ds, path);
    s.sop_class_uid = text_in(ds, DCM_SOPClassUID);
    s.positioned = ds.exists(DCM_ImagePositionPatient) && ds.exists(DCM_Rows);
    return s;
}

void set_toolkit_only(bool on) { toolkit_only.store(on); }

}  // namespace detail

Result<LoadedStudy> load_directory(const fs::path& dir, progress::Progress& progress) {
    progress.set("Scanning directory");
    std::vector<fs::path> files;
    if (auto found = dirwalk::files(dir)) files = std::move(*found);
    if (files.empty()) return fail("No files found in {}", text::lossy_utf8(dir));
    return load_files(files, text::lossy_utf8(dir), progress);
}

Result<LoadedStudy> load_files(const std::vector<fs::path>& given, std::string_view label, progress::Progress& progress) {
    if (given.empty()) return fail("No files to open");
    progress.set(fmt::format("Reading headers of {} files", given.size()));
    dcmtk_setup::ensure();

    std::vector<fs::path> paths = given;
    std::stable_sort(paths.begin(), paths.end());

    std::vector<Scanned> records = par::filter_map(paths, [](const fs::path& p) { return scan_header(p); });

    LoadedStudy study;
    if (const std::size_t k = paths.size() - records.size(); k > 0)
        study.warnings.push_back(fmt::format("{} file(s) were not readable as DICOM and were skipped", k));
    if (records.empty()) return fail("No DICOM files found in {}", label);

    for (const auto& r : records) {
        if (!r.info.patient_id.empty()) {
            study.meta = PatientMeta{r.info.patient_name, r.info.patient_id, r.info.study_date,
                                     r.info.study_description, r.info.study_id};
            break;
        }
    }

    std::unordered_set<std::string> positioned_series;
    for (const auto& r : records)
        if (r.positioned) positioned_series.insert(r.info.series_instance_uid);
    const bool any_positioned = !positioned_series.empty();

    PathLists lists;
    std::unordered_map<std::string, std::size_t> series_index;
    for (auto& r : records) {
        const fs::path& path = r.info.files.front();
        switch (classify(r, any_positioned, positioned_series)) {
            case FileKind::Struct: lists.structs.push_back(path); break;
            case FileKind::Seg: lists.segs.push_back(path); break;
            case FileKind::Dose: lists.doses.push_back(path); break;
            case FileKind::Plan: lists.plans.push_back(path); break;
            case FileKind::Reg: lists.regs.push_back(path); break;
            case FileKind::Record: lists.records.push_back(path); break;
            case FileKind::Planar: lists.planar.push_back(path); break;
            case FileKind::Image: {
                auto [it, fresh] = series_index.try_emplace(r.info.series_instance_uid, study.series.size());
                if (fresh) study.series.push_back(std::move(r.info));
                else study.series[it->second].files.push_back(path);
                break;
            }
            case FileKind::Ignored: break;
        }
    }

    std::stable_sort(study.series.begin(), study.series.end(), [](const SeriesInfo& a, const SeriesInfo& b) {
        if (a.files.size() != b.files.size()) return a.files.size() > b.files.size();
        const int64_t na = a.series_number.value_or(std::numeric_limits<int64_t>::max());
        const int64_t nb = b.series_number.value_or(std::numeric_limits<int64_t>::max());
        if (na != nb) return na < nb;
        return a.series_instance_uid < b.series_instance_uid;
    });

    if (study.series.empty()) {
        study.warnings.push_back(
            "No image series with slice positions - nothing to reconstruct a volume from. Everything else in the "
            "selection was loaded; single images are under Planar images.");
    } else {
        SeriesVolume sv = QRV_TRY(load_series_volume(study.series.front(), progress));
        study.window = sv.window;
        for (auto& w : sv.warnings) study.warnings.push_back(std::move(w));
        study.volume = std::make_shared<const volume::Volume>(std::move(sv.volume));
    }

    parse_objects(lists, study.volume->frame_of_reference_uid, study, progress);
    study.fourd_groups = fourd::detect(study.series);
    study.active_series = 0;
    return study;
}

// ---- merging ----------------------------------------------------------------------------------

namespace {

// Appends each incoming item unless `same` finds it among the current items (those appended by
// this pass included).
template <class T, class Same>
void merge_list(std::vector<T>& current, std::vector<T>& incoming, Same same) {
    for (auto& item : incoming) {
        const bool dup = std::any_of(current.begin(), current.end(), [&](const T& c) { return same(c, item); });
        if (!dup) current.push_back(std::move(item));
    }
}

// Structure sets and segmentation series: by SOP Instance UID, else by file name, else never.
template <class T>
bool same_object(const T& c, const T& n) {
    if (!n.sop_instance_uid.empty()) return c.sop_instance_uid == n.sop_instance_uid;
    if (!n.file_name.empty()) return c.file_name == n.file_name;
    return false;
}

}  // namespace

std::vector<std::string> merge_study(LoadedStudy& current, LoadedStudy incoming) {
    std::unordered_set<std::string> known;
    for (const auto& s : current.series) known.insert(s.series_instance_uid);
    std::size_t dropped = 0;
    for (auto& s : incoming.series) {
        if (!known.insert(s.series_instance_uid).second) {
            ++dropped;
            continue;
        }
        current.series.push_back(std::move(s));
    }

    merge_list(current.structure_sets, incoming.structure_sets, same_object<rtstruct::StructureSet>);
    merge_list(current.seg_series, incoming.seg_series, same_object<dicomseg::SegSeries>);
    merge_list(current.plans, incoming.plans, [](const rtplan::PlanInfo& c, const rtplan::PlanInfo& n) {
        return !n.sop_instance_uid.empty() && c.sop_instance_uid == n.sop_instance_uid;
    });
    merge_list(current.doses, incoming.doses, [](const rtdose::DoseGrid& c, const rtdose::DoseGrid& n) {
        return c.cols == n.cols && c.rows == n.rows && c.frames == n.frames &&
               c.study_instance_uid == n.study_instance_uid && c.referenced_plan_uid == n.referenced_plan_uid &&
               c.label == n.label && c.max_dose == n.max_dose;
    });
    merge_list(current.planar_images, incoming.planar_images,
               [](const extras::PlanarImage& c, const extras::PlanarImage& n) {
                   return c.label == n.label && c.rows == n.rows && c.cols == n.cols;
               });
    merge_list(current.registrations, incoming.registrations,
               [](const extras::SpatialReg& c, const extras::SpatialReg& n) { return c.label == n.label; });
    merge_list(current.records, incoming.records, [](const extras::TreatRecord& c, const extras::TreatRecord& n) {
        return c.label == n.label && c.date == n.date;
    });

    for (auto& g : incoming.fourd_groups) {
        if (!g.manual) continue;
        const bool shares = std::any_of(current.fourd_groups.begin(), current.fourd_groups.end(), [&](const fourd::FourDGroup& c) {
            return std::any_of(c.members.begin(), c.members.end(), [&](const fourd::Member& cm) {
                return std::any_of(g.members.begin(), g.members.end(),
                                   [&](const fourd::Member& m) { return m.series_uid == cm.series_uid; });
            });
        });
        if (!shares) current.fourd_groups.push_back(std::move(g));
    }
    current.fourd_groups = fourd::refresh(current.fourd_groups, current.series);

    for (auto& w : incoming.warnings) current.warnings.push_back(std::move(w));

    std::vector<std::string> notices;
    if (dropped > 0) notices.push_back(fmt::format("{} series were already present and were not added again", dropped));
    return notices;
}

}  // namespace qrv::loader
