// The 4D phase cache: which phases a workspace shows, reading them all on a background thread,
// showing one from memory or loading it alone, and carrying the phase's objects along.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app/platform/shell.hpp"
#include "app/playback/context.hpp"
#include "app/playback/play.hpp"
#include "app/state/playback/state.hpp"
#include "app/state/windows/state.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/seg.hpp"
#include "app/viewer/job_polls.hpp"
#include "base/text.hpp"

namespace qrv::app::play {

namespace {

constexpr std::string_view kReading = "Reading the phases";

// Keeps the index in bounds by mapping a bad number to the nearest workspace (-1 becomes 0). A
// function that must refuse such a number therefore tests the range, or goes through fourd_phases,
// before it indexes.
std::size_t at(int ws) { return static_cast<std::size_t>(std::clamp(ws, 0, kWorkspaces - 1)); }

// Setting bit 0x20 folds upper case onto lower. Bytes of 0x80 and above are not alphanumeric here,
// so a non-ASCII letter counts as a word boundary.
bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The extent along a view's normal (slices, columns or rows).
std::size_t extent(const volume::Volume& v, int plane) {
    switch (plane) {
        // view_count in play.cpp maps planes to axes in the same way. The two have to agree, or a
        // run would step to slices that the clamp in install_phase_volume does not allow.
        case 1: return v.dims[0];
        case 2: return v.dims[1];
        default: return v.dims[2];
    }
}

// Empties a view's render keys so that it draws from the new volume; its textures are reused.
void redraw(ViewState& view) {
    view.image_key.reset();
    view.dose_key.reset();
    view.roi_key.reset();
    view.seg_key.reset();
    view.fusion_key.reset();
    view.field_key.reset();
}

}  // namespace

// Picks the first undissolved group that has the active series among its members and at least two
// phases present in the study. The active series may be a member of another role: the phases are
// still listed, but current_phase then finds none. `indices` and `labels` run in parallel and keep
// the member order, which is also the order of the cache.
std::optional<PhaseList> fourd_phases(const Slots& slots, int slot) {
    if (slot < 0 || slot >= kWorkspaces) return std::nullopt;
    const StudySlot& s = slots[at(slot)];
    if (!s.has_volume()) return std::nullopt;
    const loader::LoadedStudy& st = *s.study;
    for (const auto& g : st.fourd_groups) {
        if (g.dissolved) continue;
        // For each member, its position in the study's series, or empty when the study does not
        // have that series. An empty entry never equals active_series and is left out of the list.
        std::vector<std::optional<std::size_t>> index(g.members.size());
        bool shows = false;
        for (std::size_t m = 0; m < g.members.size(); ++m) {
            for (std::size_t k = 0; k < st.series.size(); ++k)
                if (st.series[k].series_instance_uid == g.members[m].series_uid) {
                    index[m] = k;
                    break;
                }
            if (index[m] == st.active_series) shows = true;
        }
        if (!shows) continue;
        PhaseList list;
        list.group = g.name;
        for (std::size_t m = 0; m < g.members.size(); ++m)
            if (g.members[m].role == fourd::Role::Phase && index[m]) {
                list.indices.push_back(*index[m]);
                list.labels.push_back(g.members[m].label);
            }
        // A group with fewer than two phases present does not end the search; a later group may
        // also hold the active series.
        if (list.indices.size() > 1) return list;
    }
    return std::nullopt;
}

// Gives the position among the phases and their count, not the series index: with indices {4, 7,
// 9} and series 7 active the result is (1, 3).
std::optional<std::pair<std::size_t, std::size_t>> current_phase(const Slots& slots, int slot) {
    const auto list = fourd_phases(slots, slot);
    if (!list) return std::nullopt;
    const std::size_t shown = slots[at(slot)].study->active_series;
    const auto it = std::find(list->indices.begin(), list->indices.end(), shown);
    if (it == list->indices.end()) return std::nullopt;
    return std::pair{static_cast<std::size_t>(it - list->indices.begin()), list->indices.size()};
}

// The cache is matched to the group by series UID at each position, so removing, adding or
// reordering phases makes it stale: cached A, B, C against a group now listing A, C, B fails at
// position 1. Series that merely move within the study do no harm, because the indices are looked
// up afresh on every call.
bool phase_cache_ready(const PlayingView& ctx, int slot) {
    if (slot < 0 || slot >= kWorkspaces) return false;
    const auto& cache = ctx.play.caches[at(slot)];
    if (!cache) return false;
    const auto list = fourd_phases(ctx.model.slots, slot);
    const auto& st = ctx.model.slots[at(slot)].study;
    if (!list || !st) return false;
    if (cache->volumes.size() != list->indices.size()) return false;
    const std::size_t n = std::min(cache->uids.size(), list->indices.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = list->indices[i];
        if (k >= st->series.size() || st->series[k].series_instance_uid != cache->uids[i]) return false;
    }
    return true;
}

// Phases times voxels times 2 bytes, taking the shown volume's size for every phase: 10 phases of
// 512 x 512 x 150 come to 786432000 bytes, or 750 MB. A list from fourd_phases implies a study
// with a volume, hence no further check before the dimensions are read.
std::optional<std::uint64_t> phase_cache_estimate(const PlayingView& ctx, int slot) {
    const auto list = fourd_phases(ctx.model.slots, slot);
    if (!list) return std::nullopt;
    const auto& d = ctx.model.slots[at(slot)].study->volume->dims;
    const unsigned __int128 bytes = static_cast<unsigned __int128>(list->indices.size()) * d[0] * d[1] * d[2] * 2;
    // Saturates instead of wrapping, so that an enormous product cannot come out small and pass
    // the budget test.
    return bytes > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                             : static_cast<std::uint64_t>(bytes);
}

// Units are binary (1 MB is 1048576 bytes), matching the shift that turns the budget into bytes.
// 1536 MB prints as "1.5 GB".
std::string size_text(std::uint64_t bytes) {
    const double mb = static_cast<double>(bytes) / 1048576.0;
    if (mb < 1024.0) return fmt::format("{:.0f} MB", mb);
    return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1073741824.0);
}

