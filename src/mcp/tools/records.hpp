// The argument records of the server's tools and the records nested in them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tools/args.hpp"

namespace qrv::mcp::tools {

// ---- shared records ------------------------------------------------------------------------

struct NoArgs {
    static constexpr std::string_view NAME = "NoArgs";
    static constexpr std::string_view DESCRIPTION = "Arguments of a tool that takes none.";
    // The list is empty and the visitor is never called, so this record can go through the same
    // code as the others while having nothing to read or describe.
    template <class V>
    void fields(V&) {}
    // Only the type is handed over, so whatever the schema says about this record has to come from
    // its static members and its field list.
    static args::json json_schema() { return args::root_schema<NoArgs>(); }
};

// The pattern the records here follow: plain members hold the values and their defaults, and
// fields() hands each member by reference, under its JSON key, to a visitor. As the visitor is a
// template parameter, one list can serve several purposes without key, member and help text
// drifting apart. A new member has to be added to fields() too, or no visitor sees it.
struct DatasetArgs {
    std::string dataset;
    static constexpr std::string_view NAME = "DatasetArgs";
    // The visitor's three calls mirror the member types: `required` goes with a plain member that
    // has no default, `optional` with a std::optional that can stay empty, and `defaulted` with a
    // plain member whose initialiser (or empty vector) is the default. Changing a member from one
    // kind to another means changing both places.
    template <class V>
    void fields(V& v) {
        v.required("dataset", dataset, "A dataset handle such as `ds1`.");
    }
};

// Names one structure, with `set` to tell apart structures that share a name. propagate passes
// both to the session's lookup and gives it nullopt when `set` is absent.
struct StructureArg {
    std::string structure;
    std::optional<std::string> set;
    static constexpr std::string_view NAME = "StructureArg";
    template <class V>
    void fields(V& v) {
        v.required("structure", structure, "");
        v.optional("set", set, "");
    }
};

// A margin as the client writes it: one number for every direction, or an object by direction.
struct MarginArg {
    // Each value is optional so that an absent direction stays distinct from a margin of 0 mm. For
    // example `{"left": 5, "right": -3}` grows the shape 5 mm to the patient's left and shrinks it
    // 3 mm on the right, with the other five members left empty.
    std::optional<double> uniform_mm, right, left, anterior, posterior, superior, inferior;
    static constexpr std::string_view NAME = "MarginArg";
    static constexpr std::string_view DESCRIPTION =
        "A margin as the client writes it: one number for all directions, or\n"
        "six by patient direction (mm; negative shrinks).";
    template <class V>
    void fields(V& v) {
        v.optional("uniform_mm", uniform_mm, "");
        v.optional("right", right, "");
        v.optional("left", left, "");
        v.optional("anterior", anterior, "");
        v.optional("posterior", posterior, "");
        v.optional("superior", superior, "");
        v.optional("inferior", inferior, "");
    }
    // A bare number has no keys, so the field list above cannot express that form by itself, and
    // this record brings its own reader. It returns a Result, so a malformed margin can be
    // reported to the client as an ordinary error.
    static Result<MarginArg> read_json(const args::json& j);
    // The schema counterpart of read_json: the two have to agree on which shapes are accepted, or
    // a client that follows the schema is turned away. `defs` is a non-const reference, so shared
    // definitions can be added to it.
    static args::json definition(args::json& defs);
};

// ---- session tools -------------------------------------------------------------------------

struct OpenArgs {
    std::string path;
    // A plain vector, so a client that sends an empty list and one that sends none look the same
    // to the tool.
    std::vector<std::string> files;
    static constexpr std::string_view NAME = "OpenArgs";
    template <class V>
    void fields(V& v) {
        v.required("path", path,
                   "A folder under one of the configured roots. Everything DICOM inside\n"
                   "it (recursively) becomes one dataset.");
        v.defaulted("files", files, "Explicit files instead of a whole folder (each under a root).");
    }
};

// ---- segmentation --------------------------------------------------------------------------

struct OrgansArgs {
    std::string dataset;
    // A series number as the client sees it, counted from 1: the registration replies write index
    // + 1, so series 3 is index 2 in the study's list. An empty value is not series 0 but a
    // request for the default choice.
    std::optional<std::uint32_t> series;
    // Held as text, so the record itself accepts any word; an unknown variant has to be caught
    // where the value is used.
    std::string variant = "fast";
    // Both this list and `keep` read empty as no restriction, so sending `[]` never asks for
    // nothing. `{"variant": "high", "parts": ["cardiac"]}` narrows the run to one part, while
    // leaving `parts` out selects all five.
    std::vector<std::string> parts;
    std::vector<std::string> keep;
    static constexpr std::string_view NAME = "OrgansArgs";
    template <class V>
    void fields(V& v) {
        v.required("dataset", dataset, "Dataset handle.");
        v.optional("series", series, "Series number (from describe_dataset); the displayed series when\nomitted.");
        v.defaulted("variant", variant,
                    "`fast` (3 mm, all 117 classes), `high` (1.5 mm, choose `parts`) or\n`preview` (6 mm).");
        v.defaulted("parts", parts,
                    "For `high`: any of organs, vertebrae, cardiac, muscles, ribs. Empty\nmeans all five.");
        v.defaulted("keep", keep,
                    "Keep only these organs (TotalSegmentator class names such as\n"
                    "`heart`, `aorta`, `lung_upper_lobe_left`). Empty keeps everything\n"
                    "found.");
    }
};

struct BodyArgs {
    std::string dataset;
    std::optional<std::uint32_t> series;
    // The default is the method that needs no model, so a call with only a dataset does not depend
    // on one being installed.
    std::string method = "classical";
    // A result gets a name even when the client sends none. CombineArgs, by contrast, has no
    // default name and requires one.
    std::string name = "BODY";
    static constexpr std::string_view NAME = "BodyArgs";
    template <class V>
    void fields(V& v) {
        v.required("dataset", dataset, "");
        v.optional("series", series, "");
        v.defaulted("method", method, "`classical` (threshold and morphology, no model) or `model_assisted`.");
        v.defaulted("name", name, "Name of the resulting structure.");
    }
};

struct OperandArg {
    std::string structure;
    std::optional<std::string> set;
    // Belongs to this operand alone. CombineArgs has a second margin for the combined result, so
    // both can apply in one call: A with 5 mm united with a bare B, and then 3 mm around the
    // whole.
    std::optional<MarginArg> margin;
    static constexpr std::string_view NAME = "OperandArg";
    template <class V>
    void fields(V& v) {
        v.required("structure", structure, "Structure name (see list_structures).");
        v.optional("set", set, "The structure set or segmentation series it is in, when the name is\nnot unique.");
        v.optional("margin", margin, "", false);
    }
};

struct CombineArgs {
    std::string dataset;
    std::optional<std::uint32_t> series;
    std::string op;
    // The order counts for `subtract`: [A, B, C] gives A without B and C, while [B, A, C] starts
    // from B. For `union` and `intersect` the order does not change the set of points.
    std::vector<OperandArg> operands;
    std::string name;
    std::optional<MarginArg> margin;
    // The finishing settings from here down are neutral at their defaults: a flag is off, a radius
    // or a volume is 0. A call that leaves them out asks for the plain set operation.
    bool fill_holes = false;
    double close_mm = 0.0;
    bool keep_largest = false;
    // In cubic centimetres, unlike the lengths beside it, which are in millimetres: 0.5 here means
    // 500 mm³.
    double min_volume_cm3 = 0.0;
    static constexpr std::string_view NAME = "CombineArgs";
    template <class V>
    void fields(V& v) {
        v.required("dataset", dataset, "");
        v.optional("series", series,
                   "The lattice the result lives on: a series number; the displayed\nseries when omitted.");
        v.required("op", op, "`union`, `intersect` or `subtract` (the first operand minus the rest).");
        v.required("operands", operands, "");
        v.required("name", name, "Name of the result.");
        v.optional("margin", margin, "Margin applied to the combined result.", false);
        v.defaulted("fill_holes", fill_holes, "");
        v.defaulted("close_mm", close_mm, "");
        v.defaulted("keep_largest", keep_largest, "");
        v.defaulted("min_volume_cm3", min_volume_cm3, "");
    }
};

// ---- analysis ------------------------------------------------------------------------------

struct StructureRef {
    // The dataset travels with the reference, which StructureArg does not offer, so the two sides
    // of a comparison can come from different datasets.
    std::string dataset;
    std::string structure;
    std::optional<std::string> set;
    // This does not say where the structure comes from, which is the job of `set`, but which voxel
    // lattice it is sampled on. Volumes and distances can shift a little with that choice, so
    // figures are best compared on one lattice.
    std::optional<std::uint32_t> series;
    static constexpr std::string_view NAME = "StructureRef";
    static constexpr std::string_view DESCRIPTION = "A structure of a dataset, and the lattice it is measured on.";
    template <class V>
    void fields(V& v) {
        v.required("dataset", dataset, "");
        v.required("structure", structure, "");
        v.optional("set", set, "");
        v.optional("series", series,
                   "Series whose lattice the structure is rasterized on; the displayed\nseries when omitted.");
    }
};

struct CompareArgs {
    // The sides are not interchangeable: `a` supplies the lattice, so swapping the two can change
    // the figures slightly.
    StructureRef a;
    StructureRef b;
    static constexpr std::string_view NAME = "CompareArgs";
    template <class V>
    void fields(V& v) {
        v.required("a", a, "");
        v.required("b", b, "Measured on `a`'s lattice: the two need one frame of reference.");
    }
};

struct DvhArgs {
    std::string dataset;
    std::optional<std::uint32_t> dose;
    std::vector<StructureArg> structures;
    std::optional<std::uint32_t> series;
    std::vector<std::string> metrics;
    // One string with line breaks rather than a list, so two constraints travel as `Heart Dmean <
    // 5\nPTV D95% >= 25`.
    std::optional<std::string> protocol;
    // Optional rather than defaulted, because the fallback depends on the dose itself and no
    // constant could stand for it here.
    std::optional<double> bin_width;
    // The curve text grows with both the number of structures and the number of bins, so it is
    // sent only on request.
    bool include_curves = false;
    static constexpr std::string_view NAME = "DvhArgs";
    template <class V>
    void fields(V& v) {
        v.required("dataset", dataset, "");
        v.optional("dose", dose, "Dose number (from describe_dataset); the first dose when omitted.");
        v.defaulted("structures", structures, "Structures to evaluate. Empty: every structure of the dataset.", false);
        v.optional("series", series,
                   "Series whose lattice the structures are sampled on; the displayed\nseries when omitted.");
        // In the usual dose-volume notation, `D95%` is the dose that at least 95 % of the volume
        // receives, `D2cc` the dose that the hottest 2 cm³ receive, and `V20Gy` the share of the
        // volume at 20 Gy or more. The suffix `[cc]` asks for that share as an absolute volume.
        v.defaulted("metrics", metrics,
                    "Metrics such as `D95%`, `D2cc`, `V20Gy`, `V20Gy[cc]`, `Dmean`, `Dmax`,\n"
                    "`Dmin`, `V110%` (of the plan's prescription). Empty: the default set.");
        v.optional("protocol", protocol,
                   "A protocol, one constraint per line: `Heart Dmean < 5`, `PTV D95% >= 25`,\n"
                   "wildcards allowed in the structure name (`Lung*`).");
        v.optional("bin_width", bin_width, "Bin width in dose units; derived from the dose maximum when omitted.");
        v.defaulted("include_curves", include_curves, "Include the cumulative curves as CSV text.");
    }
};

struct RunArgs {
    std::string run;
    // On unless the client turns it off, the reverse of DvhArgs::include_curves.
    bool include_csv = true;
    static constexpr std::string_view NAME = "RunArgs";
    template <class V>
    void fields(V& v) {
        v.required("run", run, "A motion run handle such as `run1`.");
        v.defaulted("include_csv", include_csv,
                    "Include the CSV of the report: phases as columns, one row per method.");
    }
};

// ---- output --------------------------------------------------------------------------------

namespace output {
// The export's defaults (defined with the output tools).
std::string_view default_format();    // "seg"
// Declared here so that ExportArgs can take its defaults from the code that owns them; a second
// literal in this header could fall out of step with it.
std::string_view default_uid_mode();  // "keep"
}  // namespace output

struct ExportArgs {
    std::string dataset;
    // The returned view is copied into an owned string, which a client's word can then replace.
    // The initialiser runs for each record built, not once for the program.
    std::string format = std::string(output::default_format());
    std::string uid_mode = std::string(output::default_uid_mode());
    // Images are usually the bulk of a study, so they are the one kind of content that has to be
    // asked for; structures, doses and plans are written unless switched off.
    bool include_images = false;
    bool include_structures = true;
    bool include_doses = true;
    bool include_plans = true;
    // An absent filter and an empty text come to the same thing, since every label contains the
    // empty text. `heart` would match a label such as `Heart auto`.
    std::optional<std::string> sets_matching;
    std::optional<std::string> folder;
    static constexpr std::string_view NAME = "ExportArgs";
    template <class V>
    void fields(V& v) {
        v.required("dataset", dataset, "");
        v.defaulted("format", format,
                    "`seg` (Segmentation Storage, one mask per structure) or `rtstruct`\n"
                    "(contours). Applies to structure sets and segmentation series alike.");
        v.defaulted("uid_mode", uid_mode, "`keep` the study's identifiers or mint `new` ones.");
        v.defaulted("include_images", include_images, "Also write the image series (all of them).");
        v.defaulted("include_structures", include_structures, "");
        v.defaulted("include_doses", include_doses, "");
        v.defaulted("include_plans", include_plans, "");
        v.optional("sets_matching", sets_matching,
                   "Only structure sets / segmentation series whose label contains this\n"
                   "text (case-insensitive). Empty: all of them.");
        v.optional("folder", folder, "Name of the folder under the session's output folder.");
    }
};

struct ExportRegArgs {
    std::string reg;
    // export_registration holds this to the range 1 to 50 mm and reads NaN as 1, so a step of 0.2
    // becomes 1. The step acts along three axes: doubling it leaves about an eighth of the grid's
    // nodes.
    double step_mm = 5.0;
    // When absent, the folder is named after the handle, as in `reg1-registration`.
    std::optional<std::string> folder;
    static constexpr std::string_view NAME = "ExportRegArgs";
    template <class V>
    void fields(V& v) {
        v.required("reg", reg, "");
        v.defaulted("step_mm", step_mm, "Lattice step of the written displacement grid, mm.");
        v.optional("folder", folder, "");
    }
};

struct ImportArgs {
    // The output folder is a valid place here, which OpenArgs does not mention for its own path,
    // so files written by an export can be loaded back.
    std::string path;
    static constexpr std::string_view NAME = "ImportArgs";
    template <class V>
    void fields(V& v) {
        v.required("path", path, "A folder under a root or under the output folder.");
    }
};

struct OpenViewerArgs {
    std::string path;
    // Its presence is what asks for comparison mode; there is no separate flag.
    std::optional<std::string> path_b;
    static constexpr std::string_view NAME = "OpenViewerArgs";
    template <class V>
    void fields(V& v) {
        v.required("path", path, "Folder shown as dataset A.");
        v.optional("path_b", path_b, "Folder shown as dataset B (comparison mode).");
    }
};

struct AnonymizeArgs {
    std::string path;
    bool clear_descriptions = false;
    bool remove_private = true;
    // DICOM objects refer to one another by UID, so a remapping has to give one old UID the same
    // new value wherever it occurs, or the references between the files break.
    bool remap_uids = true;
    std::optional<std::string> folder;
    static constexpr std::string_view NAME = "AnonymizeArgs";
    template <class V>
    void fields(V& v) {
        v.required("path", path, "A folder under a root.");
        v.defaulted("clear_descriptions", clear_descriptions,
                    "Also clear the study and series descriptions (they sometimes carry\n"
                    "names); off by default because 4D phase detection reads them.");
        v.defaulted("remove_private", remove_private, "");
        v.defaulted("remap_uids", remap_uids, "");
        v.optional("folder", folder, "");
    }
};

// ---- registration and 4D -------------------------------------------------------------------

struct Side {
    std::string dataset;
    // Left out on both sides with the same dataset, it resolves to the same series twice, and
    // register_series refuses such a pair.
    std::optional<std::uint32_t> series;
    static constexpr std::string_view NAME = "Side";
    static constexpr std::string_view DESCRIPTION =
        "One side of a registration: a dataset and, optionally, a series of it.";
    template <class V>
    void fields(V& v) {
        v.required("dataset", dataset, "");
        v.optional("series", series, "Series number; the displayed series when omitted.");
    }
};

struct RegionArg {
    std::string structure;
    std::optional<std::string> set;
    // Passed on unchanged with the structure. register_series looks the structure up in the fixed
    // dataset only, so one contoured just on the moving side is not found.
    double margin_mm = 10.0;
    static constexpr std::string_view NAME = "RegionArg";
    template <class V>
    void fields(V& v) {
        v.required("structure", structure, "A structure of the *fixed* dataset.");
        v.optional("set", set, "");
        v.defaulted("margin_mm", margin_mm, "Dilation of the structure that defines the region, mm.");
    }
};

struct RegisterArgs {
    Side fixed;
    Side moving;
    // Has to be one of the words that parse_method knows, exactly as written: neither case nor
    // surrounding blanks are forgiven.
    std::string method = "elastix_rigid";
    // An absent value stays absent all the way through settings_of, which leaves the choice of a
    // default to the registration service instead of fixing one number here for every method.
    std::optional<std::uint32_t> levels, iterations, samples;
    std::optional<double> grid_spacing_mm;
    // Zero is a real threshold and not a way to say none, which is why this is optional.
    std::optional<float> fixed_threshold;
    // parse_metric reads an absent metric as `mean_squares`, but refuses an empty text.
    std::optional<std::string> metric;
    std::optional<double> regularization;
    std::optional<RegionArg> region;
    // `start` and `init` are separate requests. `start` names an earlier registration, whose
    // transform goes into the request's `refine`, while `init` fills the request's `start`.
    // `init_moving` is read only when `init` is a structure name; beside `auto` or `identity` it
    // has no effect.
    std::optional<std::string> start, init, init_moving;
    static constexpr std::string_view NAME = "RegisterArgs";
    template <class V>
    void fields(V& v) {
        v.required("fixed", fixed, "");
        v.required("moving", moving, "");
        v.defaulted("method", method, "`elastix_rigid`, `elastix_bspline` or `plastimatch_bspline`.");
        v.optional("levels", levels, "Resolution levels (elastix) or stages (plastimatch).");
        v.optional("iterations", iterations, "Iterations per level.");
        v.optional("samples", samples, "Spatial samples per iteration (elastix).");
        v.optional("grid_spacing_mm", grid_spacing_mm, "B-spline control-point spacing, mm.");
        v.optional("fixed_threshold", fixed_threshold,
                   "Fixed-image voxels below this value are not sampled (a crude body\nmask; CT default -500).");
        v.optional("metric", metric, "plastimatch: `mean_squares` or `mutual_information`.");
        v.optional("regularization", regularization, "plastimatch: bending-energy weight.");
        v.optional("region", region,
                   "Restrict the run to a structure of the fixed dataset: a local\n"
                   "registration (a rigid fit of one organ, or a deformable refinement).",
                   false);
        v.optional("start", start, "A `reg` handle of the same pair to refine rather than replace.");
        // Surrounding blanks are trimmed, and `cog` and `centre_of_gravity` are accepted too. The
        // keywords are tested before any structure lookup, so a structure that is itself called
        // `identity` cannot be chosen this way.
        v.optional("init", init,
                   "Where the search starts: `auto` (the identity when the images\n"
                   "overlap, otherwise their centres of gravity), `identity`,\n"
                   "`center_of_gravity`, or a structure name contoured on both datasets\n"
                   "(`init_moving` names it on the moving side when it differs) whose\n"
                   "centroids are matched. Two images of one patient in different frames\n"
                   "of reference do not overlap at the identity and need one of the\n"
                   "latter.");
        v.optional("init_moving", init_moving, "");
    }
};

struct RegArgs {
    std::string reg;
    static constexpr std::string_view NAME = "RegArgs";
    template <class V>
    void fields(V& v) {
        v.required("reg", reg, "A registration handle such as `reg1`.");
    }
};

struct PropagateArgs {
    std::string reg;
    // propagate refuses an empty list, whereas in GroupArgs an empty list is allowed and means
    // that nothing is carried.
    std::vector<StructureArg> structures;
    // Names the destination, and the source follows from it. If reg1 has ds1 fixed and ds2 moving,
    // `fixed` reads the structures from ds2 and lands them on ds1.
    std::string to;
    // Joined to the structure's name by a space: `Heart` taken from ds2 lands as `Heart (from
    // ds2)` by default.
    std::optional<std::string> suffix;
    // propagate holds this to the range 0 to 50 mm and reads NaN as 0. A radius of 3 mm bridges
    // gaps narrower than 6 mm.
    double close_mm = 0.0;
    bool fill = false;
    bool keep_shape = false;
    // Lifts the refusal and nothing more: the reply still carries the registration's verdict, its
    // held and failed flags and its warnings.
    bool accept_held = false;
    static constexpr std::string_view NAME = "PropagateArgs";
    template <class V>
    void fields(V& v) {
        v.required("reg", reg, "");
        v.required("structures", structures, "Structures of the *source* side (the side `to` is not).");
        v.required("to", to, "`fixed` or `moving`: where the structures land.");
        v.optional("suffix", suffix, "Suffix added to each landed name; default `(from dsN)`.");
        v.defaulted("close_mm", close_mm,
                    "After landing: morphological closing radius, mm (gaps narrower than\n"
                    "twice this are bridged; a cloud of pieces becomes one surface).");
        v.defaulted("fill", fill, "After landing (and closing): fill the interior, so a surface becomes\na solid.");
        v.defaulted("keep_shape", keep_shape,
                    "Carry each structure as a rigid body - the transform's best rigid\n"
                    "fit over the structure itself - so it keeps its shape and volume and\n"
                    "follows the deformation's local position and turn.");
        v.defaulted("accept_held", accept_held,
                    "Propagate through a registration that is held (it failed its checks, or\n"
                    "maps between two patients) as it is; it is refused otherwise.");
    }
};

struct GroupArgs {
    std::string dataset;
    std::string group;
    std::optional<std::string> source_dataset;
    std::optional<std::uint32_t> source_series;
    std::vector<StructureArg> structures;
    // Optional here, where RegisterArgs has a default word, so the tool can tell a client that
    // chose a method from one that did not.
    std::optional<std::string> method;
    std::optional<std::uint32_t> levels, iterations, samples;
    std::optional<double> grid_spacing_mm;
    // The switch for an anchored run. The margin, the landing name, `rigid_only` and `anchor_by`
    // all qualify the anchor and have no subject without it.
    std::optional<StructureArg> anchor;
    double anchor_margin_mm = 10.0;
    // With the default, `Heart` lands as `Heart_prop`, which keeps it apart from the phase's own
    // `Heart`, the contour it is checked against.
    std::optional<std::string> anchor_landed_as;
    bool rigid_only = false;
    double close_mm = 0.0;
    bool fill = false;
    bool keep_shape = false;
    std::optional<std::string> land;
    std::optional<std::string> anchor_by;
    static constexpr std::string_view NAME = "GroupArgs";
    template <class V>
    void fields(V& v) {
        v.required("dataset", dataset, "Dataset holding the 4D group.");
        v.required("group", group, "Group index (from list_4d_groups) or name.");
        v.optional("source_dataset", source_dataset,
                   "The dataset of the series the structures were drawn on (the moving\n"
                   "image). Defaults to `dataset`.");
        v.optional("source_series", source_series,
                   "The series the structures were drawn on. Absent: the series whose\n"
                   "images their structure set references (the group's phases first,\n"
                   "its default reference ahead), else the displayed series; the\n"
                   "result's `source` names it and how it was chosen.");
        v.defaulted("structures", structures,
                    "Structures of the source to carry onto every phase. Empty: register\nonly.", false);
        v.optional("method", method,
                   "`elastix_bspline` (default) or `plastimatch_bspline`; a rigid method\n"
                   "is refused, the phases differ by breathing. With an `anchor` this is\n"
                   "the refinement stage's method.");
        v.optional("levels", levels, "");
        v.optional("iterations", iterations, "");
        v.optional("samples", samples, "");
        v.optional("grid_spacing_mm", grid_spacing_mm, "");
        v.optional("anchor", anchor,
                   "A structure contoured on the source *and* on every phase (in each\n"
                   "phase's own structure set), for example the heart. The run is then\n"
                   "anchored on it: centroids matched first (the two images need not\n"
                   "overlap at all), a rigid registration sampling only the structure\n"
                   "plus `anchor_margin_mm`, then a local deformable refinement unless\n"
                   "`rigid_only`. The structure travels with the others and its overlap\n"
                   "with the phase's own contour is reported as the check. This is the\n"
                   "way to bring a cardiac CT onto a 4DCT.",
                   false);
        v.defaulted("anchor_margin_mm", anchor_margin_mm, "Dilation of the anchor that bounds the registration, mm.");
        v.optional("anchor_landed_as", anchor_landed_as,
                   "The name the propagated anchor lands under on each phase, next to\n"
                   "the phase's own contour; default `<anchor>_prop`.");
        v.defaulted("rigid_only", rigid_only, "Anchored run: stop after the rigid stage.");
        v.defaulted("close_mm", close_mm,
                    "After landing: morphological closing radius, mm (gaps narrower than\n"
                    "twice this are bridged; a cloud of pieces becomes one surface).");
        v.defaulted("fill", fill, "After landing (and closing): fill the interior, so a surface becomes\na solid.");
        v.defaulted("keep_shape", keep_shape,
                    "Carry each structure as a rigid body - the transform's best rigid\n"
                    "fit over the structure itself - so it keeps its shape and volume and\n"
                    "follows the deformation's local position and turn. For a small\n"
                    "target inside an organ whose outline the registration matched. An\n"
                    "anchor still follows the transform: it is the run's check.");
        v.optional("land", land,
                   "Where the propagated structures are filed on each phase:\n"
                   "`segmentation` (default; a new segmentation series bound to the\n"
                   "phase) or `structure_set` (contours appended to the phase's own RT\n"
                   "structure set, the one that references the phase's series; a new set\n"
                   "bound to it when there is none).");
        v.optional("anchor_by", anchor_by,
                   "Anchored run: what the registration compares. `contours` (default)\n"
                   "matches the anchor's surfaces through their signed distance maps,\n"
                   "indifferent to contrast agent and cardiac phase; `intensity` matches\n"
                   "the images inside the region.");
    }
};

struct MotionArgs {
    std::string dataset;
    std::string group;
    std::optional<std::string> reference_phase;
    std::vector<StructureArg> targets;
    std::optional<StructureArg> reference_structure;
    // The motion models are switched independently and are all on by default. `contoured` needs no
    // registration, so it is the cheap choice when each phase already has its contours.
    bool rigid = true;
    // Zero selects a different model instead of a tight region, so a fit on the bare structure
    // cannot be asked for with exactly 0.
    double local_rigid_margin_mm = 15.0;
    bool deformable = true;
    bool contoured = true;
    // An optional list, so an omitted list can be told from an empty one; the plain vectors in
    // these records cannot make that distinction.
    std::optional<std::vector<std::string>> phases;
    bool build_itv = true;
    double itv_margin_mm = 0.0;
    bool keep_phase_segs = false;
    // Registration overrides as in RegisterArgs: an empty one means that the client expressed no
    // choice.
    std::optional<std::uint32_t> levels, iterations, samples;
    std::optional<double> grid_spacing_mm;
    std::optional<float> fixed_threshold;
    static constexpr std::string_view NAME = "MotionArgs";
    template <class V>
    void fields(V& v) {
        v.required("dataset", dataset, "");
        v.required("group", group, "Group index or name.");
        v.optional("reference_phase", reference_phase,
                   "Reference phase label (for example `0%`); when omitted, the group's\ndefault if the structures are "
                   "drawn on it, else the first phase they\nare all drawn on.");
        v.required("targets", targets, "Target structures, on the reference phase.");
        v.optional("reference_structure", reference_structure,
                   "Structure whose motion the targets are compared with (typically the\nheart).", false);
        v.defaulted("rigid", rigid, "");
        v.defaulted("local_rigid_margin_mm", local_rigid_margin_mm,
                    "The rigid model fitted on each structure's own neighbourhood, the\n"
                    "structure dilated by this margin (mm). 0 is one global rigid body\n"
                    "per phase, which for a breathing patient finds the couch and reports\n"
                    "no motion.");
        v.defaulted("deformable", deformable, "");
        v.defaulted("contoured", contoured,
                    "The `as contoured` model: a target that every phase carries under\n"
                    "its own name (propagated there earlier, or drawn per phase) is read\n"
                    "phase by phase, with no registration. Applies to the targets and the\n"
                    "reference structure that every phase has.");
        v.optional("phases", phases,
                   "The phases taking part (labels such as `0%`); all of them when\n"
                   "omitted. The reference phase is always in.");
        v.defaulted("build_itv", build_itv, "");
        v.defaulted("itv_margin_mm", itv_margin_mm, "");
        v.defaulted("keep_phase_segs", keep_phase_segs, "Also file every propagated per-phase mask on its phase.");
        v.optional("levels", levels, "");
        v.optional("iterations", iterations, "");
        v.optional("samples", samples, "");
        v.optional("grid_spacing_mm", grid_spacing_mm, "");
        v.optional("fixed_threshold", fixed_threshold, "");
    }
};

}  // namespace qrv::mcp::tools
