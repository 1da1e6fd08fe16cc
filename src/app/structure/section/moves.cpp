/*
 * Moves the selected structure, by a rigid transform or by dragging, and logs and sums up the
 * steps. Both kinds of edit find the structure through selected_key, get a working stack, push an
 * undo snapshot, change the stack and flush it. A StructKey ties log entries and the remembered
 * origin to one structure by its indices and identifiers. A drag runs through start, step and end
 * in that order, sharing hand_undo and axis_drag_mm in struct_tools. The drawn axis is held in
 * voxel indices and converted to patient coordinates for reading, setting and its text file.
 */
#include "app/structure/section/moves.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "app/structure/tools/context.hpp"
#include "app/structure/tools/contour_edit.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "base/fsio.hpp"

namespace qrv::app::structedit {

namespace {

// Null for a workspace outside 0 to kWorkspaces - 1. The check precedes the cast, which would turn
// a negative number into a huge index.
const StudySlot* slot_at(const editor::EditingView& ctx, int ws) {
    if (ws < 0 || ws >= kWorkspaces) return nullptr;
    return &ctx.model.slots[static_cast<std::size_t>(ws)];
}

// Checks the indices only, not the identifiers in the key; key_holds does that. Callers here
// dereference the result unchecked because their key has just come from selected_key, which tested
// the same bounds.
const rtstruct::Roi* roi_at(const editor::EditingView& ctx, const StructKey& k) {
    const StudySlot* s = slot_at(ctx, k.ws);
    if (!s || !s->study || k.set >= s->study->structure_sets.size()) return nullptr;
    const auto& set = s->study->structure_sets[k.set];
    if (k.roi >= set.rois.size()) return nullptr;
    return &set.rois[k.roi];
}

std::string sum3(const Vec3d& v) { return fmt::format("x {:+.1f} y {:+.1f} z {:+.1f}", v[0], v[1], v[2]); }

void join(std::string& out, const std::string& part) {
    if (!out.empty()) out += "; ";
    out += part;
}

}  // namespace

// Scales voxel indices by the spacing, so the line lies in the grid's own millimetre frame,
// without its origin or orientation. From (10, 10, 5) to (10, 10, 15) at 1 x 1 x 3 mm, the point
// is (10, 10, 15) and the direction (0, 0, 1).
std::optional<std::pair<Vec3d, Vec3d>> DrawnAxis::line_mm(const Vec3d& sp) const {
    const Vec3d p{a[0] * sp[0], a[1] * sp[1], a[2] * sp[2]};
    const Vec3d d{(b[0] - a[0]) * sp[0], (b[1] - a[1]) * sp[1], (b[2] - a[2]) * sp[2]};
    const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // Written as a negated comparison so that a NaN length is refused as well as a zero one.
    if (!(n > 1e-6)) return std::nullopt;
    return std::pair{p, Vec3d{d[0] / n, d[1] / n, d[2] / n}};
}

// Adds up shifts and turns by their frame of reference and multiplies scales. The angles are a
// per-axis tally of the steps, not one combined rotation.
MoveSummary MoveSummary::of(const std::vector<MoveEvent>& events) {
    double a = 0.0, t = 0.0, s = 100.0;
    Vec3d S{0, 0, 0}, R{0, 0, 0}, H{0, 0, 0};
    bool drawn = false, image = false, hand = false, cross = false;
    for (const auto& e : events) {
        const auto& v = e.step.v;
        switch (e.step.kind) {
            case MoveStep::AlongAxis:
                a += v[0];
                drawn = true;
                break;
            case MoveStep::AboutAxis:
                t += v[0];
                drawn = true;
                break;
            case MoveStep::Shift:
                for (int i = 0; i < 3; ++i) S[i] += v[i];
                image = true;
                break;
            case MoveStep::Rotation:
                for (int i = 0; i < 3; ++i) R[i] += v[i];
                image = true;
                break;
            case MoveStep::Scale:
                // Scales are percentages of the current size, so they multiply: 110 followed by 90
                // gives 99.0, not 100.
                s *= v[0] / 100.0;
                image = true;
                break;
            // Adds no numbers, only the word "crosshair" to the list of references.
            case MoveStep::ToCrosshair: cross = true; break;
            case MoveStep::Hand:
                for (int i = 0; i < 3; ++i) H[i] += v[i];
                hand = true;
                break;
        }
    }
    MoveSummary out;
    std::vector<std::string> words;
    if (drawn) words.emplace_back("drawn axis");
    if (image) words.emplace_back("image axes");
    if (hand) words.emplace_back("hand");
    if (cross) words.emplace_back("crosshair");
    for (const auto& w : words) out.relative_to += (out.relative_to.empty() ? "" : " + ") + w;
    const auto nonzero = [](const Vec3d& v) { return v[0] != 0.0 || v[1] != 0.0 || v[2] != 0.0; };
    // Steps that cancel out leave no figure, though their frame stays in relative_to: +5 and -5
    // along the axis show "drawn axis" with no shift. A hand move is listed even when its sum is
    // zero.
    if (drawn && a != 0.0) join(out.shift_mm, fmt::format("axis {:+.1f}", a));
    if (image && nonzero(S)) join(out.shift_mm, sum3(S));
    if (hand) join(out.shift_mm, "hand " + sum3(H));
    if (drawn && t != 0.0) join(out.rotation_deg, fmt::format("axis {:+.1f}", t));
    if (image && nonzero(R)) join(out.rotation_deg, sum3(R));
    // The tolerance absorbs rounding in the product, so 125 followed by 80 counts as unscaled.
    if (std::abs(s - 100.0) > 1e-9) out.scale_pct = fmt::format("{:.1f}", s);
    return out;
}

// Also requires a volume, which roi_at does not. The edits below rely on this when they
// dereference the study's volume after getting a key.
std::optional<StructKey> selected_key(const editor::EditingView& ctx, int ws) {
    const StudySlot* s = slot_at(ctx, ws);
    if (!s || !s->has_volume() || s->set >= s->study->structure_sets.size()) return std::nullopt;
    const auto& set = s->study->structure_sets[s->set];
    if (s->edit_roi >= set.rois.size()) return std::nullopt;
    return StructKey{ws, s->set, s->edit_roi, set.sop_instance_uid, set.rois[s->edit_roi].number};
}

// Indices alone can point at another structure once one has been removed, so the set's UID and the
// ROI number must match too. If the key has index 2 and number 5, and index 2 now holds number 6,
// the result is false.
bool key_holds(const Model& model, const StructKey& key) {
    const StudySlot* s = key.ws >= 0 && key.ws < kWorkspaces ? &model.slots[static_cast<std::size_t>(key.ws)] : nullptr;
    if (!s || !s->study || key.set >= s->study->structure_sets.size()) return false;
    const auto& set = s->study->structure_sets[key.set];
    return key.roi < set.rois.size() && set.sop_instance_uid == key.set_uid &&
           set.rois[key.roi].number == key.roi_number;
}

// Records a step that has already been carried out; it does not move anything itself. The undo
// serial links the entry to the snapshot taken for the step. Without a selection nothing is
// logged.
void log_move(const editor::Editing& ctx, int ws, MoveStep step, std::uint64_t undo) {
    const auto key = selected_key(ctx, ws);
    if (!key) return;
    auto& t = ctx.struct_tools;
    t.move_log.push_back(MoveEvent{step, roi_at(ctx, *key)->name, *key, undo});
    ++t.moves;
}

void remember_origin(const editor::Editing& ctx, int ws) {
    const auto key = selected_key(ctx, ws);
    if (!key) return;
    auto& o = ctx.struct_tools.move_origin;
    // A second call for the same structure keeps the first origin, so call this before the move.
    // There is one place for it: another structure replaces what was remembered.
    if (o && o->key == *key) return;
    o = MoveOrigin{roi_at(ctx, *key)->contours, *key};
}

// Removes the log entries of this structure only. Its contours and the remembered origin are not
// touched, and the counter rises even if nothing matched.
void reset_moves(const editor::Editing& ctx, const StructKey& key) {
    auto& t = ctx.struct_tools;
    std::erase_if(t.move_log, [&](const MoveEvent& e) { return e.key == key; });
    ++t.moves;
}

// Covers the structure moved last, under the name it had then. For a log of A, B, A, the two
// entries of A are summed and B is left out.
std::optional<std::pair<std::string, MoveSummary>> move_summary(const editor::StructTools& tools) {
    const auto& log = tools.move_log;
    if (log.empty()) return std::nullopt;
    const MoveEvent& last = log.back();
    std::vector<MoveEvent> mine;
    for (const auto& e : log)
        if (e.key == last.key) mine.push_back(e);
    return std::pair{last.name, MoveSummary::of(mine)};
}

// Zero means that there is no snapshot, the same value that hand_undo uses for a drag that has not
// moved anything yet.
std::uint64_t newest_undo(const editor::EditingView& ctx) {
    return ctx.struct_tools.roi_undo.empty() ? 0 : ctx.struct_tools.roi_undo.back().serial;
}

// True only if the structure was changed. An exact identity is turned away first, so it leaves no
// undo entry. The step is not logged here.
bool rigid_edit(const editor::Editing& ctx, int ws, const geometry::Rigid& rigid) {
    if (rigid.rotation == geometry::kIdentity3 && rigid.translation.x == 0.0 && rigid.translation.y == 0.0 &&
        rigid.translation.z == 0.0)
        return false;
    const auto key = selected_key(ctx, ws);
    if (!key) return false;
    if (editor::selected_set_locked(editor::drawing(ctx), ws)) {
        editor::locked_notice(editor::drawing(ctx), ws);
        return false;
    }
    auto& t = ctx.struct_tools;
    // Keeps the axis of the stack being worked on in this workspace, and uses axis 2 if there is
    // none.
    const unsigned axis = t.edit_stack && t.edit_stack->ws == ws ? t.edit_stack->stack.axis : 2u;
    if (!editor::working_stack(editor::drawing(ctx), ws, key->set, key->roi, axis)) return false;
    const volume::Volume& v = *ctx.model.slots[static_cast<std::size_t>(ws)].study->volume;
    // The moved stack is made apart from the current one and checked before the snapshot is
    // pushed, so a failed move changes no contours and adds no undo entry.
    auto moved = t.edit_stack->stack.rigid_moved(v.dims, v.spacing, rigid);
    if (!moved) {
        ctx.model.status = fmt::format("{:#}", moved.error());
        return false;
    }
    // Must come before the flush, so that the snapshot holds the contours as they were before the
    // move.
    editor::push_roi_undo(editor::drawing(ctx), ws, key->set, key->roi);
    t.edit_stack->stack = std::move(*moved);
    t.edit_stack->stack.prune();
    t.dirty_z.reset();
    editor::flush_edit(editor::drawing(ctx));
    t.interp.reset();
    return true;
}

// Uses the same frame as DrawnAxis::line_mm, voxel index times spacing, so the two can be
// combined. The stack is built afresh from the ROI, not taken from the working stack. Without a
// selection the result is all zeros, which looks the same as a centroid at the origin.
Vec3d edit_centroid_mm(const editor::EditingView& ctx, int ws, const Vec3d& sp) {
    const auto key = selected_key(ctx, ws);
    if (!key) return {0.0, 0.0, 0.0};
    const auto grid = ctx.model.slots[static_cast<std::size_t>(ws)].study->volume->grid();
    const auto c = contours::Stack::from_roi(*roi_at(ctx, *key), grid).centroid3();
    return {c.x * sp[0], c.y * sp[1], c.z * sp[2]};
}

// Empty unless the axis was drawn in this very workspace, because its indices have meaning only in
// that grid.
std::optional<AxisPoints> axis_patient(const editor::EditingView& ctx, int ws) {
    const auto& ax = ctx.struct_tools.axis;
    const StudySlot* s = slot_at(ctx, ws);
    if (!ax || ax->ws != ws || !s || !s->has_volume()) return std::nullopt;
    const auto g = s->study->volume->grid();
    const auto p = [&](const Vec3d& q) {
        const auto r = g.position(q[0], q[1], q[2]);
        return Vec3d{r.x, r.y, r.z};
    };
    return AxisPoints{p(ax->a), p(ax->b)};
}

void set_axis_patient(const editor::Editing& ctx, int ws, const AxisPoints& points) {
    const StudySlot* s = slot_at(ctx, ws);
    if (!s || !s->has_volume()) return;
    const auto g = s->study->volume->grid();
    const auto v = [&](const Vec3d& q) {
        const auto r = g.index_of({q[0], q[1], q[2]});
        return Vec3d{r.x, r.y, r.z};
    };
    ctx.struct_tools.axis = DrawnAxis{ws, v(points.first), v(points.second)};
    // Keeps the axis usable while draw_axis is off; see axis_usable.
    ctx.struct_tools.keep_axis = true;
}

bool axis_usable(const editor::EditingView& ctx, int ws) {
    const auto& t = ctx.struct_tools;
    if (!(t.draw_axis || t.keep_axis) || !t.axis || t.axis->ws != ws) return false;
    const auto& a = t.axis->a;
    const auto& b = t.axis->b;
    // Measured in voxels, not millimetres, which is enough to tell whether the two ends coincide.
    return std::hypot(b[0] - a[0], b[1] - a[1], b[2] - a[2]) > 1e-6;
}

// Clears what an earlier drag left behind before any check, so a refused start leaves no old
// serial or remainder. The origin is remembered here, before the first step changes the contours.
bool hand_drag_start(const editor::Editing& ctx, int ws) {
    auto& t = ctx.struct_tools;
    t.hand_undo = 0;
    t.axis_drag_mm = 0.0;
    if (!selected_key(ctx, ws)) return false;
    if (editor::selected_set_locked(editor::drawing(ctx), ws)) {
        editor::locked_notice(editor::drawing(ctx), ws);
        return false;
    }
    remember_origin(ctx, ws);
    return true;
}

void hand_drag_step(const editor::Editing& ctx, int ws, const Vec3d& shift_mm) {
    auto& t = ctx.struct_tools;
    const auto key = selected_key(ctx, ws);
    if (!key || editor::selected_set_locked(editor::drawing(ctx), ws)) return;
    const StudySlot& s = ctx.model.slots[static_cast<std::size_t>(ws)];
    const volume::Volume& v = *s.study->volume;
    const Vec3d sp{v.spacing.x, v.spacing.y, v.spacing.z};
    const unsigned axis = t.edit_stack && t.edit_stack->ws == ws ? t.edit_stack->stack.axis : 2u;
    // Along the stack axis only whole slices move; the remainder waits for the next frames.
    Vec3d d = shift_mm;
    // With 3 mm slices and 1 mm per frame, the first frame rounds to no slice and keeps 1 mm. The
    // second reaches 2 mm, moves one slice and keeps -1 mm, which the third frame brings to zero.
    // The lower limit on the spacing prevents a division by zero.
    const double along = t.axis_drag_mm + d[axis];
    const double slices = std::round(along / std::max(sp[axis], 1e-9));
    d[axis] = slices * sp[axis];
    t.axis_drag_mm = along - d[axis];
    // Adds the raw motion to this drag's own entry, and only while that entry is still the newest
    // in the log. Before the first real movement there is no entry, and the waiting motion is held
    // in axis_drag_mm.
    auto add_to_entry = [&] {
        if (t.hand_undo != 0 && !t.move_log.empty() && t.move_log.back().step.kind == MoveStep::Hand &&
            t.move_log.back().undo == t.hand_undo)
            for (std::size_t i = 0; i < 3; ++i) t.move_log.back().step.v[i] += shift_mm[i];
    };
    if (d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0) {
        add_to_entry();
        return;
    }
    if (!editor::working_stack(editor::drawing(ctx), ws, key->set, key->roi, axis)) return;
    // One drag shares one snapshot and one log entry. If the snapshot is no longer in the undo
    // list, for instance after an undo in mid-drag, the next movement starts a new pair.
    const bool first = t.hand_undo == 0 || ctx.struct_tools.roi_undo.empty() ||
                       std::none_of(ctx.struct_tools.roi_undo.begin(), ctx.struct_tools.roi_undo.end(),
                                    [&](const RoiSnapshot& r) { return r.serial == t.hand_undo; });
    if (first) editor::push_roi_undo(editor::drawing(ctx), ws, key->set, key->roi);
    t.edit_stack->stack.translate_mm({d[0], d[1], d[2]}, {sp[0], sp[1], sp[2]}, v.dims);
    t.edit_stack->stack.prune();
    t.dirty_z.reset();
    editor::flush_edit(editor::drawing(ctx));
    t.interp.reset();
    // The log holds the pointer's unrounded motion: what waits in the remainder is in it too.
    if (first) {
        // Read after the push, so it is the serial of this drag's snapshot. The entry takes
        // `along` instead of the rounded shift, which includes the motion from frames that moved
        // nothing.
        t.hand_undo = newest_undo(ctx);
        Vec3d logged = d;
        logged[axis] = along;
        log_move(ctx, ws, MoveStep{MoveStep::Hand, logged}, t.hand_undo);
        return;
    }
    add_to_entry();
}

void hand_drag_end(const editor::Editing& ctx) {
    auto& t = ctx.struct_tools;
    // log_move counted the drag at its first movement, when the entry held only part of the shift.
    // A drag that never moved the structure is not counted.
    if (t.hand_undo != 0) ++t.moves;  // the finished move, with its whole shift
    t.hand_undo = 0;
    t.axis_drag_mm = 0.0;
}

// The leading # line is skipped by parse_axis_file, so the text can be read back. Four decimals
// round a coordinate to the nearest 0.0001 mm.
std::string axis_file_text(const AxisPoints& p) {
    return fmt::format(
        "# Quorvia axis: two points, patient coordinates in mm (x y z)\n{:.4f} {:.4f} {:.4f}\n{:.4f} {:.4f} {:.4f}\n",
        p.first[0], p.first[1], p.first[2], p.second[0], p.second[1], p.second[2]);
}

// Accepts exactly two lines of three numbers, ignoring blank lines and lines that start with #.
// The first bad line ends the parse with an error, so no partial result is returned.
Result<AxisPoints> parse_axis_file(std::string_view text) {
    const auto trim = [](std::string_view s) {
        const auto ws = [](char c) {
            return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
        };
        while (!s.empty() && ws(s.front())) s.remove_prefix(1);
        while (!s.empty() && ws(s.back())) s.remove_suffix(1);
        return s;
    };
    std::vector<Vec3d> points;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        // The last line may lack a newline: find then returns npos, and the minimum turns that
        // into the end of the text.
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        line = trim(line);
        if (line.empty() || line.front() == '#') {
            if (end == text.size()) break;
            continue;
        }
        std::vector<double> nums;
        std::size_t i = 0;
        while (i < line.size()) {
            // Commas separate numbers and are not decimal marks, so "1,5 2 3" reads as four
            // numbers and is refused.
            const auto sep = [](char c) {
                return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '\r' || c == '\v' || c == '\f';
            };
            while (i < line.size() && sep(line[i])) ++i;
            std::size_t j = i;
            while (j < line.size() && !sep(line[j])) ++j;
            if (j == i) break;
            // strtod needs a terminated string, which a view into the text does not provide.
            const std::string tok(line.substr(i, j - i));
            i = j;
            char* stop = nullptr;
            errno = 0;
            const double v = std::strtod(tok.c_str(), &stop);
            // The whole token must be a number, so "12mm" is refused instead of being read as 12.
            if (stop == tok.c_str() || *stop != '\0') return fail(ErrorKind::InvalidArgument, "not a number: {}", tok);
            nums.push_back(v);
        }
        // strtod also accepts "inf" and "nan" and returns infinity on overflow, so the values must
        // be finite as well as three in number.
        if (nums.size() != 3 || !std::all_of(nums.begin(), nums.end(), [](double v) { return std::isfinite(v); }))
            return fail(ErrorKind::InvalidArgument, "a line must be three numbers: {}", line);
        points.push_back({nums[0], nums[1], nums[2]});
        if (end == text.size()) break;
    }
    if (points.size() != 2) return fail(ErrorKind::InvalidArgument, "expected two points, found {}", points.size());
    const auto& a = points[0];
    const auto& b = points[1];
    // The same threshold as in line_mm, since coinciding points give no direction.
    if (std::hypot(b[0] - a[0], b[1] - a[1], b[2] - a[2]) <= 1e-6)
        return fail(ErrorKind::InvalidArgument, "the two points are the same");
    return AxisPoints{a, b};
}

Result<AxisPoints> read_axis_file(const std::filesystem::path& path) {
    std::error_code ec;
    // The overload with an error code reports a missing or unreadable path as not regular instead
    // of throwing.
    if (!std::filesystem::is_regular_file(path, ec))
        return fail(ErrorKind::InvalidArgument, "{} is not a regular file", path.string());
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(ErrorKind::Io, "cannot open {}", path.string());
    // At most 64 KiB are read, whatever the size of the file. A shorter file sets the stream's
    // fail state, so gcount, not the state, tells how much text there is.
    std::string text(std::size_t{64} * 1024, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return parse_axis_file(text);
}

Status write_axis_file(const std::filesystem::path& path, const AxisPoints& points) {
    return fsio::write_atomic(path, axis_file_text(points));
}

}  // namespace qrv::app::structedit
