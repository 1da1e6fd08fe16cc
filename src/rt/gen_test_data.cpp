#include "rt/gen_test_data.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <system_error>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <fmt/format.h>

#include "rt/rtstruct.hpp"
#include "base/text.hpp"

namespace qrv::gen_test_data {

namespace fs = std::filesystem;
using dicom_export::Item;
using dicom_export::ItemPtr;
using dicom_export::new_item;
using dicom_export::new_uid;
using dicom_export::put_ds;
using dicom_export::put_is;
using dicom_export::put_seq;
using dicom_export::put_seq1;
using dicom_export::put_str;
using dicom_export::put_strs;
using dicom_export::put_us;
using dicom_export::Vr;

namespace {

constexpr const char* CT_CLASS = "1.2.840.10008.5.1.4.1.1.2";
constexpr const char* RTSTRUCT_CLASS = "1.2.840.10008.5.1.4.1.1.481.3";
constexpr const char* ION_PLAN_CLASS = "1.2.840.10008.5.1.4.1.1.481.8";
constexpr const char* RTDOSE_CLASS = "1.2.840.10008.5.1.4.1.1.481.2";
constexpr const char* DX_CLASS = "1.2.840.10008.5.1.4.1.1.1.1";
constexpr const char* RTIMAGE_CLASS = "1.2.840.10008.5.1.4.1.1.481.1";
constexpr const char* REG_CLASS = "1.2.840.10008.5.1.4.1.1.66.1";
constexpr const char* ION_RECORD_CLASS = "1.2.840.10008.5.1.4.1.1.481.9";

struct BeamRow {
    int number;
    const char* name;
    double gantry;
    double meterset;
    double dose;
};
constexpr BeamRow BEAMS[] = {{1, "G000", 0.0, 120.5, 1.05}, {2, "G090", 90.0, 98.3, 0.95}};

struct RecordRow {
    int number;
    const char* name;
    double specified;
    double delivered;
};
constexpr RecordRow RECORD[] = {{1, "G000", 120.5, 120.3}, {2, "G090", 98.3, 98.3}};

double slice_z(int i) { return 2.0 * i - 39.0; }

// Halves away from zero, clamped into [0, hi]; NaN gives 0.
template <class T>
T round_clamp(double v, double hi) {
    const double r = std::round(v);
    if (!(r > 0.0)) return 0;
    return static_cast<T>(std::min(r, hi));
}

// A zero-length element: what the standard asks to be present but has no value here.
void put_empty(Item& ds, uint16_t group, uint16_t element, Vr vr) { put_str(ds, group, element, vr, ""); }

// Elements the objects' definitions require beyond the phantom's own values: a zero-length
// Study ID (the study has none) and, for series of the RT family, a zero-length Operators' Name.
void put_required_study(Item& ds) { put_empty(ds, 0x0020, 0x0010, Vr::SH); }

void put_floats(Item& ds, uint16_t group, uint16_t element, std::initializer_list<float> values) {
    ds.putAndInsertFloat32Array(DcmTag(group, element, EVR_FL), values.begin(),
                                static_cast<unsigned long>(values.size()), OFTrue);
}

// The image-pixel description of a monochrome image of one sample per pixel.
void put_pixel_format(Item& ds, uint16_t rows, uint16_t cols, uint16_t bits, uint16_t pixel_representation) {
    put_us(ds, 0x0028, 0x0010, rows);
    put_us(ds, 0x0028, 0x0011, cols);
    put_us(ds, 0x0028, 0x0100, bits);
    put_us(ds, 0x0028, 0x0101, bits);
    put_us(ds, 0x0028, 0x0102, static_cast<uint16_t>(bits - 1));
    put_us(ds, 0x0028, 0x0103, pixel_representation);
    put_us(ds, 0x0028, 0x0002, 1);
    put_str(ds, 0x0028, 0x0004, Vr::CS, "MONOCHROME2");
}

ItemPtr code_item(const char* value, const char* scheme, const char* meaning) {
    auto it = new_item();
    put_str(*it, 0x0008, 0x0100, Vr::SH, value);
    put_str(*it, 0x0008, 0x0102, Vr::SH, scheme);
    put_str(*it, 0x0008, 0x0104, Vr::LO, meaning);
    return it;
}

Status write(dicom_export::DataSetPtr ds, const char* sop_class, const fs::path& out, const char* name) {
    return dicom_export::write_object(std::move(ds), sop_class, out / name);
}

ItemPtr ref_item(const char* sop_class, std::string_view sop_instance) {
    auto it = new_item();
    put_str(*it, 0x0008, 0x1150, Vr::UI, sop_class);
    put_str(*it, 0x0008, 0x1155, Vr::UI, sop_instance);
    return it;
}

// The three ROIs as closed 64-point circles on the CT slices.
std::vector<rtstruct::Roi> phantom_rois(const GenParams& p) {
    const double a = p.target_shift_y, b = p.phantom_shift_x, c = p.phantom_shift_y;
    struct Def {
        int number;
        const char* name;
        const char* type;
        std::array<uint8_t, 3> color;
    };
    const Def defs[] = {{1, "BODY", "EXTERNAL", {0, 255, 0}},
                        {2, "TARGET", "PTV", {255, 0, 0}},
                        {3, "CORD", "ORGAN", {255, 255, 0}}};
    std::vector<rtstruct::Roi> rois;
    for (const auto& d : defs) {
        rtstruct::Roi roi;
        roi.number = d.number;
        roi.name = d.name;
        roi.interpreted_type = d.type;
        roi.color = d.color;
        const std::string_view name = d.name;
        for (int k = 0; k < CT_SLICES; ++k) {
            const double z = slice_z(k);
            double cx = b, cy = c, r = 70.0;
            if (name == "CORD") {
                cy = c + 60.0;
                r = 8.0;
            } else if (name != "BODY") {
                if (!(625.0 - z * z > 4.0)) continue;
                cy = c + a;
                r = std::sqrt(625.0 - z * z);
            }
            rtstruct::Contour contour;
            contour.geometric_type = "CLOSED_PLANAR";
            contour.points.reserve(64);
            for (int j = 0; j < 64; ++j) {
                const double theta = j * (2.0 * std::numbers::pi) * (1.0 / 64.0);
                contour.points.push_back({cx + r * std::cos(theta), cy + r * std::sin(theta), z});
            }
            roi.contours.push_back(std::move(contour));
        }
        rois.push_back(std::move(roi));
    }
    return rois;
}

}  // namespace

// ---- values -------------------------------------------------------------------------------

std::vector<uint16_t> ct_slice(const GenParams& p, int i) {
    const double a = p.target_shift_y, b = p.phantom_shift_x, c = p.phantom_shift_y;
    const double z = slice_z(i);
    std::vector<uint16_t> words(static_cast<std::size_t>(CT_SIZE) * CT_SIZE);
    for (int r = 0; r < CT_SIZE; ++r) {
        const double y = 2.0 * r - 95.0;
        for (int k = 0; k < CT_SIZE; ++k) {
            const double x = 2.0 * k - 95.0;
            const double dx = x - b;
            uint16_t v = (dx * dx + (y - c) * (y - c) > 4900.0) ? 24 : 1024;
            if (dx * dx + (y - (c + a)) * (y - (c + a)) + z * z <= 625.0) v = 1124;
            if (dx * dx + (y - (c + 60.0)) * (y - (c + 60.0)) <= 64.0) v = 1064;
            words[static_cast<std::size_t>(r) * CT_SIZE + k] = v;
        }
    }
    return words;
}

std::vector<uint32_t> dose_values(const GenParams& p) {
    const double a = p.target_shift_y, b = p.phantom_shift_x, c = p.phantom_shift_y, D = p.dose_peak;
    std::vector<uint32_t> out(static_cast<std::size_t>(DOSE_COLS) * DOSE_ROWS * DOSE_FRAMES);
    std::size_t n = 0;
    for (int f = 0; f < DOSE_FRAMES; ++f) {
        const double z = 2.0 * f - 40.0;
        for (int r = 0; r < DOSE_ROWS; ++r) {
            const double y = 4.0 * r - 92.0;
            for (int k = 0; k < DOSE_COLS; ++k) {
                const double x = 4.0 * k - 92.0;
                const double d2 = (x - b) * (x - b) + (y - (c + a)) * (y - (c + a)) + z * z;
                const double v = D * std::exp(-d2 / 800.0);
                out[n++] = round_clamp<uint32_t>(v / 0.001, 4294967295.0);
            }
        }
    }
    return out;
}

std::vector<uint16_t> projection(const GenParams& p) {
    const double b = p.phantom_shift_x;
    std::vector<double> mu(static_cast<std::size_t>(PROJ_ROWS) * PROJ_COLS);
    double m = 0.0;
    for (int r = 0; r < PROJ_ROWS; ++r) {
        const double z = r * 80.0 / 399.0 - 40.0;
        for (int k = 0; k < PROJ_COLS; ++k) {
            const double x = k * 190.0 / 511.0 - 95.0;
            const double dx = x - b;
            // Chord lengths along y through the body, the target and the cord, weighted per mm.
            const double v = 0.02 * 2.0 * std::sqrt(std::max(4900.0 - dx * dx, 0.0)) +
                             0.05 * 2.0 * std::sqrt(std::max(625.0 - dx * dx - z * z, 0.0)) +
                             0.08 * 2.0 * std::sqrt(std::max(64.0 - dx * dx, 0.0));
            mu[static_cast<std::size_t>(r) * PROJ_COLS + k] = v;
            m = std::max(m, v);
        }
    }
    const double scale = m > 0.0 ? 3000.0 / m : 0.0;
    std::vector<uint16_t> words(mu.size());
    for (std::size_t i = 0; i < mu.size(); ++i) words[i] = round_clamp<uint16_t>(mu[i] * scale, 65535.0);
    return words;
}

// ---- shared pieces --------------------------------------------------------------------------

dicom_export::DataSetPtr base_dataset(const Ids& ids, std::string_view sop_class, std::string_view sop_instance,
                                      std::string_view modality) {
    auto ds = dicom_export::new_dataset();
    put_str(*ds, 0x0008, 0x0005, Vr::CS, "ISO_IR 100");
    put_str(*ds, 0x0008, 0x0016, Vr::UI, sop_class);
    put_str(*ds, 0x0008, 0x0018, Vr::UI, sop_instance);
    put_str(*ds, 0x0010, 0x0010, Vr::PN, "PHANTOM^RT");
    put_str(*ds, 0x0010, 0x0020, Vr::LO, "RTTEST001");
    put_str(*ds, 0x0010, 0x0030, Vr::DA, "19700101");
    put_str(*ds, 0x0010, 0x0040, Vr::CS, "O");
    put_str(*ds, 0x0020, 0x000D, Vr::UI, ids.study_uid);
    put_str(*ds, 0x0008, 0x0020, Vr::DA, ids.date);
    put_str(*ds, 0x0008, 0x0030, Vr::TM, ids.time);
    put_str(*ds, 0x0008, 0x1030, Vr::LO, "Synthetic RT study");
    put_str(*ds, 0x0008, 0x0050, Vr::SH, "1");
    put_str(*ds, 0x0008, 0x0090, Vr::PN, "");
    put_str(*ds, 0x0008, 0x0060, Vr::CS, modality);
    put_str(*ds, 0x0008, 0x0070, Vr::LO, "quorvia synthetic");
    return ds;
}

void put_pixels_u16(Item& ds, std::span<const uint16_t> words) {
    ds.putAndInsertUint16Array(DcmTag(DCM_PixelData, EVR_OW), words.data(), static_cast<unsigned long>(words.size()),
                               OFTrue);
}

void planar_common(Item& ds, std::span<const uint16_t> words) {
    put_pixel_format(ds, PROJ_ROWS, PROJ_COLS, 16, 0);
    put_ds(ds, 0x0028, 0x1050, {1500.0});
    put_ds(ds, 0x0028, 0x1051, {3000.0});
    put_pixels_u16(ds, words);
}

ItemPtr registration_item(std::string_view frame_uid, const std::array<double, 16>& matrix) {
    auto it = new_item();
    put_str(*it, 0x0020, 0x0052, Vr::UI, frame_uid);
    auto mr = dicom_export::matrix_registration_item(matrix);
    put_seq(*mr, 0x0070, 0x030D, {});  // Registration Type Code Sequence: required, may be empty
    put_seq1(*it, 0x0070, 0x0309, std::move(mr));
    return it;
}

// ---- CT -------------------------------------------------------------------------------------

Status write_ct(const fs::path& out, const GenParams& params, Ids& ids, const MessageFn& say) {
    for (int i = 0; i < CT_SLICES; ++i) {
        if (i % 8 == 0) say(fmt::format("Writing CT slice {}/{}", i + 1, CT_SLICES));
        const double z = slice_z(i);
        const auto words = ct_slice(params, i);
        ids.ct_uids.push_back(new_uid());
        auto ds = base_dataset(ids, CT_CLASS, ids.ct_uids.back(), "CT");
        put_str(*ds, 0x0020, 0x000E, Vr::UI, ids.ct_series_uid);
        put_is(*ds, 0x0020, 0x0011, 1);
        put_str(*ds, 0x0008, 0x103E, Vr::LO, "Synthetic CT");
        put_is(*ds, 0x0020, 0x0013, i + 1);
        put_str(*ds, 0x0020, 0x0052, Vr::UI, ids.frame_uid);
        put_str(*ds, 0x0020, 0x1040, Vr::LO, "");
        put_ds(*ds, 0x0020, 0x0032, {-95.0, -95.0, z});
        put_ds(*ds, 0x0020, 0x0037, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0});
        put_ds(*ds, 0x0028, 0x0030, {2.0, 2.0});
        put_ds(*ds, 0x0018, 0x0050, {2.0});
        put_str(*ds, 0x0018, 0x0060, Vr::DS, "120");
        put_pixel_format(*ds, CT_SIZE, CT_SIZE, 16, 1);  // signed; every stored value is below 32768
        put_ds(*ds, 0x0028, 0x1052, {-1024.0});
        put_ds(*ds, 0x0028, 0x1053, {1.0});
        put_str(*ds, 0x0028, 0x1054, Vr::LO, "HU");
        put_ds(*ds, 0x0028, 0x1050, {40.0});
        put_ds(*ds, 0x0028, 0x1051, {400.0});
        // Required by the CT image definition; no phantom value depends on them.
        put_required_study(*ds);
        put_strs(*ds, 0x0008, 0x0008, Vr::CS, {"ORIGINAL", "PRIMARY", "AXIAL"});
        put_empty(*ds, 0x0020, 0x0012, Vr::IS);
        put_empty(*ds, 0x0020, 0x0060, Vr::CS);
        put_empty(*ds, 0x0018, 0x5100, Vr::CS);
        put_pixels_u16(*ds, words);
        QRV_CHECK(write(std::move(ds), CT_CLASS, out, fmt::format("CT_{:03}.dcm", i).c_str()));
    }
    return {};
}

