/*
 * Measures every structure of a workspace into one table row each, with volumes, grey levels and a
 * Dice value against a chosen reference, and shows the table in a window that can save it as CSV.
 * `stats_window` computes the rows only while the dialog is marked dirty, draws them, and then
 * turns the body's output into a new dirty mark, a save or a close. ROIs are measured on the
 * volume's grid and segments on their own series' grid, so a reference mask is brought onto the
 * matching grid before voxels are compared. A change of the model's revision only raises a
 * warning; the rows stay as computed until something marks the dialog dirty.
 */
#include "app/windows/stats_win.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/state/windows/state.hpp"
#include "app/structure/tools/context.hpp"
#include "app/viewer/menu_entries.hpp"
#include "app/viewer/window_turns.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <imgui.h>

#include "app/state/windows/context.hpp"
#include "app/structure/section/derived_app.hpp"
#include "app/structure/tools/items.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/widgets/detach.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/rows.hpp"
#include "app/widgets/table.hpp"
#include "app/widgets/widgets.hpp"
#include "app/widgets/window_common.hpp"
#include "app/windows/analysis_state.hpp"
#include "app/windows/tool_rows.hpp"
#include "base/fsio.hpp"
#include "base/par.hpp"
#include "contours/contours.hpp"
#include "contours/rt_surface.hpp"
#include "masks/dicomseg.hpp"
#include "masks/segmentation.hpp"

