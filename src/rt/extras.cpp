/*
 * Reads DICOM registration, planar image and treatment record files into plain value models. The
 * three loaders take the same path: check the kind of object, open the file, take its dataset,
 * then copy values out, using a fallback or skipping an item where an element is absent. The
 * dataset and the item pointers taken from it belong to the open file held by the loader, so they
 * must not outlive that call, while the returned models own their strings and arrays. Turning a
 * stored matrix into a rigid transform is a separate step that needs no file.
 */
#include "rt/extras.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <fmt/format.h>

#include "base/numeric.hpp"
#include "base/text.hpp"
#include "dicom/dicomfile.hpp"
#include "dicom/elements.hpp"
#include "dicom/pixels.hpp"
#include "rt/object_kind.hpp"

namespace qrv::extras {

namespace {

using elements::f64_of;
using elements::f64s_of;
using elements::i32_of;
using elements::items_of;
using elements::str_of;
using geometry::Vec3;

// Folds an absent element into an empty string. Callers that must tell absent from empty, such as
// the label fallbacks, use `str_of` directly.
std::string text_of(DcmItem& item, const DcmTagKey& tag) { return str_of(item, tag).value_or(""); }

// ---- registrations ------------------------------------------------------------------------

bool near_identity(const std::array<double, 16>& m) {
    // In a row-major 4×4 matrix the diagonal sits at indices 0, 5, 10 and 15, the multiples of 5.
    // The same 1e-6 tolerance covers the translation at 3, 7 and 11, so a shift of 0.001 mm
    // already makes a matrix count as not identity.
    for (std::size_t i = 0; i < 16; ++i) {
        const double want = (i % 5 == 0) ? 1.0 : 0.0;
        if (!(std::abs(m[i] - want) < 1e-6)) return false;  // NaN fails too
    }
    return true;
}

// The matrix an item holds itself (Frame of Reference Transformation Matrix and its type);
// nothing when it is absent, not plain numbers, or shorter than 16 values.
std::optional<RegMatrixItem> matrix_in(DcmItem& item, const std::string& frame_uid) {
    auto values = f64s_of(item, DCM_FrameOfReferenceTransformationMatrix);
    if (!values || values->size() < 16) return std::nullopt;
    RegMatrixItem m;
    m.frame_of_reference_uid = frame_uid;
    m.matrix_type = str_of(item, DCM_FrameOfReferenceTransformationMatrixType).value_or("RIGID");
    // Values past the sixteenth are ignored; the size test above makes this copy stay within the
    // source.
    std::copy_n(values->begin(), 16, m.matrix.begin());
    m.identity = near_identity(m.matrix);
    return m;
}

// The usable matrices of the items of Matrix Sequence within `item`, in order.
void matrices_of_matrix_sequence(DcmItem& item, const std::string& frame_uid, std::vector<RegMatrixItem>& out) {
    // An unusable matrix is dropped without a trace, so positions in `out` need not match
    // positions in the sequence. Results are appended, which lets `load_reg` gather all
    // registration items into one list.
    if (auto matrices = items_of(item, DCM_MatrixSequence))
        for (DcmItem* m : *matrices)
            if (auto got = matrix_in(*m, frame_uid)) out.push_back(std::move(*got));
}

// Vector Grid Data as 32-bit floats: read directly when stored as OF, else through the getters.
std::optional<std::vector<float>> vector_data(DcmItem& item) {
    const DcmTagKey tag = DCM_VectorGridData;
    DcmElement* el = nullptr;
    if (item.findAndGetElement(tag, el, OFFalse).bad() || el == nullptr || !el->isLeaf()) return std::nullopt;
    // The OF branch gets a pointer into the element's own buffer, which the dataset owns, so the
    // values are copied into a vector before returning. `getLength` counts bytes, hence the
    // division: 96 bytes give 24 floats, enough for 8 nodes.
    if (el->getVR() == EVR_OF) {
        Float32* data = nullptr;
        if (el->getFloat32Array(data).bad()) return std::nullopt;
        const std::size_t n = data ? el->getLength() / sizeof(Float32) : 0;
        if (n == 0) return std::nullopt;
        return std::vector<float>(data, data + n);
    }
    // Values of another representation come back as doubles and are narrowed one by one, so both
    // branches give the same type.
    auto values = f64s_of(item, tag);
    if (!values) return std::nullopt;
    std::vector<float> out(values->size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>((*values)[i]);
    return out;
}

// Grid dimensions arrive as doubles, and a plain cast of one outside the range of `size_t` would
// be undefined behaviour; the conversion goes through the saturating helper instead.
std::size_t saturating_size(double v) { return static_cast<std::size_t>(base::saturating_count(v)); }

// ---- planar images ------------------------------------------------------------------------

void add_text(std::vector<std::pair<std::string, std::string>>& out, const char* key, DcmItem& ds,
              const DcmTagKey& tag) {
    // An absent element adds no line, so the display shows no key without a value.
    if (auto v = str_of(ds, tag)) out.emplace_back(key, std::move(*v));
}

}  // namespace

// Checks the lattice and the amount of data before it allocates the displacements, so the result
// is either a complete field or nothing. `load_reg` uses that to move on to the next grid.
std::optional<registration::dvf::VectorField> read_deformation_grid(DcmItem& item) {
    auto dims = f64s_of(item, DCM_GridDimensions);
    auto resolution = f64s_of(item, DCM_GridResolution);
    auto position = f64s_of(item, DCM_ImagePositionPatient);
    auto orientation = f64s_of(item, DCM_ImageOrientationPatient);
    if (!dims || dims->size() < 3 || !resolution || resolution->size() < 3 || !position || position->size() < 3 ||
        !orientation || orientation->size() < 6)
        return std::nullopt;
    auto data = vector_data(item);
    if (!data) return std::nullopt;

    registration::dvf::VectorField f;
    f.dims = {saturating_size((*dims)[0]), saturating_size((*dims)[1]), saturating_size((*dims)[2])};
    // The product is built in two checked steps, because a wrapped count could look small and pass
    // the size test below.
    std::size_t nodes = 0;
    if (__builtin_mul_overflow(f.dims[0], f.dims[1], &nodes) || __builtin_mul_overflow(nodes, f.dims[2], &nodes))
        return std::nullopt;  // more nodes than any file can hold values for
    // Dividing the data size avoids computing `nodes * 3`, which could itself overflow. A 2×2×2
    // grid has 8 nodes and needs 24 values: 23 / 3 = 7 is refused, while 25 / 3 = 8 passes and the
    // spare value is ignored.
    if (nodes == 0 || data->size() / 3 < nodes) return std::nullopt;

    f.displacements.resize(nodes);
    double max_length = 0.0;
    // Values are stored as x, y, z triples, node after node, and keep the order of the file. The
    // longest vector is found in the same pass.
    for (std::size_t i = 0; i < nodes; ++i) {
        const Vec3 d{(*data)[3 * i], (*data)[3 * i + 1], (*data)[3 * i + 2]};
        f.displacements[i] = d;
        const double len = d.length();
        if (len > max_length) max_length = len;  // NaN never compares greater
    }
    f.label = std::nullopt;
    f.spacing = {(*resolution)[0], (*resolution)[1], (*resolution)[2]};
    f.origin = Vec3::from_slice(*position);
    // The six orientation values are two direction vectors. Normalizing them takes out rounding in
    // the stored text, and their cross product gives the third axis: (1, 0, 0) and (0, 1, 0) give
    // (0, 0, 1).
    const Vec3 row = Vec3{(*orientation)[0], (*orientation)[1], (*orientation)[2]}.normalized();
    const Vec3 col = Vec3{(*orientation)[3], (*orientation)[4], (*orientation)[5]}.normalized();
    f.axes = {row, col, row.cross(col).normalized()};
    f.max_length = max_length;
    return f;
}

Result<SpatialReg> load_reg(const std::filesystem::path& path) {
    // The kind is checked on the path before the object is opened, and again below on the dataset
    // actually loaded, from which the values are read.
    QRV_CHECK(object_kind::check_file(path, "a spatial registration",
                                      {UID_SpatialRegistrationStorage, UID_DeformableSpatialRegistrationStorage},
                                      {"REG"}));
    QRV_TRY(dicomfile::File file, dicomfile::open_object(path, "REG"));
    DcmDataset& ds = *file->getDataset();
    QRV_CHECK(object_kind::check(ds, path, "a spatial registration",
                                 {UID_SpatialRegistrationStorage, UID_DeformableSpatialRegistrationStorage}, {"REG"}));

    SpatialReg reg;
    // Both sides are optionals, so a missing class UID compares unequal and the object is treated
    // as rigid.
    reg.deformable =
        str_of(ds, DCM_SOPClassUID) == std::optional<std::string>(UID_DeformableSpatialRegistrationStorage);
    // The first source that yields a value wins: content description, series description, file
    // name, then a fixed word. The later lookups run only when the earlier ones gave nothing.
    reg.label = str_of(ds, DCM_ContentDescription)
                    .or_else([&] { return str_of(ds, DCM_SeriesDescription); })
                    .or_else([&] { return text::file_stem(path); })
                    .value_or("Registration");
    reg.frame_of_reference_uid = text_of(ds, DCM_FrameOfReferenceUID);

    // The frame UID sits on the outer item while the matrices lie two sequences deeper, so it is
    // read once here and handed down to be stored with each matrix.
    if (auto regs = items_of(ds, DCM_RegistrationSequence)) {
        for (DcmItem* r : *regs) {
            const std::string frame_uid = text_of(*r, DCM_FrameOfReferenceUID);
            if (auto mregs = items_of(*r, DCM_MatrixRegistrationSequence))
                for (DcmItem* mr : *mregs) matrices_of_matrix_sequence(*mr, frame_uid, reg.matrices);
        }
    }

    // The first grid that can be read becomes the deformation. The inner `break` leaves the grids
    // of one item and the test at the top of the outer loop stops the remaining items, so the
    // source frame UID stays that of the item which supplied the field.
    if (reg.deformable) {
        if (auto items = items_of(ds, DCM_DeformableRegistrationSequence)) {
            // Pre and Post Deformation Matrix Registration Sequences are not read: the rigid
            // matrices of a deformable object are those of its Registration Sequence.
            for (DcmItem* d : *items) {
                if (reg.deformation) break;
                const std::string source_uid = text_of(*d, DCM_SourceFrameOfReferenceUID);
                if (auto grids = items_of(*d, DCM_DeformableRegistrationGridSequence)) {
                    for (DcmItem* g : *grids) {
                        if (auto field = read_deformation_grid(*g)) {
                            reg.deformation = std::move(field);
                            reg.source_frame_of_reference_uid = source_uid;
                            break;
                        }
                    }
                }
            }
        }
    }

    if (reg.matrices.empty() && !reg.deformation)
        return fail("REG object contains no transformation matrices and no deformation grid");
    return reg;
}

// Splits the matrix into rotation and translation, inverts them on request, extracts three angles
// and then compares the rebuilt transform with the matrix. That last comparison catches what the
// row lengths miss, such as a mirrored or skewed matrix. The bottom row, `m[12]` to `m[15]`, is
// not read.
std::optional<registration::RigidTransform> matrix_to_rigid(const std::array<double, 16>& m, bool invert) {
    double r[3][3] = {{m[0], m[1], m[2]}, {m[4], m[5], m[6]}, {m[8], m[9], m[10]}};
    Vec3 t{m[3], m[7], m[11]};
    for (const auto& row : r) {
        const double len = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
        // Written as a negated `<=` so that a NaN length is refused too.
        if (!(std::abs(len - 1.0) <= 0.001)) return std::nullopt;
    }
    if (invert) {
        // The inverse of x → R·x + t is x → Rᵀ·x − Rᵀ·t. The product with Rᵀ is taken from the
        // untransposed `r`, so it has to come before the swaps below.
        const Vec3 rt_t{r[0][0] * t.x + r[1][0] * t.y + r[2][0] * t.z, r[0][1] * t.x + r[1][1] * t.y + r[2][1] * t.z,
                        r[0][2] * t.x + r[1][2] * t.y + r[2][2] * t.z};
        t = -rt_t;
        for (int i = 0; i < 3; ++i)
            for (int j = i + 1; j < 3; ++j) std::swap(r[i][j], r[j][i]);
    }
    // For a rotation Rz(gamma)·Ry(beta)·Rx(alpha) the element `r[2][0]` is −sin(beta). Clamping is
    // needed because rounding can leave a value such as 1.0000001, for which `asin` would return
    // NaN.
    const double beta = std::asin(std::clamp(-r[2][0], -1.0, 1.0));
    double alpha = 0.0, gamma = 0.0;
    if (std::abs(std::cos(beta)) > 1e-6) {
        alpha = std::atan2(r[2][1], r[2][2]);
        gamma = std::atan2(r[1][0], r[0][0]);
    } else {
        alpha = std::atan2(r[0][1], r[1][1]);
    }
    auto rigid = registration::RigidTransform::make({alpha, beta, gamma, t.x, t.y, t.z}, Vec3{});
    const auto& q = rigid.rotation;
    // At 100 mm from the origin a limit of 0.001 mm is far tighter than the row test above. A
    // first row of (1.0005, 0, 0) passes that test, but its point lands at 100.05 instead of 100
    // and the matrix is refused. The translation is added on both sides, so it does not affect the
    // outcome unless it is not a finite number.
    for (const Vec3& p : {Vec3{100, 0, 0}, Vec3{0, 100, 0}, Vec3{0, 0, 100}}) {
        const Vec3 got{q[0] * p.x + q[1] * p.y + q[2] * p.z + t.x, q[3] * p.x + q[4] * p.y + q[5] * p.z + t.y,
                       q[6] * p.x + q[7] * p.y + q[8] * p.z + t.z};
        const Vec3 want{r[0][0] * p.x + r[0][1] * p.y + r[0][2] * p.z + t.x,
                        r[1][0] * p.x + r[1][1] * p.y + r[1][2] * p.z + t.y,
                        r[2][0] * p.x + r[2][1] * p.y + r[2][2] * p.z + t.z};
        if (!((got - want).length() <= 0.001)) return std::nullopt;
    }
    return rigid;
}

// Decodes the pixels, reduces them to one grey value each, then derives range, spacing, window and
// detail lines from the floats and the dataset. The stages build on each other: the fallback
// window needs the range, and the details need the modality and the spacing.
Result<PlanarImage> load_planar(const std::filesystem::path& path) {
    const std::string shown = text::lossy_utf8(path);
    QRV_CHECK(object_kind::check_planar_file(path));
    QRV_TRY(dicomfile::File file, dicomfile::open_object(path, "planar image"));
    DcmDataset& ds = *file->getDataset();

    PlanarImage img;
    img.modality = str_of(ds, DCM_Modality).value_or("DX");
    QRV_TRY_CTX(const pixels::Decoded stored, pixels::decode(ds), "decode pixel data of {}", shown);
    if (stored.frames > 1) return fail("multi-frame planar image not supported: {}", shown);
    QRV_TRY_CTX(const pixels::Grey grey, pixels::grey_of(ds, stored), "convert pixels of {}", shown);
    // `d` refers into `grey`, so `grey` has to stay alive until the floats are copied out.
    const pixels::Decoded& d = grey.d;
    QRV_CHECK(pixels::check_samples(d, shown));
    const std::size_t n = d.rows * d.cols;
    img.rows = d.rows;
    img.cols = d.cols;
    img.pixels.resize(n);
    pixels::floats_of(d, n, img.pixels.data());

    // The limits start reversed so that the first number replaces both. NaN pixels are left out,
    // as they would make the comparisons meaningless.
    float lo = std::numeric_limits<float>::max(), hi = -std::numeric_limits<float>::max();
    for (float v : img.pixels) {
        if (std::isnan(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    img.min_value = lo;
    img.max_value = hi;
    const bool monochrome1 = grey.monochrome1;
    img.monochrome1 = monochrome1;
    img.photometric_note = grey.note;

    // The tags are tried from the most specific to the most general, and the first one present
    // ends the search even when its value is unusable, which leaves the spacing at 1.0 mm. DICOM
    // stores the distance between rows first, so the pair is swapped: a stored 0.2\0.4 becomes x =
    // 0.4, y = 0.2.
    for (const DcmTagKey& tag : {DCM_ImagePlanePixelSpacing, DCM_ImagerPixelSpacing, DCM_PixelSpacing}) {
        if (!ds.tagExists(tag, OFFalse)) continue;
        if (auto ps = f64s_of(ds, tag); ps && ps->size() >= 2) img.spacing = {(*ps)[1], (*ps)[0]};
        break;
    }

    auto centre = f64_of(ds, DCM_WindowCenter);
    auto width = f64_of(ds, DCM_WindowWidth);
    // A stored window counts only when both values exist and the width is positive. Otherwise the
    // window spans the data: a range of 0 to 3000 gives centre 1500 and width 3000, and a flat
    // image gets width 1 instead of 0.
    if (centre && width && *width > 0.0) {
        img.window_center = static_cast<float>(*centre);
        img.window_width = static_cast<float>(*width);
    } else {
        img.window_center = (lo + hi) * 0.5f;
        img.window_width = std::max(hi - lo, 1.0f);
    }

    img.label = str_of(ds, DCM_RTImageLabel)
                    .or_else([&] { return str_of(ds, DCM_SeriesDescription); })
                    .or_else([&] { return text::file_stem(path); })
                    .value_or(img.modality);

    // Lines appear in the order they are added here, and the branch on modality picks which
    // elements are of interest. Two lines can share the key "Grey".
    auto& details = img.details;
    if (auto date = str_of(ds, DCM_ContentDate).or_else([&] { return str_of(ds, DCM_StudyDate); }))
        details.emplace_back("Date", std::move(*date));
    if (img.modality == "RTIMAGE") {
        add_text(details, "Machine", ds, DCM_RadiationMachineName);
        if (auto v = f64_of(ds, DCM_GantryAngle)) details.emplace_back("Gantry", fmt::format("{:.1f}°", *v));
        if (auto v = f64_of(ds, DCM_RadiationMachineSAD)) details.emplace_back("SAD", fmt::format("{:.0f} mm", *v));
        if (auto v = f64_of(ds, DCM_RTImageSID)) details.emplace_back("SID", fmt::format("{:.0f} mm", *v));
        add_text(details, "Description", ds, DCM_RTImageDescription);
    } else {
        add_text(details, "Body part", ds, DCM_BodyPartExamined);
        add_text(details, "View", ds, DCM_ViewPosition);
        add_text(details, "KVP", ds, DCM_KVP);
    }
    if (monochrome1) details.emplace_back("Grey", "MONOCHROME1: the lowest value shown white, the values as stored");
    if (!grey.note.empty()) details.emplace_back("Grey", grey.note);
    details.emplace_back(
        "Size", fmt::format("{}×{} px · {:.2f}/{:.2f} mm", img.cols, img.rows, img.spacing[0], img.spacing[1]));
    return img;
}

Result<TreatRecord> load_record(const std::filesystem::path& path) {
    QRV_CHECK(object_kind::check_file(path, "an RT treatment record",
                                      {UID_RTBeamsTreatmentRecordStorage, UID_RTIonBeamsTreatmentRecordStorage},
                                      {"RTRECORD"}));
    QRV_TRY(dicomfile::File file, dicomfile::open_object(path, "RTRECORD"));
    DcmDataset& ds = *file->getDataset();
    QRV_CHECK(object_kind::check(ds, path, "an RT treatment record",
                                 {UID_RTBeamsTreatmentRecordStorage, UID_RTIonBeamsTreatmentRecordStorage},
                                 {"RTRECORD"}));

    TreatRecord rec;
    std::optional<std::vector<DcmItem*>> items;
    // The ion sequence takes precedence, and its presence alone sets the `ion` flag; the plain
    // beam sequence is looked up only when it is absent.
    if ((items = items_of(ds, DCM_TreatmentSessionIonBeamSequence)))
        rec.ion = true;
    else
        items = items_of(ds, DCM_TreatmentSessionBeamSequence);

    rec.date = text_of(ds, DCM_TreatmentDate);
    if (items) {
        rec.beams.reserve(items->size());
        for (DcmItem* it : *items) {
            // The fraction number and, if the dataset itself has no date, the treatment date come
            // from the first item that has them, since the model keeps one of each per session.
            if (!rec.fraction) rec.fraction = i32_of(*it, DCM_CurrentFractionNumber);
            if (rec.date.empty()) rec.date = text_of(*it, DCM_TreatmentDate);
            RecordBeam b;
            // The number is read before the name because the fallback name is built from it: an
            // unnamed beam 2 becomes "Beam 2". A missing number is kept as -1.
            b.number = i32_of(*it, DCM_ReferencedBeamNumber).value_or(-1);
            b.name = str_of(*it, DCM_BeamName).value_or(fmt::format("Beam {}", b.number));
            // The metersets stay optional, so a value that was not recorded can be told from a
            // delivered 0.
            b.specified_meterset = f64_of(*it, DCM_SpecifiedPrimaryMeterset);
            b.delivered_meterset = f64_of(*it, DCM_DeliveredPrimaryMeterset);
            b.termination_status = text_of(*it, DCM_TreatmentTerminationStatus);
            b.verification_status = text_of(*it, DCM_TreatmentVerificationStatus);
            rec.beams.push_back(std::move(b));
        }
    }
    if (rec.beams.empty()) return fail("RTRECORD contains no treatment session beams");
    rec.label = text::file_stem(path).value_or("Record");
    rec.machine = text_of(ds, DCM_TreatmentMachineName);
    return rec;
}

}  // namespace qrv::extras
