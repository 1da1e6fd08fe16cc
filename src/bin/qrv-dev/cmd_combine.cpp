// `qrv-dev combine DIR OP NAME[:MARGIN]... [options]`: loads a folder, fills the named structures
// into the image lattice, combines them and prints the result's measures, its recipe text and
// readable line, and the number of contours it traces back to.
#include <charconv>
#include <string_view>

#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "masks/derived.hpp"
#include "masks/segmentation.hpp"
#include "masks/structops.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

using J = nlohmann::ordered_json;

// from_chars ignores the locale and takes neither leading blanks nor a plus sign, so " 5" and "+5"
// are refused. It stops at the first character it cannot use, so the pointer test is what rejects
// "5mm"; empty text fails through the error code.
std::optional<double> number_of(std::string_view s) {
    double v = 0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// "5" for all six sides, or six numbers "R,L,A,P,S,I".
std::optional<structops::Margin> margin_of_text(std::string_view s) {
    std::vector<double> values;
    // Each pass parses the text up to the next comma, and the last pass, where find gives npos,
    // takes all that remains. An empty field fails in number_of, so "5," and "5,,3" are refused
    // rather than read as zero.
    while (true) {
        const std::size_t comma = s.find(',');
        const auto v = number_of(s.substr(0, comma));
        if (!v) return std::nullopt;
        values.push_back(*v);
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
    if (values.size() == 1) return structops::Margin::uniform(values[0]);
    // Counts other than one and six have no meaning: "5,5,3" is refused, not padded.
    if (values.size() != 6) return std::nullopt;
    structops::Margin m;
    // The six numbers keep their typed order, so "5,5,3,3,0,8" puts 8 last, on the side I.
    std::copy(values.begin(), values.end(), m.mm.begin());
    return m;
}

// Compares with the library's own word for each operation, so the spellings are defined in one
// place. The match is exact, and "Union" is not "union" here.
std::optional<structops::BoolOp> op_of(std::string_view w) {
    for (auto op :
         {structops::BoolOp::Union, structops::BoolOp::Intersect, structops::BoolOp::Subtract, structops::BoolOp::Xor})
        if (structops::word(op) == w) return op;
    return std::nullopt;
}

int run_combine(const Args& args) {
    if (args.size() < 3) return usage_error("combine");
    const auto op = op_of(args[1]);
    if (!op) return usage_error("combine");
    // recipe keeps names, margins and cleanup for the printed line and text; the later run carries
    // the same settings with the filled masks that are actually combined.
    derived::Derived recipe;
    recipe.op = *op;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves i onto the value it reads, so the loop does not take that number for a structure
        // name. At the end of the arguments i stays put and the result is empty.
        auto value = [&]() -> std::optional<double> {
            return i + 1 < args.size() ? number_of(args[++i]) : std::nullopt;
        };
        if (a == "--fill") {
            recipe.cleanup.fill = true;
        } else if (a == "--largest") {
            recipe.cleanup.largest = true;
        } else if (a == "--close" || a == "--min") {
            const auto v = value();
            if (!v) return usage_error("combine");
            (a == "--close" ? recipe.cleanup.close : recipe.cleanup.min) = *v;
        } else if (a == "--margin") {
            // This margin belongs to the recipe as a whole; one written after a name belongs to
            // that operand alone.
            const auto m = i + 1 < args.size() ? margin_of_text(args[++i]) : std::nullopt;
            if (!m) return usage_error("combine");
            recipe.margin = *m;
        } else {
            // NAME or NAME:MARGIN; the last colon separates, so names may hold colons.
            const std::size_t colon = a.rfind(':');
            derived::Dep dep{a, {}};
            if (colon != std::string::npos) {
                // Whatever follows the last colon must be a margin: "A:B:5" is the structure "A:B"
                // with 5 mm, but plain "A:B" is refused because "B" is no number. A name holding a
                // colon therefore needs an explicit margin, such as "A:B:0".
                const auto m = margin_of_text(std::string_view(a).substr(colon + 1));
                if (!m) return usage_error("combine");
                dep = {a.substr(0, colon), *m};
            }
            recipe.deps.push_back(std::move(dep));
        }
    }

    progress::Progress progress;
    auto study = loader::load_directory(args[0], progress);
    if (!study) return fail_with(fmt::format("{:#}", study.error()));
    const volume::Grid grid = study->volume->grid();
    structops::Recipe run;
    run.op = recipe.op;
    run.margin = recipe.margin;
    run.cleanup = recipe.cleanup;
    J operands = J::array();
    for (const derived::Dep& dep : recipe.deps) {
        // Names are compared exactly, and the test on found keeps the first match, so when several
        // sets hold the same name the earliest set wins.
        const rtstruct::Roi* found = nullptr;
        for (const auto& set : study->structure_sets)
            for (const auto& roi : set.rois)
                if (!found && roi.name == dep.name) found = &roi;
        if (!found) return fail_with(fmt::format("no structure named '{}'", dep.name));
        // When rasterize_roi gives no mask, an all-zero one of the grid's size takes its place.
        // The operand then keeps its position in the list and is reported with 0 voxels instead of
        // stopping the command.
        auto mask =
            segmentation::rasterize_roi(grid, *found).value_or(std::vector<std::uint8_t>(grid.voxel_count(), 0));
        // The count has to be taken before the next statement moves the mask away. Operands stay
        // in command-line order, which matters for subtract.
        operands.push_back({{"name", utf8(dep.name)}, {"voxels", morphology::count_set(mask)}});
        run.operands.push_back({dep.name, std::move(mask), dep.margin});
    }
    auto combined = structops::combine(run, grid, progress);
    if (!combined) return fail_with(fmt::format("{:#}", combined.error()));
    // The result is wrapped as a segment only so that it can be traced into contours and counted;
    // the name and colour reach no output, and nothing is written to disk.
    const auto segment = segmentation::Segmentation::from_mask("Result", {255, 0, 0}, grid.dims, combined->mask);
    const auto roi = segmentation::mask_to_roi(segment, grid, 0);
    J j;
    j["operands"] = std::move(operands);
    j["voxels"] = combined->voxels;
    j["volume_cm3"] = text::plain(combined->volume_cm3);
    j["pieces"] = combined->pieces;
    j["contours"] = roi.contours.size();
    j["line"] = utf8(recipe.line("Result"));
    j["recipe"] = utf8(recipe.encode());
    print_json(j);
    return 0;
}

Register reg("combine",
             {"combine DIR union|intersect|subtract|xor NAME[:MARGIN]... [--margin M] [--close MM] [--min CM3] "
              "[--fill] [--largest]",
              "combine a folder's structures on its image lattice (a margin is 5 or R,L,A,P,S,I in mm) and print "
              "the result, its recipe text and its contour count",
              run_combine});

}  // namespace
}  // namespace qrv::dev