// Counts the voxels really held, so it can differ from the estimate when the phases are not all of
// one size.
std::uint64_t cache_bytes(const PhaseCache& cache) {
    std::uint64_t total = 0;
    for (const auto& v : cache.volumes)
        if (v) total += static_cast<std::uint64_t>(v->voxels.size()) * 2;
    return total;
}

// Checks everything on the calling side, then hands the read to the job table. While a phase read
// is running it returns at once and leaves `pending` as it is. The refusals that set a status
// message also drop `pending`, so that a read finishing later does not start a run that was turned
// down.
void start_phase_cache(const Playing& ctx, int slot) {
    PlayState& ps = ctx.play;
    if (ctx.model.jobs[kPhaseReadJob]) return;
    const auto list = fourd_phases(ctx.model.slots, slot);
    if (!list) {
        ctx.model.status = "This workspace is not showing a 4D group.";
        ps.pending.reset();
        return;
    }
    // Megabytes to bytes: 2048 becomes 2147483648. An estimate equal to the budget still passes.
    const std::uint64_t budget = static_cast<std::uint64_t>(ps.budget_mb) << 20;
    const auto estimate = phase_cache_estimate(ctx, slot);
    if (estimate && *estimate > budget) {
        ctx.model.status = fmt::format(
            "Reading the {} phases of {} would take about {}, over the {} the Playback module allows. Raise the "
            "budget there, or play the slices instead.",
            list->indices.size(), list->group, size_text(*estimate), size_text(budget));
        ps.pending.reset();
        return;
    }
    const auto& st = ctx.model.slots[at(slot)].study;
    if (!st) return;
    // The job works on copies of the series entries, because the study can change while the
    // background thread reads.
    std::vector<loader::SeriesInfo> series;
    series.reserve(list->indices.size());
    for (std::size_t k : list->indices)
        if (k < st->series.size()) series.push_back(st->series[k]);
    // Starts nothing if an index was out of range: with one series skipped, the labels would no
    // longer line up with the volumes.
    if (series.size() < list->indices.size()) return;
    auto progress = std::make_shared<progress::Progress>();
    ctx.model.jobs.start(
        kPhaseReadJob, {},
        [slot, group = list->group, labels = list->labels, series = std::move(series)](progress::Progress& p) mutable {
            return PhaseRead{slot, read_phases(std::move(group), series, std::move(labels), p)};
        },
        progress);
}