// ---- RT objects -------------------------------------------------------------------------------

Status write_rtstruct(const fs::path& out, const GenParams& params, const Ids& ids) {
    auto ds = base_dataset(ids, RTSTRUCT_CLASS, ids.rtstruct_uid, "RTSTRUCT");
    put_str(*ds, 0x0020, 0x000E, Vr::UI, new_uid());
    put_is(*ds, 0x0020, 0x0011, 2);
    put_str(*ds, 0x3006, 0x0002, Vr::SH, "SynthStructs");
    put_str(*ds, 0x3006, 0x0008, Vr::DA, ids.date);
    put_str(*ds, 0x3006, 0x0009, Vr::TM, ids.time);

    // Every contour lies exactly on its slice, so matching by position links contour k to slice k.
    dicom_export::ImageRef ref;
    ref.series_uid = ids.ct_series_uid;
    ref.study_uid = ids.study_uid;
    ref.sop_class_uid = CT_CLASS;
    ref.normal = {0.0, 0.0, 1.0};
    ref.spacing = 2.0;
    for (std::size_t k = 0; k < ids.ct_uids.size(); ++k) ref.images.emplace_back(ids.ct_uids[k], slice_z(static_cast<int>(k)));

    auto frame = new_item();
    put_str(*frame, 0x0020, 0x0052, Vr::UI, ids.frame_uid);
    put_seq1(*frame, 0x3006, 0x0012, ref.rt_referenced_study(ids.study_uid));
    put_seq1(*ds, 0x3006, 0x0010, std::move(frame));
    const auto rois = phantom_rois(params);
    dicom_export::put_roi_sequences(*ds, rois, ids.frame_uid, ref);
    put_required_study(*ds);
    put_empty(*ds, 0x0008, 0x1070, Vr::PN);
    put_str(*ds, 0x0020, 0x0052, Vr::UI, ids.frame_uid);
    put_empty(*ds, 0x0020, 0x1040, Vr::LO);
    return write(std::move(ds), RTSTRUCT_CLASS, out, "RS_synth.dcm");
}