namespace qrv::app::stats_win {

namespace {

// The window's state, open while set; kept among the tool windows' states by its type.
std::optional<StatsDialog>& dialog_of(const windows::Context& ctx) {
    // Returns a reference to the stored optional: assigning to it opens the window and `reset()`
    // closes it.
    return ctx.windows.tools.kept<std::optional<StatsDialog>>();
}

}  // namespace

namespace fs = std::filesystem;

namespace {

// A reference carried onto a lattice: copied when the lattices match, resampled otherwise.
Reference mapped(const Reference& r, const volume::Grid& onto) {
    if (r.grid.matches(onto)) return Reference{r.mask, onto, r.label};
    // The result has the voxel order and length of `onto`, which `dice_of` needs because it
    // compares the two masks index by index.
    return Reference{dicomseg::resample_mask(r.mask, r.grid, onto), onto, r.label};
}

// 2·|A∩B| / (|A| + |B|) in one parallel pass; none for different lengths or an empty mask.
std::optional<double> dice_of(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return std::nullopt;
    // Each chunk covers 65536 voxels and has its own entry in `counts`, so the parallel workers
    // share no counter and need no lock. The division rounds up: 150000 voxels give 3 chunks, the
    // last one from 131072 to 150000.
    constexpr std::size_t kChunk = 1 << 16;
    const std::size_t chunks = (a.size() + kChunk - 1) / kChunk;
    std::vector<std::array<std::uint64_t, 3>> counts(chunks, {0, 0, 0});
    par::for_each_index(chunks, [&](std::size_t c) {
        const std::size_t lo = c * kChunk, hi = std::min(a.size(), lo + kChunk);
        std::uint64_t na = 0, nb = 0, ni = 0;
        for (std::size_t i = lo; i < hi; ++i) {
            // A voxel counts as inside for any non-zero byte. The booleans then add 0 or 1 to the
            // counts.
            const bool x = a[i] != 0, y = b[i] != 0;
            na += x;
            nb += y;
            ni += x && y;
        }
        counts[c] = {na, nb, ni};
    });
    std::uint64_t na = 0, nb = 0, ni = 0;
    for (const auto& c : counts) {
        na += c[0];
        nb += c[1];
        ni += c[2];
    }
    // An empty mask on either side gives no value rather than 0, and this also keeps the division
    // below from being 0 / 0.
    if (na == 0 || nb == 0) return std::nullopt;
    // With 1000 and 800 voxels of which 720 are shared, this is 1440 / 1800 = 0.8.
    return 2.0 * static_cast<double>(ni) / static_cast<double>(na + nb);
}

// The item of the other study that a row of name `n` is measured against: the first ROI of that
// exact name, else the first segment of it.
std::optional<ItemRef> same_name(const loader::LoadedStudy& other, const std::string& n) {
    // Names are compared exactly, including case. The last member of the returned item is its
    // kind, 0 for an ROI and 1 for a segment, which `reference_mask` uses to choose the list to
    // look in.
    for (std::size_t s = 0; s < other.structure_sets.size(); ++s)
        for (std::size_t r = 0; r < other.structure_sets[s].rois.size(); ++r)
            if (other.structure_sets[s].rois[r].name == n) return ItemRef{s, r, 0};
    for (std::size_t s = 0; s < other.seg_series.size(); ++s)
        for (std::size_t g = 0; g < other.seg_series[s].segments.size(); ++g)
            if (other.seg_series[s].segments[g].name == n) return ItemRef{s, g, 1};
    return std::nullopt;
}

// What the rows of one computation share.
struct Context {
    // Not owned: it points to the caller's choice, which has to outlive the rows being computed.
    const DiceRef* ref = nullptr;
    // Also null when the chosen workspace is the one being tabulated or holds no study; the rows
    // then get no Dice.
    const loader::LoadedStudy* other = nullptr;  // SameName: the other workspace's study
    // Needed only for the workspace letter in the reference's label.
    int other_ws = 0;
};

// The Dice value of one row with the label of what it was measured against. In same-name mode the
// reference is looked up and built for this row; otherwise `prepared` serves all rows and must
// already lie on `grid`. Any step that finds nothing leaves the row without a value.
std::optional<std::pair<double, std::string>> dice_step(const Context& c, std::span<const std::uint8_t> mask,
                                                        const volume::Grid& grid, const std::string& name,
                                                        const std::optional<Reference>& prepared) {
    if (std::holds_alternative<DiceNothing>(*c.ref)) return std::nullopt;
    std::optional<Reference> r;
    if (std::holds_alternative<DiceSameName>(*c.ref)) {
        if (!c.other) return std::nullopt;
        const auto item = same_name(*c.other, name);
        if (!item) return std::nullopt;
        auto found = reference_mask(*c.other, *item, true, c.other_ws);
        if (!found) return std::nullopt;
        r = mapped(*found, grid);
        const auto d = dice_of(mask, r->mask);
        if (!d) return std::nullopt;
        return std::pair{*d, r->label};
    }
    // Unset when the chosen structure could not be found or turned into a mask.
    if (!prepared) return std::nullopt;
    const auto d = dice_of(mask, prepared->mask);
    if (!d) return std::nullopt;
    return std::pair{*d, prepared->label};
}

// A point: at least one contour, each of type "POINT" or of one point, the first not empty.
bool is_point(const rtstruct::Roi& r) {
    // This check also protects the caller: `roi_row` reads the first point of the first contour
    // without testing again.
    if (r.contours.empty() || r.contours.front().points.empty()) return false;
    return std::all_of(r.contours.begin(), r.contours.end(),
                       [](const rtstruct::Contour& c) { return c.geometric_type == "POINT" || c.points.size() == 1; });
}

// Rows keep a `DerivedState`, while the editor's words, glyphs and colours take a `DerivedStatus`;
// this function and `status_of` convert between them. A value outside the enumerators becomes
// `NeedsUpdate`.
DerivedState state_of(structedit::DerivedStatus s) {
    switch (s) {
        case structedit::DerivedStatus::UpToDate: return DerivedState::UpToDate;
        case structedit::DerivedStatus::NeedsUpdate: return DerivedState::NeedsUpdate;
        case structedit::DerivedStatus::Overridden: return DerivedState::Overridden;
    }
    return DerivedState::NeedsUpdate;
}

structedit::DerivedStatus status_of(DerivedState s) {
    switch (s) {
        case DerivedState::UpToDate: return structedit::DerivedStatus::UpToDate;
        case DerivedState::NeedsUpdate: return structedit::DerivedStatus::NeedsUpdate;
        case DerivedState::Overridden: return structedit::DerivedStatus::Overridden;
    }
    return structedit::DerivedStatus::NeedsUpdate;
}

// Builds the row of one ROI. `stats_rows` calls it in parallel, so it only reads the shared
// arguments and writes to its own row.
StatRow roi_row(const Context& c, const rtstruct::Roi& r, const volume::Grid& g, const volume::Volume& v,
                const std::optional<Reference>& prepared) {
    StatRow row;
    row.name = r.name;
    row.roi_type = r.interpreted_type;
    row.colour = r.color;
    // A point encloses no volume. It returns with its position only, leaving surface volume, grey
    // levels and Dice unset.
    if (is_point(r)) {
        const auto& p = r.contours.front().points.front();
        row.format = "point";
        row.point_mm = std::array<double, 3>{p.x, p.y, p.z};
        row.points = 1;
        return row;
    }
    row.format = "contours";
    const auto stack = contours::Stack::from_roi(r, g);
    auto mask = segmentation::rasterize_roi(g, r);
    // An ROI that cannot be rasterized still gets a row: the all-zero mask yields 0 voxels, no
    // grey levels and no Dice.
    if (!mask) mask.emplace(g.voxel_count(), 0);
    const auto [voxels, grey] = measure(*mask, g.dims, &v);
    row.voxels = voxels;
    row.grey = grey;
    // The spacing is in millimetres, hence the 1000 to get cm³. 12000 voxels of 1 × 1 × 2.5 mm are
    // 30000 mm³, shown as 30.00 cm³.
    row.voxel_cm3 = static_cast<double>(voxels) * (g.spacing.x * g.spacing.y * g.spacing.z) / 1000.0;
    // Taken from the contours and the slice spacing, not from the mask, so it can differ from the
    // voxel figure above.
    row.surface_cm3 = rt_surface::surface_volume_cm3(r, g.spacing.z);
    // A slice counts once, however many rings it has, and only if one of them has at least three
    // points; fewer enclose no area.
    for (const auto& s : stack.slices)
        if (std::any_of(s.region.rings.begin(), s.region.rings.end(),
                        [](const contours::Poly& p) { return p.points.size() >= 3; }))
            ++row.slices;
    // Counts the points of all contours, including those that added no slice above.
    for (const auto& ct : r.contours) row.points += ct.points.size();
    row.dice = dice_step(c, *mask, g, r.name, prepared);
    return row;
}

}  // namespace

// Counts the non-zero voxels of a mask and, where the volume fits it, collects their minimum, mean
// and maximum grey level in one pass. The count is returned even when grey levels cannot be given.
std::pair<std::uint64_t, std::optional<std::array<double, 3>>> measure(std::span<const std::uint8_t> mask,
                                                                       std::array<std::size_t, 3> dims,
                                                                       const volume::Volume* volume) {
    if (dims[1] == 0 || dims[2] == 0) return {0, std::nullopt};
    // Limits the pass to the shorter of the mask and the stated dimensions, so a short mask is not
    // read past its end.
    const std::size_t n = std::min(mask.size(), dims[0] * dims[1] * dims[2]);
    // Grey levels are read by the mask's own index, which is meaningful only when the volume has
    // the same dimensions and enough voxels.
    const bool with_grey = volume && volume->dims == dims && volume->voxels.size() >= n;
    std::uint64_t count = 0;
    // Starting from plus and minus infinity lets the first voxel visited set both limits.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo, sum = 0.0;
    auto visit = [&](std::size_t i) {
        if (!mask[i]) return;
        ++count;
        if (with_grey) {
            const double v = volume->voxels[i];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            sum += v;
        }
    };
    // Masks are mostly empty: eight clear bytes at a time are passed over in one test.
    std::size_t i = 0;
    // Copying into a word reads eight bytes without any demand on alignment. A word that is not
    // zero has its bytes visited one by one. With 20 voxels, two words cover 0 to 15 and the loop
    // after this one takes 16 to 19.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, mask.data() + i, 8);
        if (word == 0) continue;
        for (std::size_t k = i; k < i + 8; ++k) visit(k);
    }
    for (; i < n; ++i) visit(i);
    // Without a voxel the mean would divide by zero and the limits would still be infinite.
    if (!with_grey || count == 0) return {count, std::nullopt};
    return {count, std::array<double, 3>{lo, sum / static_cast<double>(count), hi}};
}

