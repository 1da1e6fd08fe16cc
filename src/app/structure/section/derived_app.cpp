/*
 * Recomputes structures that were built from other structures or segments, and tells whether each
 * still fits its operands. The recipe is encoded in the ROI's description together with a
 * fingerprint; refresh_derived hashes the operands as they are now and caches one status per ROI,
 * which derived_status then reads. An update collects masks and a fingerprint first, combines them
 * in a background job, and land_derived writes the contours back if the workspace still fits.
 * There is one job slot, so further updates wait in a queue that poll_derived drains one entry at
 * a time.
 */
#include "app/structure/section/derived_app.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "app/platform/shell.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/contour_edit.hpp"
#include "app/structure/tools/items.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/viewer/job_polls.hpp"
#include "masks/morphology.hpp"
#include "masks/segmentation.hpp"

namespace qrv::app::structedit {

namespace {

// Multiplier and start value of the hashes below. Fingerprints are stored with the recipes, so
// changing either number makes stored ones differ from fresh ones, and structures that were up to
// date would read as needing an update.
constexpr std::uint64_t kM = 0x1000000001b3ull;
constexpr std::uint64_t kS = 0xcbf29ce484222325ull;

// Counts millimetres in whole thousandths, so 12.3456 becomes 12346. NaN gives 0, and values at or
// beyond the 64-bit limits are pinned to them, because casting such a double to an integer is
// undefined.
std::uint64_t mm_word(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v * 1000.0);  // halves away from zero
    std::int64_t w;
    if (r >= 9.2233720368547758e18)
        w = std::numeric_limits<std::int64_t>::max();
    else if (r <= -9.2233720368547758e18)
        w = std::numeric_limits<std::int64_t>::min();
    else
        w = static_cast<std::int64_t>(r);
    return static_cast<std::uint64_t>(w);
}

loader::LoadedStudy* study_of(const editor::Editing& ctx, int ws) {
    if (ws < 0 || ws >= kWorkspaces) return nullptr;
    auto& s = ctx.model.slots[static_cast<std::size_t>(ws)];
    return s.study ? &*s.study : nullptr;
}

// Null for a bad workspace, a missing study or an index past the end. The job and the queue hold
// set and ROI indices across frames, so the indices are checked again at each use.
rtstruct::Roi* roi_at(const editor::Editing& ctx, int ws, std::size_t set, std::size_t roi) {
    auto* st = study_of(ctx, ws);
    if (!st || set >= st->structure_sets.size() || roi >= st->structure_sets[set].rois.size()) return nullptr;
    return &st->structure_sets[set].rois[roi];
}

bool set_locked(const editor::EditingView& ctx, int ws, std::size_t set) {
    const auto* st = study_of(ctx.model.slots, ws);
    return st && set < st->structure_sets.size() && st->structure_sets[set].approved;
}

void locked_text(const editor::Editing& ctx, int ws, std::size_t set) {
    ctx.model.notice = fmt::format("'{}' is locked. Unlock it in the RT structures list to change it.",
                                   study_of(ctx.model.slots, ws)->structure_sets[set].label);
}

}  // namespace

// Names must match exactly and the first hit wins, so when two sets hold the same name the
// selected set decides. The last member of the reference is the kind: 0 for a structure, 1 for a
// segment.
std::optional<ItemRef> resolve_dep(const editor::EditingView& ctx, int ws, std::string_view name) {
    const auto* st = study_of(ctx.model.slots, ws);
    if (!st) return std::nullopt;
    const std::size_t sel = ctx.model.slots[static_cast<std::size_t>(ws)].set;
    const auto in_set = [&](std::size_t c) -> std::optional<ItemRef> {
        const auto& rois = st->structure_sets[c].rois;
        for (std::size_t i = 0; i < rois.size(); ++i)
            if (rois[i].name == name) return ItemRef{c, i, 0};
        return std::nullopt;
    };
    if (sel < st->structure_sets.size())
        if (auto r = in_set(sel)) return r;
    for (std::size_t c = 0; c < st->structure_sets.size(); ++c)
        if (auto r = in_set(c)) return r;
    for (std::size_t c = 0; c < st->seg_series.size(); ++c) {
        const auto& segs = st->seg_series[c].segments;
        for (std::size_t i = 0; i < segs.size(); ++i)
            if (segs[i].name == name) return ItemRef{c, i, 1};
    }
    return std::nullopt;
}

