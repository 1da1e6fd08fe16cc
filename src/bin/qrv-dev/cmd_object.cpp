// `qrv-dev object KIND FILE`: one RT object read by its reader, as JSON. Numbers are plain text
// so the output compares exactly; long value lists are summarised by their count and range.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "rt/extras.hpp"
#include "rt/rtdose.hpp"
#include "rt/rtplan.hpp"
#include "rt/rtstruct.hpp"

namespace qrv::dev {
namespace {

using Json = nlohmann::ordered_json;

// Turns a measured value into plain text before it enters the JSON, which keeps the JSON library's
// own float formatting out of the output. Counts and indices bypass it and stay JSON integers.
Json num(double v) { return text::plain(v); }
Json vec(const geometry::Vec3& v) { return Json::array({num(v.x), num(v.y), num(v.z)}); }
// Prints an absent value as null, so that it cannot be mistaken for a stored 0. For a present
// value the type picks the form at compile time: a Vec3 becomes an array of three texts, a
// floating-point number a plain text, and other types go in as they are.
template <class T>
Json opt(const std::optional<T>& v) {
    if (!v) return nullptr;
    // The choice must be `if constexpr`: the branches not taken are discarded for the given T,
    // whereas a plain `if` would have to compile vec(*v) for an integer as well.
    if constexpr (std::is_same_v<T, geometry::Vec3>)
        return vec(*v);
    else if constexpr (std::is_floating_point_v<T>)
        return num(*v);
    else
        return *v;
}
// Two lower-case hex digits per channel, padded with a zero: {255, 128, 5} gives "#ff8005".
// Without the padding the last channel would shrink to one digit.
Json colour(const std::array<uint8_t, 3>& c) { return fmt::format("#{:02x}{:02x}{:02x}", c[0], c[1], c[2]); }

// Count, smallest, largest and sum of a list of values (NaN skipped in the range).
template <class T>
Json summary(const std::vector<T>& v) {
    // The range starts inverted, at plus and minus infinity, so the first number replaces both
    // ends. For {2, NaN, 5} the result is count 4 - 1 = 3, min 2, max 5 and sum 7.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo, sum = 0.0;
    for (T x : v) {
        // A NaN is left out of the sum as well, since a single one would turn the whole sum into
        // NaN. It still counts in "count", which is the length of the list. The cast lets the same
        // test serve integer element types.
        if (std::isnan(static_cast<double>(x))) continue;
        lo = std::min(lo, static_cast<double>(x));
        hi = std::max(hi, static_cast<double>(x));
        sum += static_cast<double>(x);
    }
    Json j;
    j["count"] = v.size();
    // An empty list has no range, so null is printed in place of the starting infinities; its sum
    // is 0.
    j["min"] = v.empty() ? Json(nullptr) : num(lo);
    j["max"] = v.empty() ? Json(nullptr) : num(hi);
    j["sum"] = num(sum);
    return j;
}

// Lists the ROIs with sizes in place of coordinates: the points of a ROI are added up over its
// contours, and the contours are added up over the ROIs. Two ROIs with 3 and 4 contours give a
// top-level "contours" of 7.
Json rtstruct_json(const rtstruct::StructureSet& s) {
    Json j;
    j["label"] = s.label;
    j["frame_of_reference_uid"] = s.frame_of_reference_uid;
    j["sop_instance_uid"] = s.sop_instance_uid;
    j["referenced_series_uid"] = s.referenced_series_uid;
    j["file_name"] = s.file_name;
    j["approved"] = s.approved;
    std::size_t contours = 0;
    Json rois = Json::array();
    for (const auto& r : s.rois) {
        // Declared inside the loop so that the point count restarts for each ROI, while `contours`
        // outside it keeps growing.
        std::size_t points = 0;
        for (const auto& c : r.contours) points += c.points.size();
        contours += r.contours.size();
        rois.push_back({{"number", r.number},
                        {"name", r.name},
                        {"type", r.interpreted_type},
                        {"color", colour(r.color)},
                        {"contours", r.contours.size()},
                        {"points", points}});
    }
    j["contours"] = contours;
    j["rois"] = rois;
    return j;
}

// Prints the grid's geometry in full and its voxels as a summary.
Json rtdose_json(const rtdose::DoseGrid& g) {
    Json j;
    j["label"] = g.label;
    j["units"] = g.units;
    j["summation_type"] = g.summation_type;
    j["dose_type"] = g.dose_type;
    j["referenced_plan_uid"] = g.referenced_plan_uid;
    // The order is columns, rows, frames. A braced list of plain numbers becomes a JSON array; the
    // library builds an object when all elements are pairs that start with a string.
    j["dims"] = {g.cols, g.rows, g.frames};
    j["spacing"] = {num(g.spacing[0]), num(g.spacing[1])};
    j["origin"] = vec(g.origin);
    j["row_dir"] = vec(g.row_dir);
    j["col_dir"] = vec(g.col_dir);
    j["normal"] = vec(g.normal);
    Json offsets = Json::array();
    // The offsets are written out one by one, not summarised, so uneven frame spacing stays
    // visible in the output.
    for (double o : g.frame_offsets) offsets.push_back(num(o));
    j["frame_offsets"] = offsets;
    j["max_dose"] = text::plain(g.max_dose);
    j["display_max"] = text::plain(g.display_max);
    j["saturated_voxels"] = g.saturated_voxels;
    j["isolated_voxels"] = g.isolated_voxels;
    j["warnings"] = g.warnings;
    // Computed here from the voxel list, independently of the max_dose field the reader filled in
    // above.
    j["dose"] = summary(g.dose);
    return j;
}

// Values a plan may lack go through opt and print as null. The energy is a pair of minimum and
// maximum in which either end can be null on its own.
Json rtplan_json(const rtplan::PlanInfo& p) {
    Json j;
    j["label"] = p.label;
    j["name"] = p.name;
    j["date"] = p.date;
    j["kind"] = p.kind;
    j["referenced_structure_set_uid"] = p.referenced_structure_set_uid;
    j["prescription_dose"] = opt(p.prescription_dose);
    j["fractions"] = opt(p.fractions);
    Json beams = Json::array();
    for (const auto& b : p.beams)
        beams.push_back({{"number", b.number},
                         {"name", b.name},
                         {"radiation_type", b.radiation_type},
                         {"delivery_type", b.delivery_type},
                         {"scan_mode", b.scan_mode},
                         {"control_points", b.control_points},
                         {"gantry_angle", opt(b.gantry_angle)},
                         {"couch_angle", opt(b.couch_angle)},
                         {"isocenter", opt(b.isocenter)},
                         {"energy", {opt(b.energy_min), opt(b.energy_max)}},
                         {"meterset", opt(b.meterset)},
                         {"beam_dose", opt(b.beam_dose)}});
    j["beams"] = beams;
    return j;
}

// Handles both kinds of registration: the matrices are listed whether or not there is a
// deformation grid, and "deformation" is an object or null.
Json reg_json(const extras::SpatialReg& r) {
    Json j;
    j["label"] = r.label;
    j["frame_of_reference_uid"] = r.frame_of_reference_uid;
    j["deformable"] = r.deformable;
    Json ms = Json::array();
    for (const auto& m : r.matrices) {
        Json values = Json::array();
        // The matrix is written as one flat list in its stored order, with no nesting by row.
        for (double v : m.matrix) values.push_back(num(v));
        ms.push_back({{"frame_of_reference_uid", m.frame_of_reference_uid},
                      {"matrix_type", m.matrix_type},
                      {"identity", m.identity},
                      {"matrix", values}});
    }
    j["matrices"] = ms;
    // The grid is described by its lattice and its largest displacement length; of the
    // displacements themselves just the number of nodes is printed. The source frame of reference
    // comes from the registration `r`, not from the field `f`.
    if (r.deformation) {
        const auto& f = *r.deformation;
        j["deformation"] = {{"source_frame_of_reference_uid", r.source_frame_of_reference_uid},
                            {"dims", f.dims},
                            {"spacing", {num(f.spacing[0]), num(f.spacing[1]), num(f.spacing[2])}},
                            {"origin", vec(f.origin)},
                            {"axes", {vec(f.axes[0]), vec(f.axes[1]), vec(f.axes[2])}},
                            {"max_length", num(f.max_length)},
                            {"nodes", f.displacements.size()}};
    } else {
        j["deformation"] = nullptr;
    }
    return j;
}

// Pairs are positional: "window" is centre then width, "range" is minimum then maximum. The range
// comes from the reader's fields, while the "pixels" summary is worked out from the pixel list.
Json planar_json(const extras::PlanarImage& p) {
    Json j;
    j["label"] = p.label;
    j["modality"] = p.modality;
    j["dims"] = {p.cols, p.rows};
    j["spacing"] = {num(p.spacing[0]), num(p.spacing[1])};
    j["window"] = {text::plain(p.window_center), text::plain(p.window_width)};
    j["range"] = {text::plain(p.min_value), text::plain(p.max_value)};
    j["pixels"] = summary(p.pixels);
    Json details = Json::array();
    // `details` is already an array, so the pair goes in as a two-element array [k, v]. That keeps
    // the order and lets a key occur more than once, which an object would not.
    for (const auto& [k, v] : p.details) details.push_back({k, v});
    j["details"] = details;
    return j;
}

// The specified and the delivered meterset stand side by side for each beam; either is null when
// the record lacks it.
Json record_json(const extras::TreatRecord& r) {
    Json j;
    j["label"] = r.label;
    j["date"] = r.date;
    j["machine"] = r.machine;
    j["fraction"] = opt(r.fraction);
    j["ion"] = r.ion;
    Json beams = Json::array();
    for (const auto& b : r.beams)
        beams.push_back({{"number", b.number},
                         {"name", b.name},
                         {"specified_meterset", opt(b.specified_meterset)},
                         {"delivered_meterset", opt(b.delivered_meterset)},
                         {"termination_status", b.termination_status},
                         {"verification_status", b.verification_status}});
    j["beams"] = beams;
    return j;
}

// The shared ending of the kinds: a failed read goes to fail_with and `to_json` is not called; a
// good one is printed and gives exit code 0. The loader's temporary result lives until the calling
// expression ends, so the reference stays valid while the JSON is built.
template <class R, class F>
int emit(R&& result, F&& to_json) {
    if (!result) return fail_with(fmt::format("{:#}", result.error()));
    print_json(to_json(*result));
    return 0;
}

// The kind comes from the command line and is not detected from the file. Each loader must be
// paired with the writer for its own result type; an unknown kind is a usage error and no file is
// opened.
int run_object(const Args& args) {
    if (args.size() != 2) return usage_error("object");
    const std::string& kind = args[0];
    const std::filesystem::path path = args[1];
    if (kind == "rtstruct") return emit(rtstruct::load(path), rtstruct_json);
    if (kind == "rtdose") return emit(rtdose::load(path), rtdose_json);
    if (kind == "rtplan") return emit(rtplan::load(path), rtplan_json);
    if (kind == "reg") return emit(extras::load_reg(path), reg_json);
    if (kind == "planar") return emit(extras::load_planar(path), planar_json);
    if (kind == "record") return emit(extras::load_record(path), record_json);
    return usage_error("object");
}

// Registers run_object under its command word at static initialisation. The kinds in the help text
// are written by hand, so a new branch in run_object needs its word added here.
Register reg("object", {"object rtstruct|rtdose|rtplan|reg|planar|record FILE",
                        "one RT object read by its reader, as JSON", run_object});

}  // namespace
}  // namespace qrv::dev
