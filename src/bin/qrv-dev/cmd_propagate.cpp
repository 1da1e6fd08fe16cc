// `qrv-dev propagate DIR (--shift X,Y,Z | --reg FILE) [options]`: loads a folder and carries its
// structures through a rigid shift (mm) or the deformation grid of a Deformable Registration file
// onto the folder's own image lattice, then prints per structure the landed count, the volumes
// and the centroids before and after, the progress texts, and optionally where the results would
// be filed in the study.
#include <charconv>
#include <string_view>

#include "analysis/landing.hpp"
#include "analysis/propagate.hpp"
#include "analysis/reg_service.hpp"
#include "analysis/select.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "rt/extras.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

using J = nlohmann::ordered_json;

// Accepts a string that is one finite number from start to end. "1e3" gives 1000; "5mm", an empty
// string, "inf" and "nan" give nullopt. from_chars does parse the last two, hence the extra
// isfinite test, which keeps them out of the shift and of the clamp on --close.
std::optional<double> number(std::string_view v) {
    double d = 0;
    const auto res = std::from_chars(v.data(), v.data() + v.size(), d);
    if (res.ec != std::errc() || res.ptr != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

J number_or_null(std::optional<double> v) { return v ? J(text::plain(*v)) : J(nullptr); }

// The mean patient position of the set voxels; null when none is set.
J centroid(const std::vector<std::uint8_t>& mask, const volume::Grid& g) {
    geometry::Vec3 sum;
    std::size_t n = 0;
    // The flat index runs fastest along the first axis, then the second, then the third. With dims
    // 4, 3, 2, index 17 splits into 17 % 4 = 1, 17 / 4 % 3 = 1 and 17 / 12 = 1. The mask must
    // therefore have been made on this same grid, or the positions are meaningless.
    for (std::size_t idx = 0; idx < mask.size(); ++idx) {
        if (!mask[idx]) continue;
        sum += g.position(double(idx % g.dims[0]), double(idx / g.dims[0] % g.dims[1]),
                          double(idx / (g.dims[0] * g.dims[1])));
        ++n;
    }
    // Also keeps the mean below from dividing by zero.
    if (n == 0) return nullptr;
    return vec_json(sum / double(n));
}

// Stores the progress messages in the order they arrive, so that they can be printed with the
// result. A message "x" at 0.5 is kept as "x @ 0.500"; the fixed three decimals keep the texts
// comparable, and formatting copies the view into a string of its own.
struct Recorder final : progress::ProgressSink {
    std::vector<std::string> texts;
    void report(std::string_view m, float f) override { texts.push_back(fmt::format("{} @ {:.3f}", m, f)); }
};

// The options after the folder.
struct Options {
    // After a successful parse_options exactly one of `shift` and `reg_file` is set, and
    // build_transform relies on that. An empty `names` means all structures, and `landing`, when
    // set, is one of the two words land_json knows.
    std::optional<geometry::Vec3> shift;
    std::optional<std::string> reg_file;
    std::vector<std::string> names;
    bool to_moving = true, keep_shape = false;
    propagate::Finish finish;
    std::optional<std::string> landing;
};

// Reads the options; gives the exit code when one is wrong.
std::optional<int> parse_options(const Args& args, Options& o) {
    // An empty return means success, so the caller stops as soon as there is a value. Options that
    // need a value and stand last match no branch and end in the usage error.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--shift" && has_value) {
            const auto parts = comma_list(args[++i]);
            if (parts.size() != 3) return usage_error("propagate");
            geometry::Vec3 v;
            // The index picks the component to write: 0 is x, 1 is y, 2 is z. The vector reaches
            // the options after all three parts have parsed, so "1,0,-2.5" gives (1, 0, -2.5) and
            // "1,0,a" gives a usage error.
            for (int k = 0; k < 3; ++k) {
                const auto d = number(parts[k]);
                if (!d) return usage_error("propagate");
                (k == 0 ? v.x : k == 1 ? v.y : v.z) = *d;
            }
            o.shift = v;
        } else if (a == "--reg" && has_value) {
            o.reg_file = args[++i];
        } else if (a == "--structures" && has_value) {
            o.names = comma_list(args[++i]);
        } else if (a == "--from-moving") {
            o.to_moving = false;
        } else if (a == "--keep-shape") {
            o.keep_shape = true;
        } else if (a == "--close" && has_value) {
            const auto d = number(args[++i]);
            if (!d) return usage_error("propagate");
            // Out-of-range values are pulled to the nearest limit, not refused: 80 becomes 50 and
            // -3 becomes 0.
            o.finish.close_mm = std::clamp(*d, 0.0, 50.0);
        } else if (a == "--fill") {
            o.finish.fill = true;
        } else if (a == "--land" && has_value) {
            o.landing = args[++i];
            // Checked here because land_json has no branch for another word and would leave the
            // landing out without a message.
            if (*o.landing != "structure_set" && *o.landing != "segmentation") return usage_error("propagate");
        } else {
            return usage_error("propagate");
        }
    }
    // The two flags are equal when both sources were given or neither was; exactly one is
    // required.
    if (o.shift.has_value() == o.reg_file.has_value()) return usage_error("propagate");
    return std::nullopt;
}