Status write_rtplan(const fs::path& out, const GenParams& params, const Ids& ids) {
    const double a = params.target_shift_y, b = params.phantom_shift_x, c = params.phantom_shift_y;
    auto ds = base_dataset(ids, ION_PLAN_CLASS, ids.plan_uid, "RTPLAN");
    put_str(*ds, 0x0020, 0x000E, Vr::UI, new_uid());
    put_is(*ds, 0x0020, 0x0011, 3);
    put_str(*ds, 0x0020, 0x0052, Vr::UI, ids.frame_uid);
    put_str(*ds, 0x300A, 0x0002, Vr::SH, dicom_export::first_chars(params.plan_label, 16));
    put_str(*ds, 0x300A, 0x0003, Vr::LO, "Synthetic proton plan");
    put_str(*ds, 0x300A, 0x0006, Vr::DA, ids.date);
    put_str(*ds, 0x300A, 0x0007, Vr::TM, ids.time);
    put_str(*ds, 0x300A, 0x000C, Vr::CS, "PATIENT");
    put_seq1(*ds, 0x300C, 0x0060, ref_item(RTSTRUCT_CLASS, ids.rtstruct_uid));

    auto dose_ref = new_item();
    put_is(*dose_ref, 0x300A, 0x0012, 1);
    put_str(*dose_ref, 0x300A, 0x0014, Vr::CS, "SITE");
    put_str(*dose_ref, 0x300A, 0x0016, Vr::LO, "TARGET");
    put_str(*dose_ref, 0x300A, 0x0020, Vr::CS, "TARGET");
    put_ds(*dose_ref, 0x300A, 0x0026, {params.dose_peak});
    put_seq1(*ds, 0x300A, 0x0010, std::move(dose_ref));

    auto fraction = new_item();
    put_is(*fraction, 0x300A, 0x0071, 1);
    put_is(*fraction, 0x300A, 0x0078, 30);
    put_is(*fraction, 0x300A, 0x0080, 2);
    put_is(*fraction, 0x300A, 0x00A0, 0);
    std::vector<ItemPtr> beam_refs;
    for (const auto& beam : BEAMS) {
        auto r = new_item();
        put_is(*r, 0x300C, 0x0006, beam.number);
        put_ds(*r, 0x300A, 0x0086, {beam.meterset});
        put_ds(*r, 0x300A, 0x0084, {beam.dose});
        beam_refs.push_back(std::move(r));
    }
    put_seq(*fraction, 0x300C, 0x0004, std::move(beam_refs));
    put_seq1(*ds, 0x300A, 0x0070, std::move(fraction));

    std::vector<ItemPtr> beams;
    for (const auto& beam : BEAMS) {
        auto it = new_item();
        put_is(*it, 0x300A, 0x00C0, beam.number);
        put_str(*it, 0x300A, 0x00C2, Vr::LO, beam.name);
        put_str(*it, 0x300A, 0x00C4, Vr::CS, "STATIC");
        put_str(*it, 0x300A, 0x00C6, Vr::CS, "PROTON");
        put_str(*it, 0x300A, 0x0308, Vr::CS, "MODULATED");
        put_str(*it, 0x300A, 0x00B2, Vr::SH, "SYNTH-PBS");
        put_str(*it, 0x300A, 0x00CE, Vr::CS, "TREATMENT");
        put_is(*it, 0x300A, 0x00D0, 0);
        put_is(*it, 0x300A, 0x00E0, 0);
        put_is(*it, 0x300A, 0x00ED, 0);
        put_is(*it, 0x300A, 0x00F0, 0);
        put_ds(*it, 0x300A, 0x010E, {1.0});
        put_is(*it, 0x300A, 0x0110, 4);
        put_is(*it, 0x300A, 0x0312, 0);
        put_is(*it, 0x300A, 0x0330, 0);
        put_is(*it, 0x300A, 0x0340, 0);
        put_str(*it, 0x300A, 0x0350, Vr::CS, "TABLE");
        put_str(*it, 0x300A, 0x0309, Vr::CS, "STATIONARY");
        put_floats(*it, 0x300A, 0x030A, {2000.0f, 2000.0f});
        std::vector<ItemPtr> points;
        const double energies[4] = {180.0, 160.0, 140.0, 120.0};
        for (int i = 0; i < 4; ++i) {
            auto cp = new_item();
            put_is(*cp, 0x300A, 0x0112, i);
            put_ds(*cp, 0x300A, 0x0114, {energies[i]});
            put_ds(*cp, 0x300A, 0x0134, {i / 3.0});
            // A modulated beam needs a spot map on every control point: one spot at the
            // isocentre, carrying the meterset weight up to the next control point.
            put_str(*cp, 0x300A, 0x0390, Vr::SH, "1");
            put_is(*cp, 0x300A, 0x0392, 1);
            put_floats(*cp, 0x300A, 0x0394, {0.0f, 0.0f});
            put_floats(*cp, 0x300A, 0x0396, {i < 3 ? static_cast<float>(1.0 / 3.0) : 0.0f});
            put_is(*cp, 0x300A, 0x039A, 1);
            if (i == 0) {
                put_ds(*cp, 0x300A, 0x011E, {beam.gantry});
                put_str(*cp, 0x300A, 0x011F, Vr::CS, "NONE");
                put_ds(*cp, 0x300A, 0x0122, {0.0});
                put_str(*cp, 0x300A, 0x0123, Vr::CS, "NONE");
                put_ds(*cp, 0x300A, 0x012C, {b, c + a, 0.0});
            }
            points.push_back(std::move(cp));
        }
        put_seq(*it, 0x300A, 0x03A8, std::move(points));
        beams.push_back(std::move(it));
    }
    put_seq(*ds, 0x300A, 0x03A2, std::move(beams));
    put_required_study(*ds);
    put_empty(*ds, 0x0008, 0x1070, Vr::PN);
    put_empty(*ds, 0x0020, 0x1040, Vr::LO);
    return write(std::move(ds), ION_PLAN_CLASS, out, "RP_synth.dcm");
}