// All or nothing: a cancel or one failed phase discards what was read before it. A returned cache
// therefore has its UIDs, volumes and windows in step, one entry per series in the order given,
// and show_phase can use one index for all of them.
Result<PhaseCache> read_phases(std::string group, const std::vector<loader::SeriesInfo>& series,
                               std::vector<std::string> labels, progress::Progress& progress) {
    const std::size_t n = series.size();
    PhaseCache cache;
    cache.group = std::move(group);
    cache.uids.reserve(n);
    cache.volumes.reserve(n);
    cache.windows.reserve(n);
    cache.labels = std::move(labels);
    for (std::size_t i = 0; i < n; ++i) {
        if (progress.cancelled()) return std::unexpected(Error("cancelled", ErrorKind::Cancelled));
        const float lo = static_cast<float>(i) / static_cast<float>(n);
        // The full range is set again before `lo`, a fraction of the whole read, is reported. The
        // loader then gets only this phase's share: with 10 phases, i = 3 sets a start of 0.3 and
        // a width of 0.1.
        progress.set_range(0.0f, 1.0f);
        progress.report("", lo);
        progress.set_range(lo, 1.0f / static_cast<float>(n));
        progress.set(fmt::format("Reading phase {} of {} ({})", i + 1, n, cache.group));
        auto loaded = loader::load_series_volume(series[i], progress);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        cache.uids.push_back(series[i].series_instance_uid);
        cache.volumes.push_back(std::make_shared<const volume::Volume>(std::move(loaded->volume)));
        cache.windows.push_back(loaded->window);
    }
    return cache;
}

// Takes over a finished read. The result carries its own workspace number, since the user may have
// moved on meanwhile. A failed read returns before the assignment, so an earlier cache of that
// workspace stays.
void poll_phase_cache(const Playing& ctx) {
    PlayState& ps = ctx.play;
    if (!ctx.model.jobs[kPhaseReadJob] || ctx.shell == nullptr) return;
    auto value = poll_job(*ctx.shell, ctx.model.jobs[kPhaseReadJob], kReading, ctx.model.status);
    if (!value) return;
    if (!value->result) {
        report_failure(kReading, value->result.error(), ctx.model.status);
        return;
    }
    const int s = std::clamp(value->ws, 0, kWorkspaces - 1);
    ps.caches[at(s)] = std::move(*value->result);
    // Must follow the assignment: resuming goes through toggle_play, which tests whether this
    // cache is ready.
    resume_pending(ctx, s);
}

// Checks bounds but not UIDs, so call it only after phase_cache_ready has held for the slot;
// otherwise a stale cache could put another series' volume under this index. The study shares
// ownership of the cached volume, so no voxels are copied.
bool show_phase(const Playing& ctx, int slot, std::size_t i) {
    if (slot < 0 || slot >= kWorkspaces) return false;
    const auto list = fourd_phases(ctx.model.slots, slot);
    const auto& cache = ctx.play.caches[at(slot)];
    if (!list || !cache || i >= cache->volumes.size() || i >= cache->windows.size() || i >= list->indices.size() ||
        !cache->volumes[i])
        return false;
    const std::string label = i < cache->labels.size() ? cache->labels[i] : std::string();
    install_phase_volume(ctx, slot, cache->volumes[i], list->indices[i], label, cache->windows[i]);
    return true;
}

