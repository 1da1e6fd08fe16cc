#include "rt/rt_writers.hpp"

#include <algorithm>
#include <cmath>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <fmt/format.h>

#include "base/text.hpp"

namespace qrv::dicom_export {

namespace fs = std::filesystem;

// ---- RT Structure Set -------------------------------------------------------------------

namespace {

ItemPtr image_item(const char* sop_class, std::string_view sop_instance) {
    auto it = new_item();
    put_str(*it, 0x0008, 0x1150, Vr::UI, sop_class);
    put_str(*it, 0x0008, 0x1155, Vr::UI, sop_instance);
    return it;
}

}  // namespace

ItemPtr ImageRef::rt_referenced_study(std::string_view ctx_study_uid) const {
    if (series_uid.empty()) return nullptr;
    auto series = new_item();
    put_str(*series, 0x0020, 0x000E, Vr::UI, series_uid);
    if (!images.empty()) {
        std::vector<ItemPtr> refs;
        refs.reserve(images.size());
        for (const auto& [uid, pos] : images) refs.push_back(image_item(image_class(), uid));
        put_seq(*series, 0x3006, 0x0016, std::move(refs));
    }
    auto study = new_item();
    put_str(*study, 0x0008, 0x1150, Vr::UI, "1.2.840.10008.3.1.2.3.1");
    put_str(*study, 0x0008, 0x1155, Vr::UI, study_uid.empty() ? ctx_study_uid : std::string_view(study_uid));
    put_seq1(*study, 0x3006, 0x0014, std::move(series));
    return study;
}

std::optional<std::size_t> ImageRef::match(const rtstruct::Contour& c) const {
    if (c.points.empty() || images.empty()) return std::nullopt;
    const geometry::Vec3 n{normal[0], normal[1], normal[2]};
    double sum = 0.0;
    for (const auto& p : c.points) sum += p.dot(n);
    const double mean = sum / static_cast<double>(c.points.size());
    const double tol = std::max(std::abs(spacing) / 2.0, 0.05);
    std::optional<std::size_t> best;
    double best_diff = 0.0;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const double d = std::abs(images[i].second - mean);
        if (!(d <= tol)) continue;  // a NaN difference never matches
        if (!best || d < best_diff) {
            best = i;
            best_diff = d;
        }
    }
    return best;
}

void put_roi_sequences(Item& ds, std::span<const rtstruct::Roi> rois, std::string_view for_uid,
                       const ImageRef& image_ref) {
    std::vector<ItemPtr> roi_items, contour_items, observation_items;
    for (const auto& roi : rois) {
        auto def = new_item();
        put_is(*def, 0x3006, 0x0022, roi.number);
        put_str(*def, 0x3006, 0x0024, Vr::UI, for_uid);
        put_str(*def, 0x3006, 0x0026, Vr::LO, roi.name);
        if (!roi.description.empty()) put_str(*def, 0x3006, 0x0028, Vr::ST, roi.description);
        put_str(*def, 0x3006, 0x0036, Vr::CS, "AUTOMATIC");
        roi_items.push_back(std::move(def));

        auto rc = new_item();
        put_is(*rc, 0x3006, 0x0084, roi.number);
        put_strs(*rc, 0x3006, 0x002A, Vr::IS,
                 {std::to_string(roi.color[0]), std::to_string(roi.color[1]), std::to_string(roi.color[2])});
        std::vector<ItemPtr> contours;
        contours.reserve(roi.contours.size());
        std::vector<double> coords;
        for (const auto& c : roi.contours) {
            auto ci = new_item();
            if (auto k = image_ref.match(c))
                put_seq1(*ci, 0x3006, 0x0016, image_item(image_ref.image_class(), image_ref.images[*k].first));
            put_str(*ci, 0x3006, 0x0042, Vr::CS, c.geometric_type);
            put_is(*ci, 0x3006, 0x0046, static_cast<int64_t>(c.points.size()));
            coords.clear();
            for (const auto& p : c.points) coords.insert(coords.end(), {p.x, p.y, p.z});
            put_ds(*ci, 0x3006, 0x0050, coords);
            contours.push_back(std::move(ci));
        }
        put_seq(*rc, 0x3006, 0x0040, std::move(contours));
        contour_items.push_back(std::move(rc));

        auto obs = new_item();
        put_is(*obs, 0x3006, 0x0082, roi.number);
        put_is(*obs, 0x3006, 0x0084, roi.number);
        put_str(*obs, 0x3006, 0x00A4, Vr::CS, roi.interpreted_type);
        put_str(*obs, 0x3006, 0x00A6, Vr::PN, "");
        observation_items.push_back(std::move(obs));
    }
    put_seq(ds, 0x3006, 0x0020, std::move(roi_items));
    put_seq(ds, 0x3006, 0x0039, std::move(contour_items));
    put_seq(ds, 0x3006, 0x0080, std::move(observation_items));
}