// Turns an item into a mask with its grid and label. A segment brings its own series' grid; an ROI
// is rasterized on its study's volume and so needs one. Indices are checked because the item may
// have been removed since it was chosen.
std::optional<Reference> reference_mask(const loader::LoadedStudy& study, const ItemRef& item, bool with_letter,
                                        int w) {
    std::optional<Reference> out;
    if (item.kind == 1) {
        if (item.container >= study.seg_series.size()) return std::nullopt;
        const auto& series = study.seg_series[item.container];
        if (item.item >= series.segments.size()) return std::nullopt;
        const auto& seg = series.segments[item.item];
        out = Reference{seg.mask(), series.grid, seg.name};
    } else {
        if (item.container >= study.structure_sets.size()) return std::nullopt;
        const auto& set = study.structure_sets[item.container];
        if (item.item >= set.rois.size() || !study.volume) return std::nullopt;
        const auto grid = study.volume->grid();
        auto mask = segmentation::rasterize_roi(grid, set.rois[item.item]);
        // Unlike in `roi_row`, a failed rasterization gives no reference at all, so the rows show
        // no Dice.
        if (!mask) return std::nullopt;
        out = Reference{std::move(*mask), grid, set.rois[item.item].name};
    }
    // The letter tells equal names from different workspaces apart: "Heart" from workspace index 1
    // becomes "Heart (B)".
    if (with_letter) out->label = fmt::format("{} ({})", out->label, workspace_letter(w));
    return out;
}