// Shows the phase at once from a ready cache. Otherwise it loads that single phase in the
// background, and finish_phase_switch installs it. If the load job is already busy, the request is
// dropped rather than queued.
void goto_phase(const Playing& ctx, int slot, std::size_t i) {
    if (phase_cache_ready(ctx, slot) && show_phase(ctx, slot, i)) return;
    const auto list = fourd_phases(ctx.model.slots, slot);
    if (!list || i >= list->indices.size() || ctx.model.jobs[kLoadJob]) return;
    const auto& st = ctx.model.slots[at(slot)].study;
    const std::size_t k = list->indices[i];
    if (!st || k >= st->series.size()) return;
    loader::SeriesInfo info = st->series[k];
    auto progress = std::make_shared<progress::Progress>();
    ctx.model.jobs.start(
        kLoadJob, {},
        [slot, k, info = std::move(info)](progress::Progress& p) {
            auto r = loader::load_series_volume(info, p);
            auto out = std::make_unique<Result<VolumeTriple>>(
                r ? Result<VolumeTriple>(VolumeTriple{std::make_shared<const volume::Volume>(std::move(r->volume)),
                                                      r->window, std::move(r->warnings)})
                  : Result<VolumeTriple>(std::unexpected(std::move(r.error()))));
            // The UID travels with the index so that finish_phase_switch can tell whether `k`
            // still names the series that was read.
            return LoadResult{PhaseLoaded{slot, k, std::move(out), info.series_instance_uid}};
        },
        progress);
}

// Phases of the group on show take the goto_phase route, which keeps the study and can use the
// cache. Other series, including members of the group that are not phases, go through the viewer's
// ordinary switch.
void show_series(const Playing& ctx, int slot, std::size_t series) {
    if (const auto list = fourd_phases(ctx.model.slots, slot)) {
        const auto& ix = list->indices;
        if (const auto it = std::find(ix.begin(), ix.end(), series); it != ix.end()) {
            goto_phase(ctx, slot, static_cast<std::size_t>(it - ix.begin()));
            return;
        }
    }
    ctx.calls.start_series_switch(slot, series);
}

void finish_phase_switch(const Playing& ctx, PhaseLoaded& loaded) {
    if (!loaded.result) return;
    if (!*loaded.result) {
        ctx.model.status = fmt::format("{:#}", loaded.result->error());
        return;
    }
    const int s = std::clamp(loaded.ws, 0, kWorkspaces - 1);
    const auto& st = ctx.model.slots[at(s)].study;
    // The tree may have removed or moved series while the phase loaded: install only while the
    // index still names the series that was read.
    if (!st || loaded.index >= st->series.size() || st->series[loaded.index].series_instance_uid != loaded.uid) return;
    // The first undissolved group holding the series gives the label. Without one it stays empty,
    // and install_phase_volume then leaves the dose selection alone.
    std::string label;
    for (const auto& g : st->fourd_groups) {
        if (g.dissolved) continue;
        const auto m = std::find_if(g.members.begin(), g.members.end(),
                                    [&](const fourd::Member& x) { return x.series_uid == loaded.uid; });
        if (m != g.members.end()) {
            label = m->label;
            break;
        }
    }
    VolumeTriple& t = **loaded.result;
    install_phase_volume(ctx, s, std::move(t.volume), loaded.index, label, t.window);
}