namespace {

// The operands' geometry hashes met during one pass over a set, by (kind, container, item).
using OperandHashes = std::map<std::array<std::size_t, 3>, std::uint64_t>;

// Collects one hash per operand followed by its margins, then the recipe's own margin, and folds
// them in that order. The memo is keyed by position and knows nothing of later edits, so it must
// not outlive one pass.
Result<std::uint64_t> fingerprint_of(const editor::EditingView& ctx, int ws, const derived::Derived& expr,
                                     OperandHashes* memo) {
    const auto* st = study_of(ctx.model.slots, ws);
    if (!st) return fail(ErrorKind::NotFound, "no study");
    std::vector<std::uint64_t> words;
    const auto margin = [&](const structops::Margin& m) {
        for (double v : m.mm) words.push_back(mm_word(v));
    };
    for (const auto& dep : expr.deps) {
        const auto ref = resolve_dep(ctx, ws, dep.name);
        if (!ref) return fail(ErrorKind::NotFound, "'{}' is not in this workspace any more", dep.name);
        const std::array<std::size_t, 3> key{static_cast<std::size_t>(ref->kind), ref->container, ref->item};
        const auto known = memo ? memo->find(key) : OperandHashes::iterator{};
        std::uint64_t h;
        if (memo && known != memo->end()) {
            h = known->second;
        } else if (ref->kind == 0) {
            const auto& roi = st->structure_sets[ref->container].rois[ref->item];
            // The number of contours and of points in each go in with the coordinates, so moving a
            // point from the end of one contour to the start of the next also alters the input of
            // the hash.
            h = (static_cast<std::uint64_t>(roi.contours.size()) ^ kS) * kM;
            for (const auto& c : roi.contours) {
                h = (h ^ static_cast<std::uint64_t>(c.points.size())) * kM;
                for (const auto& p : c.points) {
                    h = (h ^ mm_word(p.x)) * kM;
                    h = (h ^ mm_word(p.y)) * kM;
                    h = (h ^ mm_word(p.z)) * kM;
                }
            }
        } else {
            const auto& mask = st->seg_series[ref->container].segments[ref->item].mask();
            const std::uint64_t n = mask.size();
            h = (n ^ kS) * kM;
            // A large mask is sampled: 26,214,400 voxels give a step of 6400 and so 4096 samples.
            // Below 4096 voxels the division gives 0, and the floor of 1 keeps the loop moving.
            // The count of set voxels, added afterwards, covers the whole mask.
            const std::uint64_t step = std::max<std::uint64_t>(n / 4096, 1);
            for (std::uint64_t off = 0; off < n; off += step)
                h = (h ^ (static_cast<std::uint64_t>(mask[off]) << (off % 56))) * kM;
            h = (h ^ static_cast<std::uint64_t>(morphology::count_set(mask))) * kM;
        }
        if (memo) memo->emplace(key, h);
        words.push_back(h);
        margin(dep.margin);
    }
    margin(expr.margin);
    std::uint64_t p = 0x9e3779b97f4a7c15ull;
    // The rotation ties each word to its place in the list. A result of 0 becomes 1, because
    // refresh_derived takes 0 to mean that no fingerprint was stored.
    for (std::size_t i = 0; i < words.size(); ++i) p = (p ^ std::rotl(words[i], static_cast<int>(i % 64))) * kM;
    return p == 0 ? 1 : p;
}

}  // namespace

Result<std::uint64_t> dep_fingerprint(const editor::EditingView& ctx, int ws, const derived::Derived& expr) {
    return fingerprint_of(ctx, ws, expr, nullptr);
}

// Rebuilds only when the revision counter or the selected set differs from the cached pair, so an
// edited operand shows up here only once model_revision has risen.
void refresh_derived(const editor::Editing& ctx, int ws) {
    if (ws < 0 || ws >= kWorkspaces) return;
    DerivedCache& c = ctx.struct_tools.derived_cache[static_cast<std::size_t>(ws)];
    const std::size_t sel = ctx.model.slots[static_cast<std::size_t>(ws)].set;
    if (c.built && c.counter == ctx.model.model_revision && c.set == sel) return;
    c.states.clear();
    const auto* st = study_of(ctx.model.slots, ws);
    // Operands shared by several derived structures are hashed once.
    OperandHashes memo;
    if (st && sel < st->structure_sets.size()) {
        for (const auto& roi : st->structure_sets[sel].rois) {
            const auto d = derived::Derived::decode(roi.description);
            if (!d) {
                // An ordinary structure gets an empty entry, which keeps the position in states
                // equal to the ROI index that derived_status looks up.
                c.states.emplace_back();
                continue;
            }
            if (d->overridden) {
                c.states.emplace_back(DerivedStatus::Overridden);
                continue;
            }
            // A stored 0 skips the hashing and ends as needs update. So does a failed fingerprint,
            // for instance when an operand was renamed or removed.
            const auto f = d->fingerprint != 0 ? fingerprint_of(ctx, ws, *d, &memo) : Result<std::uint64_t>(0);
            c.states.emplace_back(f && *f == d->fingerprint && d->fingerprint != 0 ? DerivedStatus::UpToDate
                                                                                   : DerivedStatus::NeedsUpdate);
        }
    }
    c.counter = ctx.model.model_revision;
    c.set = sel;
    c.built = true;
}