// The rows of all structure sets in order, followed by those of all segmentation series. Without a
// volume the result is empty, because the ROIs are rasterized and measured on its grid.
std::vector<StatRow> stats_rows(const windows::Context& app, int ws, const DiceRef& ref) {
    const loader::LoadedStudy* study = study_of(app.model.slots, ws);
    if (!study || !study->volume) return {};
    const volume::Volume& v = *study->volume;
    const volume::Grid g = v.grid();

    Context c;
    c.ref = &ref;
    std::optional<Reference> rg;
    if (const auto* s = std::get_if<DiceSameName>(&ref)) {
        // A structure compared with its own workspace would find itself, so `other` stays null
        // there and the same-name rows get no Dice.
        if (s->ws != ws) c.other = study_of(app.model.slots, s->ws);
        c.other_ws = s->ws;
    } else if (const auto* s = std::get_if<DiceStructure>(&ref)) {
        // One structure for all rows is built and mapped once here, not once per row. Its label
        // gets a letter only when it comes from another workspace.
        if (const auto* st = study_of(app.model.slots, s->ws))
            if (auto r = reference_mask(*st, s->item, s->ws != ws, s->ws)) rg = mapped(*r, g);
    }

    std::vector<StatRow> rows;
    const std::size_t current = app.model.slots[static_cast<std::size_t>(ws)].set;
    for (std::size_t k = 0; k < study->structure_sets.size(); ++k) {
        const auto& set = study->structure_sets[k];
        // The ROIs are measured in parallel. The results have to be in ROI order, since the loop
        // below uses the index in `part` as the ROI's index.
        auto part = par::map(set.rois, [&](const rtstruct::Roi& r) { return roi_row(c, r, g, v, rg); });
        // Only the current set's recipes are kept by the editor's cache.
        const auto& cache = app.struct_tools.derived_cache[static_cast<std::size_t>(ws)];
        // The status lookup takes only a workspace and an ROI index. Both tests make sure that the
        // index refers to this set; rows of other sets keep no derived state.
        if (k == current && cache.built && cache.set == current)
            for (std::size_t i = 0; i < part.size(); ++i)
                if (const auto s = structedit::derived_status(app.calls.host().editing(), ws, i))
                    part[i].derived = state_of(*s);
        std::move(part.begin(), part.end(), std::back_inserter(rows));
    }
    for (const auto& series : study->seg_series) {
        // A series can have a grid of its own. Grey levels are measured only when it matches the
        // volume's grid, but voxel count and volume are given either way.
        const bool m = series.grid.matches(g);
        std::optional<Reference> rs;
        // The shared reference lies on the volume's grid. It is mapped once per series, and copied
        // unchanged when the grids match.
        if (rg) rs = m ? rg : std::optional<Reference>(mapped(*rg, series.grid));
        auto part = par::map(series.segments, [&](const segmentation::Segmentation& seg) {
            // A segment has no contours, so type, surface volume, slices and points keep their
            // defaults, and the table shows "-" for the last three.
            StatRow row;
            row.name = seg.name;
            row.colour = seg.color;
            row.format = "voxels";
            const auto [voxels, grey] = measure(seg.mask(), series.grid.dims, m ? &v : nullptr);
            row.voxels = voxels;
            row.grey = grey;
            const auto& sp = series.grid.spacing;
            row.voxel_cm3 = static_cast<double>(voxels) * (sp.x * sp.y * sp.z) / 1000.0;
            row.dice = dice_step(c, seg.mask(), series.grid, seg.name, rs);
            return row;
        });
        std::move(part.begin(), part.end(), std::back_inserter(rows));
    }
    return rows;
}