// Both routes to a phase, cached and freshly loaded, end here. The volume and active series are
// swapped first, because the steps after them read the new state: the carried objects are chosen
// by the new series, and the cursor and slices are clamped to the new size.
void install_phase_volume(const Playing& ctx, int slot, std::shared_ptr<const volume::Volume> volume, std::size_t k,
                          const std::string& label, std::pair<float, float> window) {
    if (slot < 0 || slot >= kWorkspaces || !volume) return;
    bool others = false;
    for (int j = 0; j < kWorkspaces; ++j)
        if (j != slot && ctx.model.slots[at(j)].study) others = true;
    StudySlot& s = ctx.model.slots[at(slot)];
    if (!s.study) return;
    PlayState& ps = ctx.play;
    loader::LoadedStudy& st = *s.study;
    // Has to be read before the volume is replaced. Zeros stand for no earlier volume, so that any
    // real size counts as a change.
    const auto old_dims = st.volume ? st.volume->dims : std::array<std::size_t, 3>{0, 0, 0};
    st.volume = std::move(volume);
    st.active_series = k;
    if (k < st.series.size()) {
        const std::string& uid = st.series[k].series_instance_uid;
        if (ps.carry_structures)
            for (std::size_t i = 0; i < st.structure_sets.size(); ++i)
                if (st.structure_sets[i].referenced_series_uid == uid) {
                    // Visibility is reset only when the set changes, so ROIs hidden by the user
                    // stay hidden while phases share one set. A new set needs a list of its own
                    // length. If no set refers to the series, the former choice stays.
                    if (i != s.set) {
                        s.set = i;
                        s.roi_visible.assign(st.structure_sets[i].rois.size(), true);
                    }
                    break;
                }
        if (ps.carry_segmentations)
            for (std::size_t i = 0; i < st.seg_series.size(); ++i)
                if (st.seg_series[i].referenced_series_uid == uid) {
                    s.seg_series = i;
                    break;
                }
    }
    // Doses are matched by name, not by series reference. The first match wins, and without one
    // the current dose stays selected.
    if (!label.empty() && ps.carry_dose)
        for (std::size_t i = 0; i < st.doses.size(); ++i)
            if (dose_is_for_phase(st.doses[i].label, label)) {
                s.dose = i;
                break;
            }
    const auto& dims = st.volume->dims;
    // Pulls the cursor inside a smaller volume: going from 150 to 120 slices, 149 becomes 119. The
    // lower bound of 1 keeps an empty axis from wrapping around at the subtraction.
    if (dims != old_dims)
        for (std::size_t a = 0; a < 3; ++a)
            s.cursor[a] = std::min(s.cursor[a], static_cast<double>(std::max<std::size_t>(dims[a], 1) - 1));
    for (ViewState& view : s.views) {
        const std::size_t n = extent(*st.volume, view.plane);
        view.slice = std::min(view.slice, n == 0 ? 0 : n - 1);
        redraw(view);
    }
    // The display window is a single value for all workspaces, so the phase's own window is
    // applied only when no other workspace has a study open.
    if (!others) ctx.window = window;
    // Comes last, once the new volume and the carried segmentation series are in place.
    editor::rebind_seg_series(ctx.calls.host().editing(), slot);
}

// A cached volume that is on screen survives, as the study shares it. The workspace's phase run
// and any pending one end here, since they depend on the cache.
void free_phase_cache(const Playing& ctx, int slot) {
    if (slot < 0 || slot >= kWorkspaces) return;
    ctx.play.caches[at(slot)].reset();
    stop_phases_of(ctx, slot);
}

// Looks for the label as a whole word, ignoring ASCII case. "0%" is refused in "Dose 50%" because
// a digit stands before it, and "5%" in "Dose 2.5%" because of the point; "T1" is refused in "T10"
// by the character after it.
bool dose_is_for_phase(std::string_view name, std::string_view label) {
    const std::string_view trimmed = text::trim(label);
    // An empty needle would match everywhere without moving `from` on, so the loop below relies on
    // this check.
    if (trimmed.empty()) return false;
    const std::string needle = ascii_lower(trimmed);
    const std::string hay = ascii_lower(name);
    std::size_t from = 0;
    while (from <= hay.size()) {
        const std::size_t pos = hay.find(needle, from);
        if (pos == std::string::npos) return false;
        const std::size_t end = pos + needle.size();
        const bool before_ok =
            pos == 0 || (!ascii_alnum(static_cast<unsigned char>(hay[pos - 1])) && hay[pos - 1] != '.');
        const bool after_ok = end >= hay.size() || !ascii_alnum(static_cast<unsigned char>(hay[end]));
        if (before_ok && after_ok) return true;
        // A refused match does not end the search: in "50% of 0%" the label "0%" fails at position
        // 1 and is accepted at position 7.
        from = end;
    }
    return false;
}

}  // namespace qrv::app::play

// The frame's poll of this feature's job.
namespace qrv::app {
namespace {
const jobs::Poll poll_phase_read_row{play::kPhaseReadKind, jobs::Stage::Start, &play::poll_phase_cache};
}  // namespace
}  // namespace qrv::app