// The rigid shift or the deformation grid of the file, and its description; gives the exit code
// when the file cannot be carried.
std::optional<int> build_transform(const Options& o, registration::Transform3& transform, std::string& describe) {
    if (o.shift) {
        const auto& shift = o.shift;
        // With the 4x4 matrix stored row by row, entry 4 * r + 3 is the translation of row r, so
        // 3, 7 and 11 take x, y and z. The other entries stay as Mat4 constructs them.
        registration::Mat4 m;
        m.m[3] = shift->x;
        m.m[7] = shift->y;
        m.m[11] = shift->z;
        transform = registration::Transform3::of_matrix(m);
        describe =
            fmt::format("shift ({}, {}, {}) mm", text::plain(shift->x), text::plain(shift->y), text::plain(shift->z));
    } else {
        auto reg = extras::load_reg(*o.reg_file);
        if (!reg) return fail_with(fmt::format("{:#}", reg.error()));
        // A registration can be read successfully and still have no grid, so this is tested before
        // the optional is dereferenced below.
        if (!reg->deformation) return fail_with("the registration holds no deformation grid");
        // Only a pure deformation is carried here: a rigid part would have to be composed with it
        // in the order the file means, which this driver does not attempt.
        for (const auto& mi : reg->matrices)
            if (!mi.identity)
                return fail_with(
                    "the registration also holds a rigid matrix that is not the identity; only a pure "
                    "deformation grid is carried here");
        // The grid is moved out of `reg` into shared, constant ownership, which avoids copying its
        // displacements; `reg->deformation` must not be used after this. The description is taken
        // from the field at its new place.
        auto field = std::make_shared<const registration::dvf::VectorField>(std::move(*reg->deformation));
        describe = field->describe();
        // The six zero parameters make the rigid part no motion at all, so the warp alone moves
        // the points.
        transform = registration::Transform3::of_rigid(registration::RigidTransform::make({0, 0, 0, 0, 0, 0}, {}),
                                                       registration::Warp(field));
    }
    return std::nullopt;
}

// Per structure the landed count, the volumes and the centroids before and after; the landed
// structures move to `out`.
J structures_json(reg_service::PropAnswer& answered, const reg_service::PropRequest& request, const volume::Grid& grid,
                  std::vector<propagate::Propagated>& out) {
    J structures = J::array();
    // Items are taken by non-const reference because their landed part is moved away at the end of
    // the loop body.
    for (auto& item : answered.items) {
        const auto& p = item.landed;
        // The answer holds the mask after the carry; the mask before it is found in the request by
        // name. If no subject has that name, centroid_before is null.
        const auto it = std::find_if(request.subjects.begin(), request.subjects.end(),
                                     [&](const propagate::Subject& s) { return s.name == p.name; });
        J s;
        s["name"] = utf8(p.name);
        s["landed_voxels"] = p.landed_voxels;
        s["volume_before_cm3"] = text::plain(p.volume_before_cm3);
        s["volume_after_cm3"] = text::plain(p.volume_after_cm3);
        s["occupancy_cm3"] = text::plain(p.occupancy_cm3);
        s["surface_cm3"] = number_or_null(p.surface_cm3);
        s["deformation_left_out_mm"] = number_or_null(p.deformation_left_out_mm);
        s["centroid_before"] = it == request.subjects.end() ? J(nullptr) : centroid(it->mask, grid);
        // The same grid serves both centroids because the request names the study's volume as
        // source and as destination.
        s["centroid_after"] = centroid(p.mask, grid);
        s["outside"] = text::plain(item.outside);
        const auto warning = p.warning();
        s["warning"] = warning ? J(utf8(*warning)) : J(nullptr);
        structures.push_back(std::move(s));
        // This move has to stay last: `p` refers to item.landed, and its mask, volumes and warning
        // are read above. From here on `out` owns the structure, ready for land_json.
        out.push_back(std::move(item.landed));
    }
    return structures;
}

// Where the results would be filed in the study: a structure set or a segmentation series.
void land_json(const std::optional<std::string>& landing, loader::LoadedStudy& study, const std::string& series_uid,
               const std::string& study_uid, const volume::Grid& grid, std::vector<propagate::Propagated>& out, J& j) {
    // An empty optional equals neither word, so without --land no "landing" key is written at all.
    // With the option, null means that nothing could be filed.
    if (landing == "structure_set") {
        const auto r = workflow::group::land_items_as(study, series_uid, study_uid, grid, out, "Propagated", "GTV");
        if (!r) {
            j["landing"] = nullptr;
        } else {
            J landed = J::array();
            // The names are optional one by one; a missing one prints null, which keeps the list's
            // positions intact.
            for (const auto& n : r->names) landed.push_back(n ? J(utf8(*n)) : J(nullptr));
            j["landing"] = {{"set", utf8(r->set_label)}, {"names", std::move(landed)}, {"note", utf8(r->note)}};
        }
    } else if (landing == "segmentation") {
        // Fills a phase outcome by hand so that its seg_series can build the segmentation. The
        // structures are moved out of `out`, which must not be read after this call.
        workflow::group::PhaseOutcome o;
        o.phase = "propagated";
        o.series_uid = series_uid;
        o.study_uid = study_uid;
        o.grid = grid;
        o.propagated = std::move(out);
        const auto series = o.seg_series("Structures");
        if (!series) {
            j["landing"] = nullptr;
        } else {
            J segs = J::array();
            for (const auto& s : series->segments)
                segs.push_back({{"name", utf8(s.name)}, {"voxels", s.voxel_count()}});
            j["landing"] = {{"series", utf8(series->description)}, {"segments", std::move(segs)}};
        }
    }
}