std::optional<DerivedStatus> derived_status(const editor::EditingView& ctx, int ws, std::size_t roi) {
    if (ws < 0 || ws >= kWorkspaces) return std::nullopt;
    const auto& c = ctx.struct_tools.derived_cache[static_cast<std::size_t>(ws)];
    return roi < c.states.size() ? c.states[roi] : std::nullopt;
}

const char* status_word(DerivedStatus s) {
    return s == DerivedStatus::UpToDate      ? "up to date"
           : s == DerivedStatus::NeedsUpdate ? "needs update"
                                             : "overridden by hand";
}
const char* status_glyph(DerivedStatus s) {
    return s == DerivedStatus::UpToDate ? "◉" : s == DerivedStatus::NeedsUpdate ? "■" : "▲";
}
std::array<std::uint8_t, 3> status_rgb(DerivedStatus s) {
    if (s == DerivedStatus::UpToDate) return {110, 200, 110};
    if (s == DerivedStatus::NeedsUpdate) return {235, 95, 95};
    return {235, 200, 80};
}

void write_derived(const editor::Editing& ctx, int ws, std::size_t set, std::size_t roi,
                   const std::optional<derived::Derived>& recipe) {
    if (rtstruct::Roi* r = roi_at(ctx, ws, set, roi)) r->description = recipe ? recipe->encode() : std::string();
    ++ctx.model.model_revision;
}

// Everything the job needs is gathered here and handed to the lambda, which reads nothing from the
// study. A running job, a missing ROI, recipe or image volume ends the call quietly; a locked set
// or an unusable operand leaves a message.
void start_derived_update(const editor::Editing& ctx, int ws, std::size_t set, std::size_t roi) {
    if (ctx.model.jobs[editor::kDerivedJob]) return;
    const rtstruct::Roi* r = roi_at(ctx, ws, set, roi);
    if (!r) return;
    const auto d = derived::Derived::decode(r->description);
    if (!d) return;
    if (set_locked(ctx, ws, set)) {
        locked_text(ctx, ws, set);
        return;
    }
    const auto* st = study_of(ctx.model.slots, ws);
    if (!st->volume) return;
    const volume::Grid grid = st->volume->grid();
    const std::string name = r->name;
    // Taken before the job starts, from the geometry the masks come from. If an operand is edited
    // while the job runs, the landed fingerprint no longer fits and the structure reads as needing
    // an update again.
    const auto fp = dep_fingerprint(ctx, ws, *d);
    if (!fp) {
        ctx.model.status = fmt::format("'{}' cannot be updated: {:#}.", name, fp.error());
        return;
    }
    structops::Recipe recipe;
    for (const auto& dep : d->deps) {
        const auto ref = resolve_dep(ctx, ws, dep.name);
        if (!ref) {
            ctx.model.status =
                fmt::format("'{}' cannot be updated: '{}' is not in this workspace any more.", name, dep.name);
            return;
        }
        auto mask = editor::operand_mask(ctx.model.slots, ws, *ref, grid);
        if (!mask) {
            ctx.model.status =
                fmt::format("'{}' cannot be updated: '{}' has nothing on this image series.", name, dep.name);
            return;
        }
        recipe.operands.push_back(structops::Operand{dep.name, std::move(*mask), dep.margin});
    }
    recipe.cleanup = d->cleanup;
    recipe.margin = d->margin;
    recipe.op = d->op;
    auto progress = std::make_shared<progress::Progress>();
    progress->set(fmt::format("Updating {}", name));
    const std::uint64_t fingerprint = *fp;
    ctx.model.jobs.start(
        editor::kDerivedJob, ws,
        [recipe = std::move(recipe), grid, name, ws, set, roi, fingerprint](progress::Progress& p) mutable {
            auto done = structops::combine(recipe, grid, p);
            if (!done) return std::pair{ws, Result<DerivedResult>(std::unexpected(done.error()))};
            return std::pair{ws, Result<DerivedResult>(DerivedResult{std::move(done->mask), name, grid, set, roi,
                                                                     fingerprint, done->volume_cm3})};
        },
        progress);
}