// The text shown for a reference. A structure is looked up in the same candidate list that fills
// the combo, so the two labels agree; "(gone)" appears when its study or the structure itself is
// no longer there.
std::string dice_ref_label(const Model& model, const DiceRef& ref) {
    if (const auto* s = std::get_if<DiceSameName>(&ref))
        return fmt::format("the same name in workspace {}", workspace_letter(s->ws));
    if (const auto* s = std::get_if<DiceStructure>(&ref)) {
        if (!study_of(model.slots, s->ws)) return "(gone)";
        for (const auto& [item, label] : editor::combine_candidates(model.slots, s->ws))
            if (item == s->item) return fmt::format("{}: {}", workspace_letter(s->ws), label);
        return "(gone)";
    }
    return "(nothing)";
}

// Quotes a cell only when it holds a comma, a quote or a line break, and doubles the quotes inside
// it. The text a"b,c becomes "a""b,c".
std::string csv_cell(std::string_view s) {
    if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
    std::string out = "\"";
    for (const char ch : s) {
        if (ch == '"') out += '"';
        out += ch;
    }
    out += '"';
    return out;
}

// Names are quoted in every case, and a double quote inside becomes a single one instead of being
// doubled: 5" ring is written as "5' ring".
std::string quoted_name(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) out += ch == '"' ? '\'' : ch;
    out += '"';
    return out;
}

// Writes the header and one line per row, 15 cells each. Every branch below has to write the same
// number of commas whether its value is present or not, or the later cells move under the wrong
// heading. Numbers go through `fmt` without a locale, so a decimal comma cannot split a cell.
std::string stats_csv(const std::vector<StatRow>& rows) {
    std::string out =
        "name,type,format,surface_based_cm3,voxels_based_cm3,voxels,slices,points,grey_min,grey_mean,grey_max,dice,"
        "dice_reference,derived,point_mm\n";
    for (const auto& r : rows) {
        out += quoted_name(r.name);
        out += ',' + csv_cell(r.roi_type);
        out += ',' + std::string(r.format);
        out += ',' + (r.surface_cm3 ? fmt::format("{:.2f}", *r.surface_cm3) : std::string());
        out += fmt::format(",{:.2f},{},{},{}", r.voxel_cm3, r.voxels, r.slices, r.points);
        // Missing grey levels leave three empty cells, and a missing Dice leaves two, for the
        // value and its reference.
        if (r.grey)
            out += fmt::format(",{:.2f},{:.2f},{:.2f}", (*r.grey)[0], (*r.grey)[1], (*r.grey)[2]);
        else
            out += ",,,";
        if (r.dice)
            out += fmt::format(",{:.4f},{}", r.dice->first, quoted_name(r.dice->second));
        else
            out += ",,";
        out += ',' + std::string(r.derived ? structedit::status_word(status_of(*r.derived)) : "");
        // The three coordinates share one cell, separated by spaces.
        out += ',' + (r.point_mm
                          ? fmt::format("{:.3f} {:.3f} {:.3f}", (*r.point_mm)[0], (*r.point_mm)[1], (*r.point_mm)[2])
                          : std::string());
        out += '\n';
    }
    return out;
}

// Asks for a file name and writes the finished text to it. The text is captured when the picker is
// requested, so later changes to the table do not reach the file.
void save_csv(const windows::Context& app, std::string title, std::string default_name, std::string text,
              ErrorSlot where) {
    pick::Ask ask{pick::Ask::Save{std::move(default_name), std::nullopt, pick::Filter{"CSV", {"csv"}}}};
    app.calls.choose_for(&Host::tool_windows, std::move(title), std::move(ask),
                         [text = std::move(text), where](const windows::Context& a, std::vector<fs::path> paths) {
                             if (paths.empty()) return;
                             const fs::path& p = paths.back();
                             std::optional<std::string> closed;
                             // The error slot is looked up only once a path has been chosen, as
                             // the window may be closed by then. Without one, the local `closed`
                             // takes its place and the failure is still passed to `report`
                             // together with the viewer's status.
                             std::optional<std::string>* error = where != nullptr ? where(a) : nullptr;
                             if (error == nullptr) error = &closed;
                             if (auto st = fsio::write_atomic(p, text); !st) {
                                 windows::detail::report(*error, a.model.status,
                                                         fmt::format("Could not write {}: {}", p.string(), st.error()));
                                 return;
                             }
                             // A successful write clears the message of an earlier failed one.
                             error->reset();
                         });
}

// ---- the window ------------------------------------------------------------------------------

