// `qrv-dev simulate DIR OUT --shift X,Y,Z --rotate RX,RY,RZ [--bump BX,BY,BZ --bump-at X,Y,Z
// --sigma S]`: loads a folder, moves it through the known transform (rotation in degrees about
// the image lattice's centre, shift in mm, optional Gaussian bump) and writes the simulated study
// into OUT. Prints the description, the centre of rotation, the new UIDs and the files written.
#include <charconv>

#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "registration/simulate.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

using J = nlohmann::ordered_json;

// "X,Y,Z" as three numbers.
std::optional<geometry::Vec3> triple(const std::string& s) {
    // Parts are cut at the first two commas and the last part runs to the end of the text. With
    // "1,2" the second search finds no comma and the result is empty. With "1,2,3,4" the last part
    // is "3,4", where the number stops short of the end, so that is refused too.
    double v[3];
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t end = i < 2 ? s.find(',', at) : s.size();
        if (end == std::string::npos) return std::nullopt;
        // from_chars skips no leading blanks and takes no plus sign, so "1, 2,3" and "+1,2,3" are
        // refused. Comparing r.ptr with the end of the part also rejects trailing text such as
        // "1mm", which would otherwise count as 1.
        const auto r = std::from_chars(s.data() + at, s.data() + end, v[i]);
        if (r.ec != std::errc() || r.ptr != s.data() + end) return std::nullopt;
        // Steps over the comma. After the third part this lies one past the end of the text, which
        // is harmless because the loop ends there.
        at = end + 1;
    }
    return geometry::Vec3{v[0], v[1], v[2]};
}

// Returns 2 with the usage line for a malformed command line and 1 with a message when a value,
// the load or the write fails. The JSON is printed only once the study has been written.
int run_simulate(const Args& args) {
    if (args.size() < 2) return usage_error("simulate");
    simulate::SimParams p;
    // DIR and OUT are the first two arguments; from index 2 on, the options come in pairs of name
    // and value. An option that is left out keeps the SimParams default, and one given twice takes
    // its last value.
    for (std::size_t i = 2; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return usage_error("simulate");
        const std::string& key = args[i];
        const std::string& val = args[i + 1];
        // Sigma is handled before the triples because it is a single number, which triple() would
        // refuse for want of commas.
        if (key == "--sigma") {
            double s = 0.0;
            const auto r = std::from_chars(val.data(), val.data() + val.size(), s);
            if (r.ec != std::errc() || r.ptr != val.data() + val.size()) return fail_with("--sigma takes a number");
            p.sigma_mm = s;
            continue;
        }
        // The value is parsed before the name is checked, so an unknown option gets the usage line
        // only when its value is a proper triple; otherwise the complaint is about the three
        // numbers.
        const auto t = triple(val);
        if (!t) return fail_with(fmt::format("{} takes three numbers X,Y,Z", key));
        if (key == "--shift")
            p.translation_mm = *t;
        else if (key == "--rotate")
            p.rotation_deg = *t;
        else if (key == "--bump")
            p.bump_mm = *t;
        else if (key == "--bump-at")
            p.bump_centre_mm = *t;
        else
            return usage_error("simulate");
    }
    progress::Progress progress;
    auto study = loader::load_directory(args[0], progress);
    if (!study) return fail_with(fmt::format("{:#}", study.error()));
    const auto sim = simulate::generate_transformed_study(*study, p, progress);
    auto files = simulate::write_study(sim, args[1]);
    if (!files) return fail_with(fmt::format("{:#}", files.error()));
    J sets = J::array();
    for (const auto& s : sim.structure_sets) sets.push_back({{"label", utf8(s.label)}, {"uid", s.sop_instance_uid}});
    J doses = J::array();
    for (const auto& d : sim.doses)
        doses.push_back({{"label", utf8(d.label)}, {"uid", d.sop_instance_uid}, {"max_dose", text::plain(d.max_dose)}});
    // The centre is taken from the loaded volume, not the simulated one, because it is the point
    // the rotation was made about. The UIDs and descriptions come from the first simulated series,
    // so the series list must not be empty here.
    print_json(J{{"description", p.describe()},
                 {"centre", vec_json(simulate::lattice_centre(*study->volume))},
                 {"study_uid", sim.series.front().study_instance_uid},
                 {"series_uid", sim.series.front().series_instance_uid},
                 {"frame_of_reference_uid", sim.volume->frame_of_reference_uid},
                 {"series_description", utf8(sim.series.front().description)},
                 {"study_description", utf8(sim.meta.study_description)},
                 {"warnings", sim.warnings},
                 {"volume", volume_json(*sim.volume)},
                 {"structure_sets", std::move(sets)},
                 {"doses", std::move(doses)},
                 {"files", *files}});
    return 0;
}

// The constructor enters the command in the registry before main looks it up. The registry() map
// is made on first use, so the order in which the command files are initialised does not matter.
Register reg_simulate("simulate",
                      {"simulate DIR OUT --shift X,Y,Z --rotate RX,RY,RZ [--bump BX,BY,BZ --bump-at X,Y,Z --sigma S]",
                       "move a study through a known rigid motion (and bump) and write the simulated study",
                       run_simulate});

}  // namespace
}  // namespace qrv::dev