// With ROIs 2, 5 and 7 out of date and no job running, 2 starts at once and 5 and 7 are queued;
// during a job all three join the end of the queue. Structures overridden by hand are left out.
void update_all_derived(const editor::Editing& ctx, int ws) {
    if (ws < 0 || ws >= kWorkspaces) return;
    const std::size_t set = ctx.model.slots[static_cast<std::size_t>(ws)].set;
    refresh_derived(ctx, ws);
    std::vector<std::size_t> todo;
    const auto& states = ctx.struct_tools.derived_cache[static_cast<std::size_t>(ws)].states;
    for (std::size_t i = 0; i < states.size(); ++i)
        if (states[i] == DerivedStatus::NeedsUpdate) todo.push_back(i);
    if (todo.empty()) {
        ctx.model.notice = "Every derived structure here is up to date.";
        return;
    }
    auto& q = ctx.struct_tools.derived_queue;
    if (ctx.model.jobs[editor::kDerivedJob]) {
        // An update runs: every structure waits its turn behind what is queued already.
        for (std::size_t i : todo) q.push_back({static_cast<std::size_t>(ws), set, i});
        return;
    }
    q.clear();
    for (std::size_t k = 1; k < todo.size(); ++k) q.push_back({static_cast<std::size_t>(ws), set, todo[k]});
    start_derived_update(ctx, ws, set, todo[0]);
}

void land_derived(const editor::Editing& ctx, int ws, Result<DerivedResult> result) {
    if (!result) {
        report_failure("Derived structure", result.error(), ctx.model.status);
        return;
    }
    DerivedResult& r = *result;
    auto* st = study_of(ctx.model.slots, ws);
    // The mask is laid out on the grid the job started with, so it fits only an image with the
    // same grid and frame of reference.
    if (!st || !st->volume || st->volume->grid().voxel_count() == 0 || !st->volume->grid().matches(r.grid) ||
        st->volume->frame_of_reference_uid != r.grid.frame_of_reference_uid) {
        ctx.model.status = "The workspace changed while the structure was being updated; nothing was written.";
        return;
    }
    // Deleting ROIs during the job can put another structure at this index, which the name
    // comparison is there to catch. The lock is also tested again, as the set may have been
    // approved meanwhile.
    rtstruct::Roi* roi = roi_at(ctx, ws, r.set, r.roi);
    // Only the structure that was updated, still carrying its recipe, takes the result.
    if (!roi || roi->name != r.name) return;
    auto d = derived::Derived::decode(roi->description);
    if (!d) return;
    if (set_locked(ctx, ws, r.set)) {
        locked_text(ctx, ws, r.set);
        return;
    }
    // The segmentation only serves to trace contours from the mask. Its grey colour goes no
    // further, since the contours alone are taken over below.
    const auto seg = segmentation::Segmentation::from_mask(r.name, {200, 200, 200}, r.grid.dims, std::move(r.mask));
    rtstruct::Roi traced = segmentation::mask_to_roi(seg, st->volume->grid(), roi->number);
    d->fingerprint = r.fingerprint;
    d->overridden = false;
    roi->contours = std::move(traced.contours);
    write_derived(ctx, ws, r.set, r.roi, d);
    ctx.struct_tools.edit_stack.reset();
    ctx.struct_tools.interp.reset();
    ctx.model.notice = fmt::format("{} updated: {:.2f} cm³", r.name, r.cm3);
}

// Landing comes before the queue, so a queued structure that uses the one just updated is built
// from its new contours.
void poll_derived(const editor::Editing& ctx) {
    auto& t = ctx.struct_tools;
    if (ctx.model.jobs[editor::kDerivedJob] && ctx.shell) {
        auto value = poll_job(*ctx.shell, ctx.model.jobs[editor::kDerivedJob], "Derived structure", ctx.model.status);
        if (value) land_derived(ctx, value->first, std::move(value->second));
    }
    if (!ctx.model.jobs[editor::kDerivedJob] && !t.derived_queue.empty()) {
        const auto e = t.derived_queue.front();
        // The entry leaves the queue before it is started, so one that start_derived_update turns
        // down is not tried again and the next call moves on.
        t.derived_queue.erase(t.derived_queue.begin());
        start_derived_update(ctx, static_cast<int>(e[0]), e[1], e[2]);
    }
}

}  // namespace qrv::app::structedit

// The frame's poll of this feature's job.
namespace qrv::app {
namespace {
const jobs::Poll poll_derived_row{editor::kDerivedKind, jobs::Stage::Start, &structedit::poll_derived};
}  // namespace
}  // namespace qrv::app
