/*
 * Copies DICOM files with patched tags and supplies what the rest of an export needs around those
 * copies: file names that don't collide, slice geometry and series voxels. In a copy, the source
 * is opened and its original UIDs noted; then UIDs are replaced, patches applied and absent tags
 * added, in that order, before the file meta is rebuilt and the result saved. Patch texts are
 * first brought into the character set the data set declares. Each copy returns its UIDs, normal
 * and position, which callers gather in a Written; finish then sorts those images and derives
 * their spacing before the record is used as a reference.
 */
#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcspchrs.h>
#include <fmt/format.h>

#include "base/text.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "dicom/dicomfile.hpp"
#include "dicom/elements.hpp"
#include "export/anonymize.hpp"
#include "export/export.hpp"
#include "export/file_copy_internal.hpp"
#include "study/reach.hpp"

namespace qrv::export_ {

namespace fs = std::filesystem;

namespace {

// Decodes one code point of valid UTF-8 at s[i], advancing i.
char32_t next_cp(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 is below 0xE0, so two bytes. For C3 A9 the code point
    // is (0xC3 & 0x1F) << 6 | (0xA9 & 0x3F) = 0xE9.
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text is read as one byte, so the loop below can't run
    // past the end.
    if (i + n > s.size()) n = 1;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return c;
}

using dicom_export::Vr;

bool ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The patches (their texts UTF-8) with their texts in the set the copied data set declares, so
// that a copy keeps one set: converted to it when it declares one (a text it cannot hold stays as
// it is), and to Latin-1 when it declares none and the text fits.
std::vector<TagPatch> in_set_of(DcmDataset& ds, std::span<const TagPatch> patches) {
    std::vector<TagPatch> out(patches.begin(), patches.end());
    OFString declared;
    // The status is ignored because an absent element leaves the string empty, which is handled
    // below as no declared set.
    ds.findAndGetOFStringArray(DCM_SpecificCharacterSet, declared);
    const std::string set(text::trim(std::string_view(declared.c_str(), declared.length())));
    if (set == "ISO_IR 192") return out;
    std::optional<DcmSpecificCharacterSet> to_set;
    for (auto& p : out) {
        const bool texts = p.vr == Vr::PN || p.vr == Vr::LO || p.vr == Vr::SH || p.vr == Vr::ST || p.vr == Vr::LT ||
                           p.vr == Vr::UT || p.vr == Vr::UC;
        // ASCII bytes need no conversion, and text that isn't valid UTF-8 is left alone because
        // next_cp relies on valid input.
        if (!texts || ascii(p.value) || text::lossy_utf8(std::string_view(p.value)) != p.value) continue;
        if (set.empty() || set == "ISO_IR 6") {
            std::string latin;
            bool fits = true;
            for (std::size_t i = 0; i < p.value.size() && fits;) {
                // Each code point up to 0xFF becomes one byte, so C3 A9 turns into E9. The first
                // larger one ends the loop, and the patch then keeps its UTF-8 text.
                const char32_t c = next_cp(p.value, i);
                fits = c <= 0xff;
                latin += static_cast<char>(c);
            }
            if (fits) p.value = std::move(latin);
            continue;
        }
        // The converter is set up at the first text that needs it and reused for later ones. If
        // the declared set can't be selected, no text has been converted yet and the patches go
        // back unchanged.
        if (!to_set) {
            to_set.emplace();
            if (to_set->selectCharacterSet("ISO_IR 192", OFString(set.c_str())).bad()) return out;
        }
        OFString converted;
        if (to_set->convertString(OFString(p.value.data(), p.value.size()), converted).good())
            p.value.assign(converted.c_str(), converted.length());
    }
    return out;
}

}  // namespace

// Turns any text into a single path component. "(CT 1)" becomes "_CT_1_" and, with the outer
// underscores trimmed, "CT_1". The fallback is returned as given, so callers must pass one that
// already works as a name.
std::string safe(std::string_view in, std::string_view fallback) {
    const std::string valid = text::lossy_utf8(text::trim(in));
    std::string out;
    std::size_t i = 0;
    while (i < valid.size()) {
        const std::size_t start = i;
        const char32_t c = next_cp(valid, i);
        if (text::is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_')
            out.append(valid, start, i - start);
        else
            out += '_';
    }
    const auto b = out.find_first_not_of('_');
    if (b == std::string::npos) return std::string(fallback);
    out = dicom_export::first_chars(out.substr(b, out.find_last_not_of('_') - b + 1), 64);
    // "." and ".." (from a patient ID, say) would name the folder itself or its parent.
    if (out == "." || out == "..") return std::string(fallback);
    return out;
}

// Must run after the last image is added. Positions 0, 3, 3, 6 give gaps 3, 0, 3; the zero gap of
// the duplicate is skipped and the spacing is 3. With no usable gap the spacing set earlier stays,
// or becomes 1 if it isn't positive.
void finish(Written& w) {
    if (w.images.size() >= 2) {
        // strong_order also ranks NaN, which a plain < would not do consistently, as sorting
        // requires. Images at equal positions keep the order they were written in.
        std::stable_sort(w.images.begin(), w.images.end(),
                         [](const auto& a, const auto& b) { return std::strong_order(a.second, b.second) < 0; });
        double sum = 0.0;
        std::size_t n = 0;
        for (std::size_t i = 1; i < w.images.size(); ++i) {
            const double g = std::abs(w.images[i].second - w.images[i - 1].second);
            if (g > 1e-6) sum += g, ++n;
        }
        if (n > 0) w.spacing = sum / static_cast<double>(n);
    }
    if (w.spacing <= 0.0) w.spacing = 1.0;
}

dicom_export::ImageRef Written::image_ref() const {
    dicom_export::ImageRef r;
    r.series_uid = series_uid;
    r.study_uid = study_uid;
    r.sop_class_uid = sop_class_uid;
    r.images = images;
    r.normal = normal;
    r.spacing = spacing;
    return r;
}

// The result points either into the study's own volume or into `own`, so both must outlive it.
// `own` is filled only when the series had to be loaded here. `why` is set only when that load
// fails; an index out of range or a series without files returns null and leaves it untouched, and
// the export run reports the two cases differently.
const volume::Volume* series_voxels(const loader::LoadedStudy& study, std::size_t wanted,
                                    std::optional<volume::Volume>& own, const loader::OpenFile* open,
                                    std::string* why) {
    if (wanted >= study.series.size()) return nullptr;
    const auto& v = study.volume;
    if (wanted == study.active_series && v && v->dims[0] && v->dims[1] && v->dims[2]) return &*v;
    const auto& s = study.series[wanted];
    if (s.files.empty()) return nullptr;
    progress::Progress quiet;
    auto loaded = open && *open ? loader::load_series_volume(s, quiet, *open) : loader::load_series_volume(s, quiet);
    if (!loaded) {
        if (why != nullptr) *why = loaded.error().chain();
        return nullptr;
    }
    own = std::move(loaded->volume);
    return &*own;
}

std::optional<volume::Volume> series_volume(const loader::LoadedStudy& study, std::size_t wanted,
                                            const loader::OpenFile* open) {
    std::optional<volume::Volume> own;
    const volume::Volume* v = series_voxels(study, wanted, own, open);
    if (v == nullptr) return std::nullopt;
    // A volume loaded here is moved out, while the study's active volume is copied below so that
    // the study keeps it.
    if (own) return own;
    return *v;
}

// Tracks only the paths claimed through this object and doesn't look at the disk. A second claim
// of "CT_0001.dcm" yields "CT_0001_2.dcm", a third "CT_0001_3.dcm".
fs::path PathClaims::claim(const fs::path& wanted) {
    if (taken_.insert(wanted).second) return wanted;
    const fs::path stem = wanted.stem();
    const fs::path ext = wanted.extension();
    for (std::size_t k = 2;; ++k) {
        fs::path p = wanted.parent_path() / fmt::format("{}_{}{}", stem.native(), k, ext.native());
        if (taken_.insert(p).second) return p;
    }
}

// The normal is row × column and the position is the image position projected onto it. With the
// default axes the normal is (0, 0, 1), so an image at (-250, -250, 40) has position 40. Without
// an image position the result is 0.
std::pair<std::array<double, 3>, double> slice_geometry(DcmItem& ds) {
    std::array<double, 3> row{1, 0, 0}, col{0, 1, 0};
    if (auto o = elements::f64s_of(ds, DCM_ImageOrientationPatient); o && o->size() >= 6) {
        row = {(*o)[0], (*o)[1], (*o)[2]};
        col = {(*o)[3], (*o)[4], (*o)[5]};
    }
    auto unit = [](std::array<double, 3> v) {
        const double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        // A vector of almost no length becomes zero instead of being divided by it; parallel axes
        // therefore give a zero normal and position 0.
        if (l > 1e-12) return std::array<double, 3>{v[0] / l, v[1] / l, v[2] / l};
        return std::array<double, 3>{0, 0, 0};
    };
    row = unit(row), col = unit(col);
    const auto normal =
        unit({row[1] * col[2] - row[2] * col[1], row[2] * col[0] - row[0] * col[2], row[0] * col[1] - row[1] * col[0]});
    double position = 0.0;
    if (auto p = elements::f64s_of(ds, DCM_ImagePositionPatient); p && p->size() >= 3)
        position = (*p)[0] * normal[0] + (*p)[1] * normal[1] + (*p)[2] * normal[2];
    return {normal, position};
}

Result<CopiedFile> copy_patched(const fs::path& source, const fs::path& dest, std::span<const TagPatch> patches) {
    return copy_patched(source, dest, patches, {}, {});
}

Result<CopiedFile> copy_patched(const fs::path& source, const fs::path& dest, std::span<const TagPatch> patches,
                                const std::unordered_map<std::string, std::string>& uids,
                                std::span<const TagPatch> present, const loader::OpenFile* open) {
    dcmtk_setup::ensure();
    const std::string shown = text::lossy_utf8(source);
    const loader::Reach from(open, source);
    // Failures up to the open carry a context starting with "read ", which copy_series tests for
    // to skip that one file and go on. Changing this wording would make an unreadable source stop
    // the whole series.
    if (!from.ok()) return std::unexpected(Error(from.refusal()).context("read {} for export", shown));
    if (auto r = dicomfile::require_regular(from.path()); !r)
        return std::unexpected(from.own(r.error()).context("read {} for export", shown));
    auto file = dicomfile::open(from.path());
    if (!file) return std::unexpected(from.own(file.error()).context("read {} for export", shown));
    DcmFileFormat& ff = **file;
    const std::string ts = file_copy::transfer_syntax_of(ff);
    DcmDataset& ds = *ff.getDataset();
    CopiedFile out;
    // Read before anything is changed, because callers match source UIDs to written ones and
    // detect duplicate images by them.
    out.sop_class_uid = elements::str_of(ds, DCM_SOPClassUID).value_or("");
    out.source_sop_instance_uid = elements::str_of(ds, DCM_SOPInstanceUID).value_or("");
    // Runs before the patches, so that a UID given as a patch has the last word over the map.
    if (!uids.empty()) anonymize::transform(ds, false, true, uids);
    dicom_export::apply(ds, in_set_of(ds, patches));
    for (const auto& p : present)
        if (!ds.tagExists(p.tag())) dicom_export::put_str(ds, p.tag(), p.vr, "");
    out.sop_instance_uid = elements::str_of(ds, DCM_SOPInstanceUID).value_or("");

    std::tie(out.normal, out.position) = slice_geometry(ds);

    // The file meta repeats the SOP Instance UID, so it is rebuilt only once the data set has its
    // final one.
    if (auto m = file_copy::rebuild_meta(ff, ts); !m)
        return std::unexpected(std::move(m.error()).context("rebuild the file meta of {}", shown));
    if (auto w = file_copy::save_via(ff, ts, file_copy::temp_beside(dest, "tmp"), dest); !w) {
        Error e = std::move(w.error());
        // The new error is built from text alone, so the kind has to be carried over explicitly.
        return std::unexpected(Error(e.chain()).set_kind(e.kind()).context("write {}", text::lossy_utf8(dest)));
    }
    return out;
}

}  // namespace qrv::export_