DataSetPtr build_rtstruct(const rtstruct::StructureSet& set, const Ctx& ctx, int64_t series_number,
                          std::string_view sop_instance_uid, const ImageRef& image_ref) {
    auto ds = new_dataset();
    common_elements(*ds, ctx, "RTSTRUCT");
    put_str(*ds, 0x0008, 0x0016, Vr::UI, RTSTRUCT_STORAGE);
    put_str(*ds, 0x0008, 0x0018, Vr::UI, sop_instance_uid);
    put_str(*ds, 0x0020, 0x000E, Vr::UI, new_uid());
    put_is(*ds, 0x0020, 0x0011, series_number);
    put_str(*ds, 0x3006, 0x0002, Vr::SH, first_chars(set.label, 16));
    put_str(*ds, 0x3006, 0x0008, Vr::DA, ctx.date);
    put_str(*ds, 0x3006, 0x0009, Vr::TM, ctx.time);
    put_str(*ds, 0x300E, 0x0002, Vr::CS, set.approved ? "APPROVED" : "UNAPPROVED");

    auto frame = new_item();
    put_str(*frame, 0x0020, 0x0052, Vr::UI, ctx.for_uid);
    if (auto study = image_ref.rt_referenced_study(ctx.study_uid)) put_seq1(*frame, 0x3006, 0x0012, std::move(study));
    put_seq1(*ds, 0x3006, 0x0010, std::move(frame));

    put_roi_sequences(*ds, set.rois, ctx.for_uid, image_ref);

    // Required by the structure set's definition beyond the model's own values.
    put_str(*ds, 0x0008, 0x1070, Vr::PN, "");
    put_str(*ds, 0x0020, 0x0052, Vr::UI, ctx.for_uid);
    put_str(*ds, 0x0020, 0x1040, Vr::LO, "");
    return ds;
}

// ---- Deformable Spatial Registration ------------------------------------------------------