void open_stats_dialog(const windows::Context& app) {
    // Starts from fresh state even if the window is already open, so rows, reference and error are
    // all replaced.
    StatsDialog d;
    d.workspace = app.model.first_volume_slot();
    d.dice_ref = DiceNothing{};
    // Searches the other workspaces for a default reference, starting after the current one and
    // wrapping round: from workspace 1 the order is 2, 3, 0. Workspace 0 counts as open without a
    // flag. The first open one ends the search and is chosen only if it holds a study.
    for (int k = 1; k < kWorkspaces; ++k) {
        const int w = (d.workspace + k) % kWorkspaces;
        if (w != 0 && !app.model.open[static_cast<std::size_t>(w)]) continue;
        if (app.model.slots[static_cast<std::size_t>(w)].study) d.dice_ref = DiceSameName{w};
        break;
    }
    d.computed_at = app.model.model_revision;
    // No rows are computed here; the mark makes the first frame of `stats_window` do it.
    d.dirty = true;
    dialog_of(app) = std::move(d);
}

namespace {

// What the user asked for during one frame. `stats_window` acts on it after drawing, so the rows
// do not change while they are being listed.
struct BodyOut {
    std::optional<int> workspace;
    bool recompute = false;
    bool save = false;
    bool close = false;
};

// Converts 0 to 255 colour components to ImGui's 0 to 1 range, fully opaque.
ImVec4 rgb(int r, int g, int b) {
    return ImVec4(static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f, 1.0f);
}

void cell(std::string_view s) { widgets::text(s); }

constexpr const char* kSurfaceTip =
    "The volume enclosed by a closed triangle surface reconstructed from the contours: neighbouring slices joined by "
    "strips of triangles, the first and last capped half a slice beyond with a shrunken copy of the end contour, and "
    "any gap left where a contour splits between slices closed. It owes nothing to this image's lattice. The "
    "formulas are in docs/volumes.md. For a point of interest this is its position instead.";
constexpr const char* kVoxelTip =
    "The volume of the mask, once the contours are drawn onto this image's own lattice: the number of voxels whose "
    "centre falls inside, times the voxel volume. This is what every tool that works on voxels actually carries - "
    "propagation, DVH, the registration regions - so it is the figure those agree with.\n\nIt reads larger than the "
    "surface for a small structure, because the voxels run a full half slice past the end contours where the "
    "surface tapers to a cap, and for one made of many small pieces; smaller for one thinner than a voxel, which can "
    "fall between the centres entirely. On a compact organ the two agree to a fraction of a per cent.";

// Draws the controls and the table. The chosen reference is written straight into `d`; everything
// else is returned for `stats_window` to act on.
BodyOut body(const windows::Context& app, StatsDialog& d, const std::array<bool, 4>& avail,
             const std::vector<int>& others, const std::vector<std::pair<DiceRef, std::string>>& candidates) {
    BodyOut out;
    const int n_avail = static_cast<int>(std::count(avail.begin(), avail.end(), true));
    // With a single workspace available there is nothing to choose between, so the row is left
    // out.
    if (n_avail >= 2) out.workspace = rows::workspace_row(d.workspace, avail, true);
    ImGui::PushTextWrapPos(0.0f);
    widgets::weak_text(
        "Volume twice over - surface-based, inside a closed surface reconstructed from the contours, and "
        "voxels-based, the voxels they fill. They disagree by a few per cent on a coarse series, more on a small "
        "structure, and neither number is wrong.");
    ImGui::PopTextWrapPos();
    // Kept so that the comparison after the combo can tell a new choice from picking the same
    // entry again, which should not recompute the table.
    const DiceRef before = d.dice_ref;
    widgets::text("Dice against:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(260.0f);
    const std::string shown = glyphs::map(dice_ref_label(app.model, d.dice_ref));
    if (ImGui::BeginCombo("##dice_ref", shown.c_str())) {
        auto entry = [&](const DiceRef& v, const std::string& text) {
            const std::string m = glyphs::map(text);
            if (ImGui::Selectable(m.c_str(), v == d.dice_ref)) d.dice_ref = v;
        };
        entry(DiceNothing{}, "(nothing)");
        for (int w : others) entry(DiceSameName{w}, fmt::format("the same name in workspace {}", workspace_letter(w)));
        int k = 0;
        for (const auto& [v, text] : candidates) {
            // Two structures can have the same label, and ImGui identifies entries by their text;
            // the running number keeps them apart.
            ImGui::PushID(k++);
            entry(v, text);
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    widgets::tip(
        "What every row's Dice is measured against: the structure of the same name in another workspace (a "
        "propagation or a second observer), or one structure for all rows (an auto-segmentation against the manual "
        "one). Contours are rasterized onto this workspace's lattice first.");
    if (!(d.dice_ref == before)) out.recompute = true;
    // The rows are not recomputed on their own after an edit. The warning stays until they are
    // computed again, for example with Refresh.
    if (d.computed_at != app.model.model_revision) {
        const ImVec4 amber = app.theme == settings::Theme::Light ? rgb(146, 98, 0) : rgb(240, 190, 60);
        ImGui::PushStyleColor(ImGuiCol_Text, amber);
        widgets::text("⚠ A structure has changed since this table was computed.");
        ImGui::PopStyleColor();
    }
    ImGui::Separator();
    // The 10 has to equal both the entries in `heads` and the cells written for each row; a new
    // column needs a change in all three places.
    if (widgets::begin_table("stats_grid", 10, d.rows.size(), 420.0f)) {
        struct Head {
            const char* text;
            const char* tip;
        };
        const Head heads[] = {{"Structure", nullptr},
                              {"Type", nullptr},
                              {"Format",
                               "What the geometry is kept as: contours (an RT structure), voxels (a segment) or a "
                               "point."},
                              {"Surface-based", kSurfaceTip},
                              {"Voxels-based", kVoxelTip},
                              {"Slices", "How many slices carry contours."},
                              {"Points", "Contour points in the whole structure."},
                              {"Grey (min / mean / max)", nullptr},
                              {"Dice", nullptr},
                              {"Derived", nullptr}};
        ImGui::TableNextRow();
        for (const auto& h : heads) {
            ImGui::TableNextColumn();
            widgets::min_width();
            ImGui::PushFont(glyphs::font(glyphs::Face::Heading));
            widgets::text(h.text);
            ImGui::PopFont();
            if (h.tip) widgets::tip(h.tip);
        }
        for (const auto& r : d.rows) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ImGui::PushStyleColor(ImGuiCol_Text, rgb(r.colour[0], r.colour[1], r.colour[2]));
            widgets::text("■");
            ImGui::PopStyleColor();
            ImGui::SameLine();
            cell(r.name);
            ImGui::TableNextColumn();
            cell(r.roi_type);
            ImGui::TableNextColumn();
            cell(r.format);
            ImGui::TableNextColumn();
            // A point shows its position in the surface column and "-" in the voxel column, since
            // it has no volume to report.
            if (r.point_mm)
                cell(fmt::format("{:.1f}, {:.1f}, {:.1f} mm", (*r.point_mm)[0], (*r.point_mm)[1], (*r.point_mm)[2]));
            else
                cell(r.surface_cm3 ? fmt::format("{:.2f} cm³", *r.surface_cm3) : "-");
            ImGui::TableNextColumn();
            cell(r.point_mm ? "-" : fmt::format("{:.2f} cm³", r.voxel_cm3));
            ImGui::TableNextColumn();
            // Zero is shown as "-", which is what segments and points get here.
            cell(r.slices ? std::to_string(r.slices) : "-");
            ImGui::TableNextColumn();
            cell(r.points ? std::to_string(r.points) : "-");
            ImGui::TableNextColumn();
            cell(r.grey ? fmt::format("{:.0f} / {:.0f} / {:.0f}", (*r.grey)[0], (*r.grey)[1], (*r.grey)[2]) : "-");
            ImGui::TableNextColumn();
            if (r.dice) {
                cell(fmt::format("{:.3f}", r.dice->first));
                widgets::tip(fmt::format("against {}", r.dice->second));
            } else {
                cell("-");
            }
            ImGui::TableNextColumn();
            if (r.derived) {
                const auto s = status_of(*r.derived);
                const auto c = structedit::status_rgb(s);
                ImGui::PushStyleColor(ImGuiCol_Text, rgb(c[0], c[1], c[2]));
                cell(fmt::format("{} {}", structedit::status_glyph(s), structedit::status_word(s)));
                ImGui::PopStyleColor();
            } else {
                cell("-");
            }
        }
        widgets::end_table();
    }
    if (d.rows.empty()) widgets::text("This workspace has no structures yet.");
    ImGui::Separator();
    // Combined with `|=` because a new Dice reference may already have asked for a recompute; a
    // plain assignment would lose that.
    out.recompute |= tool_rows::button(app, "structure_details", "Refresh");
    ImGui::SameLine();
    out.save = tool_rows::button(app, "structure_details", "Save CSV", !d.rows.empty());
    ImGui::SameLine();
    out.close = tool_rows::button(app, "structure_details", "Close");
    windows::detail::error_line(d.error);
    return out;
}

}  // namespace

// One frame of the window: recompute if dirty, gather the choices, draw, then act. A change made
// in the body marks the dialog dirty, so its new rows appear in the next frame.
void stats_window(const windows::Context& app) {
    if (!dialog_of(app)) return;
    StatsDialog& d = *dialog_of(app);
    if (d.dirty) {
        // Has to run before `stats_rows`, which takes the derived states from the cache that this
        // call refreshes.
        structedit::refresh_derived(app.calls.host().editing(), d.workspace);
        d.rows = stats_rows(app, d.workspace, d.dice_ref);
        // Read after the refresh and the computation, so a revision step made during them does not
        // raise the warning at once.
        d.computed_at = app.model.model_revision;
        d.dirty = false;
    }
    std::array<bool, 4> avail{};
    // A study alone is not enough: workspaces other than 0 must also be open to be offered.
    for (int w = 0; w < kWorkspaces; ++w)
        avail[static_cast<std::size_t>(w)] = app.model.slots[static_cast<std::size_t>(w)].study &&
                                             (w == 0 || app.model.open[static_cast<std::size_t>(w)]);
    std::vector<int> others;
    std::vector<std::pair<DiceRef, std::string>> candidates;
    for (int w = 0; w < kWorkspaces; ++w) {
        if (!avail[static_cast<std::size_t>(w)]) continue;
        if (w != d.workspace) others.push_back(w);
        // The current workspace is included, so all rows can be measured against one of its own
        // structures.
        for (auto& [item, label] : editor::combine_candidates(app.model.slots, w))
            candidates.emplace_back(DiceStructure{w, item}, fmt::format("{}: {}", workspace_letter(w), label));
    }
    bool open = true;
    BodyOut out;
    {
        windows::detail::RectScope rects(app.item_rects);  // the error line is found by the checks
        detach::tool_window(*ImGui::GetCurrentContext(), "structure_details", "📋 Structure details", open,
                            detach::Options{ImVec2(700.0f, 0.0f), true},
                            [&] { out = body(app, d, avail, others, candidates); });
    }
    if (out.workspace) {
        d.workspace = *out.workspace;
        d.dirty = true;
    }
    if (out.recompute) d.dirty = true;
    // Saves the rows as they are shown, without recomputing them. The callback looks the dialog up
    // again instead of using `d`, because the window can be closed while the file name is being
    // chosen.
    if (out.save)
        save_csv(app, "Save the structure table", "structure_details.csv", stats_csv(d.rows),
                 [](const windows::Context& a) { return dialog_of(a) ? &dialog_of(a)->error : nullptr; });
    // Stays last: `d` refers to the stored dialog, and resetting it leaves that reference
    // dangling.
    if (out.close || !open) dialog_of(app).reset();
}

}  // namespace qrv::app::stats_win

// The window's turn among the tool windows.
namespace qrv::app {
namespace {
void structure_details_turn(const windows::Context& ctx) {
    if (!ctx.windows.tools.kept<std::optional<stats_win::StatsDialog>>()) return;
    // Recorded only when the dialog exists, and before it is drawn, so the name is there even if
    // this frame closes the window.
    ctx.dialogs.drawn.emplace_back("structure_details");
    stats_win::stats_window(ctx);
}
const windows::Turn structure_details_turn_row{"structure_details", 100, &structure_details_turn};
}  // namespace
}  // namespace qrv::app

// The Tools menu's entry that opens the window.
namespace qrv::app {
namespace {
// The entry is tied to a loaded volume, matching `stats_rows`, which returns no rows for a
// workspace without one.
const windows::MenuEntry stats_menu{windows::MenuRow{
    "Tools", 20, "📋 Structure details",
    "One row per structure: volume surface-based and voxels-based, the Dice against a reference, the grey "
    "levels inside it, what the geometry costs in slices and points, and whether a derived structure still "
    "matches its recipe. With CSV export.",
    [](const windows::Context& c) { return c.model.any_volume(); },
    [](const windows::Context& c) { stats_win::open_stats_dialog(c); }}};
}  // namespace
}  // namespace qrv::app