Status write_rtdose(const fs::path& out, const GenParams& params, const Ids& ids) {
    const auto values = dose_values(params);
    std::vector<uint16_t> words;
    words.reserve(values.size() * 2);
    for (uint32_t v : values) {
        words.push_back(static_cast<uint16_t>(v & 0xFFFFu));  // low word first
        words.push_back(static_cast<uint16_t>(v >> 16));
    }
    auto ds = base_dataset(ids, RTDOSE_CLASS, new_uid(), "RTDOSE");
    put_str(*ds, 0x0020, 0x000E, Vr::UI, new_uid());
    put_is(*ds, 0x0020, 0x0011, 4);
    put_str(*ds, 0x0020, 0x0052, Vr::UI, ids.frame_uid);
    put_ds(*ds, 0x0020, 0x0032, {-92.0, -92.0, -40.0});
    put_ds(*ds, 0x0020, 0x0037, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0});
    put_ds(*ds, 0x0028, 0x0030, {4.0, 4.0});
    put_str(*ds, 0x0018, 0x0050, Vr::DS, "");
    put_is(*ds, 0x0028, 0x0008, DOSE_FRAMES);
    ds->putAndInsertTagKey(DcmTag(0x0028, 0x0009, EVR_AT), DcmTagKey(0x3004, 0x000C), 0, OFTrue);
    std::vector<double> offsets;
    for (int f = 0; f < DOSE_FRAMES; ++f) offsets.push_back(2.0 * f);
    put_ds(*ds, 0x3004, 0x000C, offsets);
    put_pixel_format(*ds, DOSE_ROWS, DOSE_COLS, 32, 0);
    put_str(*ds, 0x3004, 0x0002, Vr::CS, "GY");
    put_str(*ds, 0x3004, 0x0004, Vr::CS, "PHYSICAL");
    put_str(*ds, 0x3004, 0x000A, Vr::CS, "PLAN");
    put_ds(*ds, 0x3004, 0x000E, {0.001});
    put_seq1(*ds, 0x300C, 0x0002, ref_item(ION_PLAN_CLASS, ids.plan_uid));
    put_pixels_u16(*ds, words);
    return write(std::move(ds), RTDOSE_CLASS, out, "RD_synth.dcm");
}