namespace {

constexpr std::array<double, 16> IDENTITY{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

ItemPtr rigid_matrix(const std::array<double, 16>& matrix) {
    auto m = new_item();
    put_str(*m, 0x0070, 0x030C, Vr::CS, "RIGID");
    put_ds(*m, 0x3006, 0x00C6, std::span<const double>(matrix));
    return m;
}

}  // namespace

ItemPtr matrix_registration_item(const std::array<double, 16>& matrix) {
    auto item = new_item();
    put_seq1(*item, 0x0070, 0x030A, rigid_matrix(matrix));
    return item;
}

// The pre- and post-deformation matrices of a deformable registration carry the matrix in the
// item itself; a Matrix Sequence there is not where other readers look for it.
ItemPtr identity_matrix_item() { return rigid_matrix(IDENTITY); }

Status write_deformable_registration(const fs::path& path, const registration::dvf::VectorField& field,
                                     const RegMeta& meta) {
    if (field.displacements.empty()) return fail("the vector field is empty");

    auto grid = new_item();
    put_ds(*grid, 0x0020, 0x0032, {field.origin.x, field.origin.y, field.origin.z});
    const auto& row = field.axes[0];
    const auto& col = field.axes[1];
    put_ds(*grid, 0x0020, 0x0037, {row.x, row.y, row.z, col.x, col.y, col.z});
    const Uint32 dims[3] = {static_cast<Uint32>(field.dims[0]), static_cast<Uint32>(field.dims[1]),
                            static_cast<Uint32>(field.dims[2])};
    grid->putAndInsertUint32Array(DcmTag(0x0064, 0x0007, EVR_UL), dims, 3, OFTrue);
    grid->putAndInsertFloat64Array(DcmTag(0x0064, 0x0008, EVR_FD), field.spacing.data(), 3, OFTrue);
    std::vector<Float32> vectors;
    vectors.reserve(field.displacements.size() * 3);
    for (const auto& d : field.displacements)
        vectors.insert(vectors.end(), {static_cast<Float32>(d.x), static_cast<Float32>(d.y), static_cast<Float32>(d.z)});
    grid->putAndInsertFloat32Array(DcmTag(0x0064, 0x0009, EVR_OF), vectors.data(),
                                   static_cast<unsigned long>(vectors.size()), OFTrue);

    auto reg = new_item();
    put_str(*reg, 0x0064, 0x0003, Vr::UI, meta.source_for_uid);
    put_seq1(*reg, 0x0064, 0x000F, identity_matrix_item());
    put_seq1(*reg, 0x0064, 0x0010, identity_matrix_item());
    put_seq1(*reg, 0x0064, 0x0005, std::move(grid));
    put_seq(*reg, 0x0070, 0x030D, {});  // Registration Type Code Sequence: required, may be empty

    std::string label = first_chars(sanitize_cs(meta.label), 16);
    if (label.empty()) label = "REGISTRATION";
    const DateTime now = today();

    auto ds = new_dataset();
    put_str(*ds, 0x0008, 0x0005, Vr::CS, "ISO_IR 100");
    put_str(*ds, 0x0008, 0x0016, Vr::UI, DEFORMABLE_REG_STORAGE);
    put_str(*ds, 0x0008, 0x0018, Vr::UI, new_uid());
    put_str(*ds, 0x0008, 0x0060, Vr::CS, "REG");
    put_str(*ds, 0x0010, 0x0010, Vr::PN, meta.patient_name);
    put_str(*ds, 0x0010, 0x0020, Vr::LO, meta.patient_id);
    put_str(*ds, 0x0020, 0x000D, Vr::UI, meta.study_uid);
    put_str(*ds, 0x0020, 0x000E, Vr::UI, new_uid());
    put_is(*ds, 0x0020, 0x0011, 1);
    put_is(*ds, 0x0020, 0x0013, 1);
    put_str(*ds, 0x0020, 0x0052, Vr::UI, meta.for_uid);
    put_str(*ds, 0x0070, 0x0080, Vr::CS, label);
    put_str(*ds, 0x0070, 0x0081, Vr::LO, meta.description);
    put_str(*ds, 0x0008, 0x103E, Vr::LO, meta.description);
    put_str(*ds, 0x0008, 0x0023, Vr::DA, now.date);
    put_str(*ds, 0x0008, 0x0033, Vr::TM, now.time);
    put_str(*ds, 0x0008, 0x0021, Vr::DA, now.date);
    put_str(*ds, 0x0008, 0x0031, Vr::TM, now.time);
    put_seq1(*ds, 0x0064, 0x0002, std::move(reg));

    // Required by the object's definition; the caller supplies no values for them.
    for (auto [g, e, vr] : {std::tuple{0x0010, 0x0030, Vr::DA}, {0x0010, 0x0040, Vr::CS}, {0x0008, 0x0020, Vr::DA},
                            {0x0008, 0x0030, Vr::TM}, {0x0008, 0x0090, Vr::PN}, {0x0020, 0x0010, Vr::SH},
                            {0x0008, 0x0050, Vr::SH}, {0x0020, 0x0060, Vr::CS}, {0x0020, 0x1040, Vr::LO}})
        put_str(*ds, static_cast<uint16_t>(g), static_cast<uint16_t>(e), vr, "");
    put_str(*ds, 0x0008, 0x0070, Vr::LO, "quorvia");
    put_str(*ds, 0x0008, 0x1090, Vr::LO, "quorvia");
    put_str(*ds, 0x0018, 0x1000, Vr::LO, "0");
    put_str(*ds, 0x0018, 0x1020, Vr::LO, "quorvia");
    return write_object(std::move(ds), DEFORMABLE_REG_STORAGE, path);
}

}  // namespace qrv::dicom_export