// Options and transform are settled before the folder is loaded, so a typing error or an unusable
// registration file ends the command early. Then the structures are gathered, carried, described
// and, if asked, filed.
int run_propagate(const Args& args) {
    if (args.empty()) return usage_error("propagate");
    Options o;
    if (const auto code = parse_options(args, o)) return *code;
    const auto& names = o.names;

    registration::Transform3 transform;
    std::string describe;
    if (const auto code = build_transform(o, transform, describe)) return *code;

    progress::Progress loading;
    auto study = loader::load_directory(args[0], loading);
    if (!study) return fail_with(fmt::format("{:#}", study.error()));
    const volume::Grid grid = study->volume->grid();
    // Centroids and subjects are worked out on this grid, so a study without voxels ends here.
    if (grid.voxel_count() == 0) return fail_with("the folder holds no image volume");
    // The UIDs come from the study's first series and are used for the landing; they stay empty
    // when there is no series.
    const std::string series_uid = study->series.empty() ? std::string() : study->series.front().series_instance_uid;
    const std::string study_uid = study->series.empty() ? std::string() : study->series.front().study_instance_uid;

    namespace sel = workflow::select;
    const auto entries = sel::list(*study);
    // All requested names are checked before the first structure is read, so one misspelt name
    // stops the command and does not quietly shorten the result.
    for (const std::string& n : names)
        if (std::none_of(entries.begin(), entries.end(), [&](const sel::Entry& e) { return e.name == n; }))
            return fail_with(fmt::format("no structure named '{}'", n));
    J skipped = J::array();
    reg_service::PropRequest request;
    // Source and destination are the same volume, so the structures land on the lattice they came
    // from and before and after can be compared directly.
    request.source = study->volume;
    request.destination = study->volume;
    request.to_moving = o.to_moving;
    request.finish = o.finish;
    request.keep_shape = o.keep_shape;
    // The transform is moved into shared, constant ownership and must not be used afterwards.
    // `describe` is copied into the request because it is printed again below.
    request.registration.transform = std::make_shared<const registration::Transform3>(std::move(transform));
    request.registration.name = describe;
    for (const auto& e : entries) {
        if (!names.empty() && std::find(names.begin(), names.end(), e.name) == names.end()) continue;
        const auto s = sel::structure(*study, e);
        // An entry that yields no structure is passed over without a trace, unlike one that fails
        // in subject_on, which is listed under "skipped" with its error.
        if (!s) continue;
        // A point marker or an empty structure has nothing to carry.
        auto subject = s->subject_on(grid);
        if (!subject) {
            skipped.push_back({{"name", utf8(e.name)}, {"error", utf8(fmt::format("{:#}", subject.error()))}});
            continue;
        }
        request.subjects.push_back(std::move(*subject));
    }

    Recorder rec;
    auto answered = reg_service::answer(request, rec);
    if (!answered) return fail_with(fmt::format("{:#}", answered.error()));
    std::vector<propagate::Propagated> out;

    // Has to run before land_json, since it fills `out`. It takes just the landed parts out of the
    // answer, so the warnings can still be read afterwards.
    J structures = structures_json(*answered, request, grid, out);
    J warnings = J::array();
    for (const auto& w : answered->warnings) warnings.push_back(utf8(w));

    J j;
    j["transform"] = utf8(describe);
    j["to_moving"] = o.to_moving;
    j["dims"] = grid.dims;
    j["progress"] = rec.texts;
    j["structures"] = std::move(structures);
    j["warnings"] = std::move(warnings);
    j["skipped"] = std::move(skipped);
    // Comes after the structures have been written to the JSON because it may empty `out`; it adds
    // its own key to `j`.
    land_json(o.landing, *study, series_uid, study_uid, grid, out, j);
    print_json(j);
    return 0;
}

// Ties the command word to run_propagate. The two --land words shown here are the ones
// parse_options accepts.
Register reg("propagate",
             {"propagate DIR (--shift X,Y,Z | --reg FILE) [--structures A,B] [--from-moving] [--keep-shape] "
              "[--close MM] [--fill] [--land structure_set|segmentation]",
              "carry a folder's structures through a rigid shift or a Deformable Registration's grid onto its own "
              "image lattice",
              run_propagate});

}  // namespace
}  // namespace qrv::dev