// ---- planar, registration and record objects ----------------------------------------------------

Result<std::size_t> write_extras(const fs::path& out, const GenParams& params, const Ids& ids, const MessageFn& say) {
    say("Writing DX / RTIMAGE");
    const auto words = projection(params);

    auto dx = base_dataset(ids, DX_CLASS, new_uid(), "DX");
    put_str(*dx, 0x0020, 0x000E, Vr::UI, new_uid());
    put_is(*dx, 0x0020, 0x0011, 20);
    put_str(*dx, 0x0008, 0x103E, Vr::LO, "Synthetic DX AP");
    put_ds(*dx, 0x0018, 0x1164, {80.0 / 400.0, 190.0 / 512.0});
    put_str(*dx, 0x0018, 0x0015, Vr::CS, "ABDOMEN");
    put_str(*dx, 0x0018, 0x5101, Vr::CS, "AP");
    put_str(*dx, 0x0018, 0x0060, Vr::DS, "120");
    // Required by the DX image definition; the rescale is the identity, so the pixel values
    // read back unchanged.
    put_required_study(*dx);
    put_strs(*dx, 0x0008, 0x0008, Vr::CS, {"DERIVED", "PRIMARY"});
    put_str(*dx, 0x0008, 0x0068, Vr::CS, "FOR PRESENTATION");
    put_is(*dx, 0x0020, 0x0013, 1);
    put_strs(*dx, 0x0020, 0x0020, Vr::CS, {"L", "H"});
    put_str(*dx, 0x0020, 0x0062, Vr::CS, "U");
    put_str(*dx, 0x0028, 0x0301, Vr::CS, "NO");
    put_str(*dx, 0x0028, 0x2110, Vr::CS, "00");
    put_str(*dx, 0x0028, 0x1040, Vr::CS, "LIN");
    dx->putAndInsertSint16(DcmTag(0x0028, 0x1041, EVR_SS), -1, 0, OFTrue);
    put_str(*dx, 0x2050, 0x0020, Vr::CS, "IDENTITY");
    put_ds(*dx, 0x0028, 0x1052, {0.0});
    put_ds(*dx, 0x0028, 0x1053, {1.0});
    put_str(*dx, 0x0028, 0x1054, Vr::LO, "US");
    put_seq(*dx, 0x0040, 0x0555, {});
    put_seq1(*dx, 0x0008, 0x2218, code_item("818981001", "SCT", "Abdomen"));
    put_seq1(*dx, 0x0054, 0x0220, code_item("399348003", "SCT", "antero-posterior"));
    put_empty(*dx, 0x0018, 0x7004, Vr::CS);
    put_empty(*dx, 0x0018, 0x1508, Vr::CS);
    planar_common(*dx, words);
    QRV_CHECK(write(std::move(dx), DX_CLASS, out, "DX_synth.dcm"));

    auto ri = base_dataset(ids, RTIMAGE_CLASS, new_uid(), "RTIMAGE");
    put_str(*ri, 0x0020, 0x000E, Vr::UI, new_uid());
    put_is(*ri, 0x0020, 0x0011, 21);
    put_str(*ri, 0x3002, 0x0002, Vr::SH, "DRR_G000");
    put_str(*ri, 0x3002, 0x0004, Vr::ST, "Synthetic DRR, gantry 0");
    put_str(*ri, 0x3002, 0x0020, Vr::SH, "SYNTH-PBS");
    put_ds(*ri, 0x3002, 0x0022, {2000.0});
    put_ds(*ri, 0x3002, 0x0026, {1500.0});
    put_ds(*ri, 0x300A, 0x011E, {0.0});
    put_ds(*ri, 0x3002, 0x0011, {80.0 / 400.0, 190.0 / 512.0});
    put_str(*ri, 0x3002, 0x000C, Vr::CS, "NORMAL");
    // Required by the RT Image definition.
    put_required_study(*ri);
    put_strs(*ri, 0x0008, 0x0008, Vr::CS, {"DERIVED", "SECONDARY", "DRR"});
    put_str(*ri, 0x0008, 0x0064, Vr::CS, "WSD");
    put_is(*ri, 0x0020, 0x0013, 1);
    put_empty(*ri, 0x0020, 0x0020, Vr::CS);
    put_empty(*ri, 0x0008, 0x1070, Vr::PN);
    put_empty(*ri, 0x300A, 0x00B3, Vr::CS);
    put_empty(*ri, 0x3002, 0x0012, Vr::DS);
    put_empty(*ri, 0x3002, 0x000E, Vr::DS);
    planar_common(*ri, words);
    QRV_CHECK(write(std::move(ri), RTIMAGE_CLASS, out, "RI_synth.dcm"));

    say("Writing REG / RTRECORD");
    const auto& t = params.reg_translation;
    auto reg = base_dataset(ids, REG_CLASS, new_uid(), "REG");
    put_str(*reg, 0x0020, 0x000E, Vr::UI, new_uid());
    put_is(*reg, 0x0020, 0x0011, 22);
    put_str(*reg, 0x0070, 0x0081, Vr::LO, "Synthetic spatial registration");
    put_str(*reg, 0x0020, 0x0052, Vr::UI, ids.frame_uid);
    put_str(*reg, 0x0008, 0x0023, Vr::DA, ids.date);
    put_str(*reg, 0x0008, 0x0033, Vr::TM, ids.time);
    std::vector<ItemPtr> regs;
    regs.push_back(registration_item(ids.frame_uid, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    regs.push_back(registration_item(new_uid(), {1, 0, 0, t[0], 0, 1, 0, t[1], 0, 0, 1, t[2], 0, 0, 0, 1}));
    put_seq(*reg, 0x0070, 0x0308, std::move(regs));
    // Required by the Spatial Registration definition.
    put_required_study(*reg);
    put_str(*reg, 0x0070, 0x0080, Vr::CS, "SYNTHETIC_REG");
    put_is(*reg, 0x0020, 0x0013, 1);
    put_empty(*reg, 0x0020, 0x1040, Vr::LO);
    put_empty(*reg, 0x0020, 0x0060, Vr::CS);
    QRV_CHECK(write(std::move(reg), REG_CLASS, out, "REG_synth.dcm"));

    auto rec = base_dataset(ids, ION_RECORD_CLASS, new_uid(), "RTRECORD");
    put_str(*rec, 0x0020, 0x000E, Vr::UI, new_uid());
    put_is(*rec, 0x0020, 0x0011, 23);
    put_str(*rec, 0x3008, 0x0250, Vr::DA, ids.date);
    put_str(*rec, 0x3008, 0x0251, Vr::TM, ids.time);
    put_str(*rec, 0x300A, 0x00B2, Vr::SH, "SYNTH-PBS");
    std::vector<ItemPtr> beams;
    for (const auto& row : RECORD) {
        auto it = new_item();
        put_is(*it, 0x300C, 0x0006, row.number);
        put_str(*it, 0x300A, 0x00C2, Vr::LO, row.name);
        put_is(*it, 0x3008, 0x0022, 5);
        put_str(*it, 0x3008, 0x002A, Vr::CS, "NORMAL");
        put_str(*it, 0x3008, 0x002C, Vr::CS, "VERIFIED");
        put_ds(*it, 0x3008, 0x0032, {row.specified});
        put_ds(*it, 0x3008, 0x0036, {row.delivered});
        put_str(*it, 0x300A, 0x00CE, Vr::CS, "TREATMENT");
        // Required by the ion session record definition: the delivered beam's make-up and the
        // delivery of its control points, which follow the plan's beam of the same number.
        put_str(*it, 0x300A, 0x00C4, Vr::CS, "STATIC");
        put_str(*it, 0x300A, 0x00C6, Vr::CS, "PROTON");
        put_str(*it, 0x300A, 0x0308, Vr::CS, "MODULATED");
        put_str(*it, 0x300A, 0x0350, Vr::CS, "TABLE");
        put_str(*it, 0x300A, 0x0309, Vr::CS, "STATIONARY");
        for (uint16_t e : {0x00D0, 0x00E0, 0x00ED, 0x00F0, 0x0312, 0x0330, 0x0340}) put_is(*it, 0x300A, e, 0);
        put_is(*it, 0x300A, 0x0110, 2);
        std::vector<ItemPtr> delivered;
        for (int i = 0; i < 2; ++i) {
            auto cp = new_item();
            put_is(*cp, 0x300C, 0x00F0, i == 0 ? 0 : 3);
            put_str(*cp, 0x3008, 0x0024, Vr::DA, ids.date);
            put_str(*cp, 0x3008, 0x0025, Vr::TM, ids.time);
            put_ds(*cp, 0x3008, 0x0042, {i == 0 ? 0.0 : row.specified});
            put_ds(*cp, 0x3008, 0x0044, {i == 0 ? 0.0 : row.delivered});
            put_str(*cp, 0x300A, 0x0390, Vr::SH, "1");
            put_is(*cp, 0x300A, 0x0392, 1);
            put_floats(*cp, 0x300A, 0x0394, {0.0f, 0.0f});
            put_floats(*cp, 0x3008, 0x0047, {i == 0 ? static_cast<float>(row.delivered) : 0.0f});
            put_is(*cp, 0x300A, 0x039A, 1);
            delivered.push_back(std::move(cp));
        }
        put_seq(*it, 0x3008, 0x0041, std::move(delivered));
        beams.push_back(std::move(it));
    }
    put_seq(*rec, 0x3008, 0x0021, std::move(beams));
    put_required_study(*rec);
    put_is(*rec, 0x0020, 0x0013, 1);
    put_empty(*rec, 0x0008, 0x1070, Vr::PN);
    put_seq(*rec, 0x300C, 0x0002, {});  // required, and empty: the record names no plan
    put_str(*rec, 0x300A, 0x00B3, Vr::CS, "MU");
    put_empty(*rec, 0x300A, 0x0078, Vr::IS);
    auto machine = new_item();
    put_str(*machine, 0x300A, 0x00B2, Vr::SH, "SYNTH-PBS");
    put_str(*machine, 0x0008, 0x0070, Vr::LO, "quorvia synthetic");
    put_empty(*machine, 0x0008, 0x0080, Vr::LO);
    put_empty(*machine, 0x0008, 0x1090, Vr::LO);
    put_empty(*machine, 0x0018, 0x1000, Vr::LO);
    put_seq1(*rec, 0x300A, 0x0206, std::move(machine));
    QRV_CHECK(write(std::move(rec), ION_RECORD_CLASS, out, "RT_record_synth.dcm"));
    return 4;
}

// ---- the run ------------------------------------------------------------------------------------

Result<std::size_t> generate(const fs::path& out, const GenParams& params, const MessageFn& say) {
    std::error_code ec;
    fs::create_directories(out, ec);
    if (!ec && !fs::is_directory(out, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return fail(Error(ec.message()).context("create directory {}", text::lossy_utf8(out)));

    Ids ids;
    const auto now = dicom_export::today();
    ids.date = now.date;
    ids.time = now.time;
    ids.study_uid = new_uid();
    ids.frame_uid = new_uid();
    ids.ct_series_uid = new_uid();
    ids.rtstruct_uid = new_uid();
    ids.plan_uid = new_uid();
    ids.ct_uids.reserve(CT_SLICES);

    QRV_CHECK(write_ct(out, params, ids, say));
    std::size_t count = CT_SLICES;
    say("Writing RTSTRUCT");
    QRV_CHECK(write_rtstruct(out, params, ids));
    say("Writing RTPLAN");
    QRV_CHECK(write_rtplan(out, params, ids));
    say("Writing RTDOSE");
    QRV_CHECK(write_rtdose(out, params, ids));
    count += 3;
    if (params.extras) count += QRV_TRY(write_extras(out, params, ids, say));
    say("done");
    return count;
}

Result<std::size_t> generate(const fs::path& out, const GenParams& params, progress::Progress& progress) {
    return generate(out, params, [&](std::string_view m) { progress.set(m); });
}

}  // namespace qrv::gen_test_data
