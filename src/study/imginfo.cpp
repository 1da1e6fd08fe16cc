/*
 * Builds the report on a loaded series from two sources: its files' headers, read again here, and
 * the volume already reconstructed from them. describe turns each header into a SliceHead, opens
 * the first file once more for its text elements, and passes both to five section builders. The
 * builders share no state; each returns a Section whose rows describe then moves into the
 * ImageInfo. Anything a header does not state becomes an absent optional, which leaves out its row
 * or gives it a fallback text. A row's note is its warning, and text and warnings work from the
 * stored rows alone.
 */
#include "study/imginfo.hpp"

#include <algorithm>
#include <cmath>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <fmt/format.h>

#include "base/par.hpp"
#include "base/text.hpp"
#include "dicom/dicomfile.hpp"
#include "dicom/elements.hpp"
#include "study/series.hpp"

namespace qrv::imginfo {

namespace {

using geometry::Vec3;

// A stable ascending sort in which values that do not compare (NaN) count as equal to their
// neighbours: insertion sort only moves an element past a strictly greater one.
void stable_sort_nan_equal(std::vector<double>& v) {
    // std::sort is no choice here: it needs a strict weak ordering, which NaN breaks, and the
    // behaviour is then undefined. Starting at 1 leaves an empty or one-element vector as it is.
    for (std::size_t i = 1; i < v.size(); ++i) {
        const double x = v[i];
        std::size_t j = i;
        // A comparison with NaN on either side is false, so the shifting stops there. With {3, 1,
        // 2}, 1 moves before 3, then 2 moves before 3 but not before 1.
        while (j > 0 && v[j - 1] > x) {
            v[j] = v[j - 1];
            --j;
        }
        v[j] = x;
    }
}

// Gives nothing when the file does not open; a missing element just leaves its field empty. The
// normal has to be the volume's own, the same for every file, or the depths could not be compared.
std::optional<SliceHead> read_head(const std::filesystem::path& path, const Vec3& normal) {
    auto file = dicomfile::open(path, DCM_PixelData);
    if (!file) return std::nullopt;
    // The data set belongs to `file`, which closes on return, so the head keeps plain numbers and
    // no reference into it.
    DcmItem& ds = *(*file)->getDataset();
    SliceHead h;
    // The dot product of position and normal: (-250, -250, 40) with normal (0, 0, 1) gives 40.
    // With fewer than three coordinates the depth stays empty and the slice takes no part in the
    // evenness check.
    if (auto ipp = elements::f64s_of(ds, DCM_ImagePositionPatient); ipp && ipp->size() >= 3)
        h.depth = (normal.x * (*ipp)[0] + normal.y * (*ipp)[1]) + normal.z * (*ipp)[2];
    h.thickness = elements::f64_of(ds, DCM_SliceThickness);
    h.slice_spacing = elements::f64_of(ds, DCM_SpacingBetweenSlices);
    // DICOM states the spacing between rows first and between columns second. They are swapped so
    // that the pair reads in x, y order like the volume's spacing: 0.9\0.8 is kept as (0.8, 0.9).
    if (auto ps = elements::f64s_of(ds, DCM_PixelSpacing); ps && ps->size() >= 2)
        h.pixel_spacing = {(*ps)[1], (*ps)[0]};
    h.tilt = elements::f64_of(ds, DCM_GantryDetectorTilt);
    h.kvp = elements::f64_of(ds, DCM_KVP);
    h.exposure = elements::f64_of(ds, DCM_Exposure);
    h.tube_current = elements::f64_of(ds, DCM_XRayTubeCurrent);
    h.ctdi_vol = elements::f64_of(ds, DCM_CTDIvol);
    return h;
}

// Absent values are skipped, so the result may be shorter than `heads` and its indices do not
// match the files. The order is kept: front() is the value of the first file that states one.
template <class F>
std::vector<double> field(const std::vector<SliceHead>& heads, F get) {
    std::vector<double> out;
    for (const auto& h : heads)
        if (auto v = get(h)) out.push_back(*v);
    return out;
}

// Expects a unit vector, in which a component near ±1 leaves the other two near 0. The tolerance
// lets a turn of 2° pass (cosine 0.9994), while 3° (0.9986) counts as oblique.
bool axis_aligned(const Vec3& d) {
    for (double c : {d.x, d.y, d.z})
        if (std::fabs(std::fabs(c) - 1.0) < 0.001) return true;
    return false;
}

std::string direction(const Vec3& d) { return fmt::format("({:.3f}, {:.3f}, {:.3f})", d.x, d.y, d.z); }

// One block of the report while it is built; its rows appear in the order in which they are added.
struct Section {
    std::string title;
    std::vector<Row> rows;
    // A row given a note is one that ImageInfo::warnings returns, so a note is for what the user
    // should act on, not for plain remarks.
    void add(std::string label, std::string value, std::optional<std::string> note = std::nullopt) {
        rows.push_back({std::move(label), std::move(value), std::move(note)});
    }
};

// Step 1: every header, in parallel, in file order; `info` counts the files read and those that
// could not be.
std::vector<SliceHead> read_heads(const loader::SeriesInfo& series, const volume::Volume& vol, ImageInfo& info) {
    // The parallel part returns one optional per file and touches nothing shared; the counting
    // follows in a single thread, so `info` needs no lock.
    auto scanned = par::map(series.files, [&](const std::filesystem::path& p) { return read_head(p, vol.normal); });
    std::vector<SliceHead> heads;
    for (auto& h : scanned) {
        if (h)
            heads.push_back(std::move(*h));
        else
            ++info.files_failed;
    }
    // Together with files_failed this adds up to the number of files in the series.
    info.files_read = heads.size();
    return heads;
}

// Step 2: the first file, again, for the rows that only it supplies.
dicomfile::File open_first(const loader::SeriesInfo& series) {
    // Stays empty when the series has no files or its first one does not open. No other file is
    // tried: the rows that depend on it are then left out.
    dicomfile::File first_file;
    if (!series.files.empty()) {
        if (auto f = dicomfile::open(series.files.front(), DCM_PixelData)) first_file = std::move(*f);
    }
    return first_file;
}

// A text element of the first file; nothing without one.
struct FirstStr {
    // Borrowed from the file that describe keeps open; null when that file could not be read.
    DcmItem* first;
    std::optional<std::string> operator()(const DcmTagKey& tag) const {
        return first ? elements::str_of(*first, tag) : std::nullopt;
    }
};

// Series: patient, study, series number and when it was acquired.
Section series_section(const loader::SeriesInfo& series, DcmItem* first) {
    const FirstStr first_str{first};
    Section s{"Series", {}};
    // The rows taken from the series record are added even when their text is empty, so this
    // section is never without rows.
    s.add("Patient", series.patient_id.empty() ? series.patient_name
                                               : fmt::format("{} ({})", series.patient_name, series.patient_id));
    s.add("Study", series.study_description.empty()
                       ? series.study_date
                       : fmt::format("{} · {}", series.study_description, series.study_date));
    s.add("Modality", series.modality);
    if (series.series_number) s.add("Series number", fmt::format("{}", *series.series_number));
    if (auto v = first_str(DCM_BodyPartExamined)) s.add("Body part", *v);
    if (auto v = first_str(DCM_ProtocolName)) s.add("Protocol", *v);
    if (auto v = first_str(DCM_PatientPosition)) s.add("Patient position", *v);
    if (first) {
        // Date and time fall back from acquisition to series separately, so one may come from
        // each.
        auto date = first_str(DCM_AcquisitionDate);
        if (!date) date = first_str(DCM_SeriesDate);
        auto time = first_str(DCM_AcquisitionTime);
        if (!time) time = first_str(DCM_SeriesTime);
        if (date || time) {
            // Either part may stand alone; with both, the date comes first. The texts are shown as
            // the header lookup gives them.
            std::string when = date ? *date : std::string();
            if (time) when = date ? fmt::format("{} {}", when, *time) : *time;
            s.add("Acquired", when);
        }
    }
    return s;
}

// The slices' stated thickness, and the gap or overlap it leaves between them.
void add_thickness_and_gap(Section& sm, const volume::Volume& vol, const std::vector<SliceHead>& heads) {
    const auto thickness = field(heads, [](const SliceHead& h) { return h.thickness; });
    if (auto r = one_or_range(thickness, " mm")) {
        sm.add("Slice thickness", r->first,
               r->second ? std::optional<std::string>("The slices are not all the same thickness") : std::nullopt);
        // The spacing comes from the volume, the thickness from the first file that states one,
        // even where thicknesses vary. Spacing 3 with thickness 2.5 gives "0.5 mm gap"; with
        // thickness 5 the difference is -2 and reads "2 mm overlap".
        const double gap = vol.spacing.z - thickness.front();
        std::string value = std::fabs(gap) < 0.01 ? "contiguous"
                            : gap > 0             ? fmt::format("{} mm gap", mm(gap))
                                                  : fmt::format("{} mm overlap", mm(-gap));
        std::optional<std::string> note;
        if (gap > 0.01)
            note =
                "The slices do not touch: everything between them is interpolated, and a structure's volume and a "
                "DVH are only as good as that";
        else if (gap < -0.01)
            note = "The slices overlap, so the reconstruction double-counts the overlap";
        sm.add("Slice gap", value, note);
    } else {
        // A missing thickness is itself a warning, since the gap row cannot be worked out without
        // it.
        sm.add("Slice thickness", "not stated",
               "The header carries no SliceThickness, so no gap or overlap can be checked");
    }
}

// The slice spacing the headers state, against the one of the slice positions.
void add_stated_spacing(Section& sm, const volume::Volume& vol, const std::vector<SliceHead>& heads) {
    const auto stated = field(heads, [](const SliceHead& h) { return h.slice_spacing; });
    if (!stated.empty()) {
        // The first stated value stands for all. Stated 2.5 against positions 3 apart gets the
        // note; a difference of up to 0.01 mm passes as rounding.
        const double st = stated.front();
        sm.add("Stated slice spacing", fmt::format("{} mm", mm(st)),
               std::fabs(st - vol.spacing.z) > 0.01
                   ? std::optional<std::string>(
                         fmt::format("The header says {} mm, the slice positions say {} mm", mm(st), mm(vol.spacing.z)))
                   : std::nullopt);
    }
}

// How evenly the distinct slice positions are spread.
void add_slice_positions(Section& sm, const std::vector<SliceHead>& heads) {
    auto depths = field(heads, [](const SliceHead& h) { return h.depth; });
    if (depths.size() >= 2) {
        // The heads come in file order, which need not be the order along the normal; differences
        // between neighbours mean gaps only once sorted.
        stable_sort_nan_equal(depths);
        // Slices at one position are merged first, as a repeat would otherwise show up as a gap of
        // 0. Each depth is compared with the last one kept, not with the one just before it.
        std::vector<double> kept{depths.front()};
        for (std::size_t i = 1; i < depths.size(); ++i)
            if (!(std::fabs(depths[i] - kept.back()) < 0.01)) kept.push_back(depths[i]);
        // Two positions leave a single gap, which has nothing to be uneven with.
        if (kept.size() >= 3) {
            // fmin and fmax ignore a NaN operand, so the first gap replaces these starting values.
            // Depths 0, 3, 3, 6, 12 are kept as 0, 3, 6, 12 with gaps 3, 3, 6: the row reads "3 to
            // 6 mm apart", uneven by 3 mm.
            double lo = NAN, hi = NAN;
            for (std::size_t i = 1; i < kept.size(); ++i) {
                const double g = kept[i] - kept[i - 1];
                lo = std::fmin(lo, g);
                hi = std::fmax(hi, g);
            }
            const double spread = std::fabs(hi - lo);
            if (spread < 0.01)
                sm.add("Slice positions", fmt::format("even, every {} mm", mm(lo)));
            else
                sm.add("Slice positions", fmt::format("{} to {} mm apart", mm(lo), mm(hi)),
                       fmt::format("Uneven by {} mm. The volume is resampled onto one even lattice, so anything "
                                   "measured along the slice axis carries that error",
                                   mm(spread)));
        }
    }
}

// The headers' pixel spacing, when the slices do not all state the same.
void add_header_pixel_spacing(Section& sm, const std::vector<SliceHead>& heads) {
    // Filled side by side from the same heads, so both have the same length. That is why `r` below
    // can be used unchecked once `c` holds a value.
    std::vector<double> col_sp, row_sp;
    for (const auto& h : heads)
        if (h.pixel_spacing) {
            col_sp.push_back(h.pixel_spacing->first);
            row_sp.push_back(h.pixel_spacing->second);
        }
    if (auto c = one_or_range(col_sp, ""); c) {
        auto r = one_or_range(row_sp, "");
        // Uniform spacing adds no row, as the voxel spacing is already given. Columns of 0.9 and 1
        // with rows of 1 read "0.9 to 1 × 1 mm".
        if (c->second || r->second)
            sm.add("Header pixel spacing", fmt::format("{} × {} mm", c->first, r->first),
                   "The slices do not all state the same pixel spacing");
    }
}

// Sampling: the lattice of the volume and how the slices fill it.
Section sampling_section(const loader::SeriesInfo& series, const volume::Volume& vol,
                         const std::vector<SliceHead>& heads) {
    const std::size_t nx = vol.dims[0], ny = vol.dims[1], nz = vol.dims[2];
    const std::size_t file_count = series.files.size();
    Section sm{"Sampling", {}};
    sm.add("Dimensions", fmt::format("{} × {} × {} voxels", nx, ny, nz));
    sm.add("Voxel spacing", fmt::format("{} × {} × {} mm", mm(vol.spacing.x), mm(vol.spacing.y), mm(vol.spacing.z)),
           std::fabs(vol.spacing.x - vol.spacing.y) > 0.001
               ? std::optional<std::string>("The in-plane spacing is anisotropic")
               : std::nullopt);
    // Spacing times voxel count measures from outer edge to outer edge, not between centres: 512
    // voxels of 0.9765625 mm give 500 mm, where the centres span about 499.02 mm.
    sm.add("Field of view", fmt::format("{} × {} × {} mm", mm(vol.spacing.x * double(nx)),
                                        mm(vol.spacing.y * double(ny)), mm(double(nz) * vol.spacing.z)));
    // The counts are unsigned, so the difference is taken only when there are more files than
    // slices; the other way round it would wrap to a huge number.
    sm.add("Slices", nz == file_count ? fmt::format("{}", nz) : fmt::format("{} of {} files", nz, file_count),
           file_count > nz ? std::optional<std::string>(fmt::format(
                                 "{} file(s) of the series are not in the volume: duplicates at the same position, a "
                                 "mismatched matrix, or a slice that would not decode",
                                 file_count - nz))
                           : std::nullopt);
    // The order of these calls is the order of the rows in the report.
    add_thickness_and_gap(sm, vol, heads);
    add_stated_spacing(sm, vol, heads);
    add_slice_positions(sm, heads);
    add_header_pixel_spacing(sm, heads);
    return sm;
}

// Geometry: where the volume lies and how it is turned.
Section geometry_section(const loader::SeriesInfo& series, const volume::Volume& vol,
                         const std::vector<SliceHead>& heads) {
    Section g{"Geometry", {}};
    g.add("Origin", fmt::format("({}, {}, {}) mm", mm(vol.origin.x), mm(vol.origin.y), mm(vol.origin.z)));
    g.add("Row direction", direction(vol.row_dir));
    g.add("Column direction", direction(vol.col_dir));
    g.add("Slice direction", direction(vol.normal));
    if (!axis_aligned(vol.row_dir) || !axis_aligned(vol.col_dir) || !axis_aligned(vol.normal))
        g.add("Axes", "oblique", "The image axes are not the patient axes, so every reformat resamples");
    // Three outcomes: no header states a tilt and there is no row, all stated tilts are within
    // 0.01° and the row says 0°, or the first larger one is shown with its sign and a warning.
    const auto tilts = field(heads, [](const SliceHead& h) { return h.tilt; });
    if (!tilts.empty()) {
        auto it = std::find_if(tilts.begin(), tilts.end(), [](double t) { return std::fabs(t) > 0.01; });
        if (it != tilts.end())
            g.add("Gantry tilt", fmt::format("{:.2f}°", *it),
                  "A tilted gantry shears the stack: check the reconstruction before using it");
        else
            g.add("Gantry tilt", "0°");
    }
    if (vol.frame_of_reference_uid.empty())
        g.add("Frame of reference", "none", "Without one, nothing ties a structure set or a dose to this image");
    else
        g.add("Frame of reference", vol.frame_of_reference_uid);
    g.add("Series UID", series.series_instance_uid);
    g.add("Study UID", series.study_instance_uid);
    return g;
}

// Acquisition: scanner, technique and dose; empty when the headers state none of it.
Section acquisition_section(DcmItem* first, const std::vector<SliceHead>& heads) {
    // Every row here depends on a header element, so the section can end up empty; describe then
    // drops it.
    const FirstStr first_str{first};
    Section a{"Acquisition", {}};
    if (first) {
        std::string scanner;
        for (const auto& tag : {DCM_Manufacturer, DCM_ManufacturerModelName})
            if (auto v = first_str(tag)) {
                if (!scanner.empty()) scanner += ' ';
                scanner += *v;
            }
        if (!scanner.empty()) a.add("Scanner", scanner);
    }
    if (auto v = first_str(DCM_StationName)) a.add("Station", *v);
    if (auto v = first_str(DCM_SoftwareVersions)) a.add("Software", *v);
    // A pointer to member picks the SliceHead field, so one loop serves all four quantities. The
    // units start with a blank because one_or_range appends them directly to the number.
    struct Dose {
        const char* label;
        std::optional<double> SliceHead::* member;
        const char* unit;
    };
    static constexpr Dose dose_rows[] = {{"Tube voltage", &SliceHead::kvp, " kV"},
                                         {"Tube current", &SliceHead::tube_current, " mA"},
                                         {"Exposure", &SliceHead::exposure, " mAs"},
                                         {"CTDIvol", &SliceHead::ctdi_vol, " mGy"}};
    for (const auto& d : dose_rows) {
        const auto values = field(heads, [&](const SliceHead& h) { return h.*(d.member); });
        // Whether the values vary is ignored on purpose of display: a tube current modulated from
        // slice to slice shows as a range without a warning.
        if (auto r = one_or_range(values, d.unit)) a.add(d.label, r->first);
    }
    if (auto v = first_str(DCM_ConvolutionKernel)) a.add("Kernel", *v);
    if (auto v = first_str(DCM_ScanOptions)) a.add("Scan options", *v);
    if (first)
        if (auto v = elements::f64_of(*first, DCM_ReconstructionDiameter))
            a.add("Recon diameter", fmt::format("{} mm", mm(*v)));
    return a;
}

// Pixels: the value range and how the stored values read.
Section pixels_section(const loader::SeriesInfo& series, const volume::Volume& vol, DcmItem* first) {
    const FirstStr first_str{first};
    Section px{"Pixels", {}};
    // At a scale of exactly 1 the volume's integers are shown as they are.
    if (vol.value_scale == 1.0) {
        px.add("Value range", fmt::format("{} to {}", vol.min_value, vol.max_value));
    } else {
        // Values that 16-bit integers do not hold: shown in the modality's unit, with the step.
        double lo = vol.real_value(vol.min_value), hi = vol.real_value(vol.max_value);
        // When the volume keeps real values, the range comes from them, at the cost of a pass over
        // every voxel; otherwise the scaled integer limits stand.
        if (!vol.real_voxels.empty()) {
            const auto [a, b] = std::minmax_element(vol.real_voxels.begin(), vol.real_voxels.end());
            lo = *a, hi = *b;
        }
        px.add("Value range", fmt::format("{} to {}", mm(lo), mm(hi)));
        px.add("Value scale", fmt::format("{} per stored step", text::plain(vol.value_scale)));
        if (!vol.real_voxels.empty()) px.add("Values", "each voxel's also kept as its file stores it");
    }
    if (first) {
        // If just one of the two is stated, the other is shown as the value that changes nothing:
        // slope 2 alone reads "slope 2 · intercept 0".
        auto slope = elements::f64_of(*first, DCM_RescaleSlope);
        auto intercept = elements::f64_of(*first, DCM_RescaleIntercept);
        if (slope || intercept)
            px.add("Rescale",
                   fmt::format("slope {} · intercept {}", mm(slope.value_or(1.0)), mm(intercept.value_or(0.0))));
    }
    // A stated unit wins. Without one, CT is marked as assumed to be in HU, and other modalities
    // get no unit row.
    if (auto v = first_str(DCM_RescaleType))
        px.add("Units", *v);
    else if (series.modality == "CT")
        px.add("Units", "HU (assumed)");
    if (auto v = first_str(DCM_PhotometricInterpretation)) px.add("Photometric", *v);
    if (first)
        if (auto v = elements::i32_of(*first, DCM_BitsStored)) px.add("Bits stored", fmt::format("{}", *v));
    // A non-null `first` means that the series has at least one file, so front() is valid.
    if (first) px.add("First file", text::lossy_utf8(series.files.front()));
    return px;
}

}  // namespace

std::string mm(double x) {
    // Zeros go before the point, and the point ends their removal, so zeros of the whole part
    // survive: "100.000" becomes "100." and then "100".
    std::string s = fmt::format("{:.3f}", x);
    while (!s.empty() && s.back() == '0') s.pop_back();
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

std::optional<std::pair<std::string, bool>> one_or_range(std::span<const double> values, std::string_view unit) {
    // Nothing for no values is what lets callers leave out a row that no header supports.
    if (values.empty()) return std::nullopt;
    std::vector<double> v(values.begin(), values.end());
    stable_sort_nan_equal(v);
    const double lo = v.front(), hi = v.back();
    // {3, 1, 2} with " mm" gives "1 to 3 mm" and true; {3, 3} gives "3 mm" and false.
    if (std::fabs(hi - lo) < 1e-6) return std::pair{fmt::format("{}{}", mm(lo), unit), false};
    return std::pair{fmt::format("{} to {}{}", mm(lo), mm(hi), unit), true};
}

ImageInfo describe(const loader::SeriesInfo& series, const volume::Volume& vol) {
    ImageInfo info;
    const std::vector<SliceHead> heads = read_heads(series, vol, info);
    // Must outlive `first`, which points into it and is used by three of the section builders.
    dicomfile::File first_file = open_first(series);
    DcmItem* first = first_file ? first_file->getDataset() : nullptr;
    const std::size_t nz = vol.dims[2];

    Section s = series_section(series, first);
    Section sm = sampling_section(series, vol, heads);
    Section g = geometry_section(series, vol, heads);
    Section a = acquisition_section(first, heads);
    Section px = pixels_section(series, vol, first);

    // The title counts the volume's slices, not the files, which may be more.
    info.title = series.description.empty()
                     ? fmt::format("{} ({} slices)", series.modality, nz)
                     : fmt::format("{} · {} ({} slices)", series.modality, series.description, nz);
    for (Section* sec : {&s, &sm, &g, &a, &px}) {
        // Acquisition is the one section that can be empty; the other four add at least one row
        // unconditionally.
        if (sec == &a && a.rows.empty()) continue;
        // Title and rows are moved out, so the local sections must not be read after this loop.
        info.sections.emplace_back(std::move(sec->title), std::move(sec->rows));
    }
    return info;
}

std::string ImageInfo::text() const {
    std::string out = fmt::format("{}\n", title);
    for (const auto& [name, rows] : sections) {
        out += fmt::format("\n[{}]\n", name);
        for (const auto& r : rows) {
            out += fmt::format("{}: {}", r.label, r.value);
            // The note stays on its row's line, so each row remains one line of text: "Slice gap:
            // 2 mm overlap   ! The slices overlap, …".
            if (r.note) out += fmt::format("   ! {}", *r.note);
            out += '\n';
        }
    }
    return out;
}

// The pointers lead into this object's `sections`: they hold only while it lives and its sections
// are not changed, so do not call this on a temporary and keep the result.
std::vector<const Row*> ImageInfo::warnings() const {
    std::vector<const Row*> out;
    for (const auto& sec : sections)
        for (const auto& r : sec.second)
            if (r.note) out.push_back(&r);
    return out;
}

}  // namespace qrv::imginfo
