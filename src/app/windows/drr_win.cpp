/*
 * Renders radiographs of a workspace's CT in a background job, then shows, compares and files
 * them. drr_window takes the dialog out of its store, draws it and collects presses in Requests;
 * carry_out applies them, puts the dialog back and may call start_drr. The job runs render_all on
 * copied parameters, poll_drr moves the finished images into the dialog, and refresh_drr_textures
 * turns them into pictures. start_drr and poll_drr look for the dialog in the store, so it must be
 * back there when they run.
 */
#include "app/windows/drr_win.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/state/windows/state.hpp"
#include "app/viewer/job_polls.hpp"
#include "app/viewer/menu_entries.hpp"
#include "app/viewer/window_turns.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <imgui.h>

#include "app/platform/shell.hpp"
#include "app/state/widgets/job_progress.hpp"
#include "app/state/windows/context.hpp"
#include "app/widgets/detach.hpp"
#include "app/widgets/form.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/rows.hpp"
#include "app/widgets/widgets.hpp"
#include "app/widgets/window_common.hpp"
#include "app/windows/analysis_state.hpp"
#include "app/windows/tool_rows.hpp"
#include "base/par.hpp"

namespace qrv::app::drr_win {

namespace {

// The window's state, open while set; kept among the tool windows' states by its type.
std::optional<DrrDialog>& dialog_of(const windows::Context& ctx) {
    // The type itself is the key, so other code asking whether the window is open must name the
    // same std::optional<DrrDialog>. drr_window empties the optional while it draws, so code
    // called from body would take the window for closed.
    return ctx.windows.tools.kept<std::optional<DrrDialog>>();
}

}  // namespace

namespace {

// Workspace 0 counts without its open flag, while the others need the flag as well as a volume.
// The range test comes first because ws then indexes the arrays.
bool loaded(const windows::Context& app, int ws) {
    if (ws < 0 || ws >= kWorkspaces) return false;
    const auto i = static_cast<std::size_t>(ws);
    return (ws == 0 || app.model.open[i]) && app.model.slots[i].has_volume();
}

// Clamps before the cast, since converting a double outside the byte's range is undefined, and
// drops the fraction: 127.5 gives 127 and 300 gives 255.
std::uint8_t byte_of(double v) { return static_cast<std::uint8_t>(std::trunc(std::clamp(v, 0.0, 255.0))); }

}  // namespace

// ---- the job ---------------------------------------------------------------------------------

Result<std::vector<DrrResult>> render_all(const volume::Volume& volume, const drr::DrrParams& params, bool run_both,
                                          progress::Progress& progress) {
    // With both projectors the order is fixed, Siddon first, because the comparison and the
    // difference picture take the results by position. Otherwise the engine chosen in the form
    // runs alone.
    std::vector<drr::Engine> engines;
    if (run_both)
        engines = {drr::Engine::Siddon, drr::Engine::RayCast};
    else
        engines = {params.engine};
    const std::size_t n = engines.size();
    std::vector<DrrResult> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Each engine gets an equal part of the progress: with two, the first covers 0 to 0.5 and
        // the second 0.5 to 1.
        const float share = 1.0f / static_cast<float>(n);
        progress.set_range(share * static_cast<float>(i), share);
        progress.report("", 0.0f);
        progress.set(fmt::format("{} - {} of {}", drr::label(engines[i]), i + 1, n));
        // This copy, with its engine replaced, is stored beside the image. params itself names the
        // form's engine, which would be wrong for one of the two images when both run.
        drr::DrrParams p = params;
        p.engine = engines[i];
        auto image = drr::render(volume, p, progress);
        // The first failure ends the run and drops any image already finished, so the caller gets
        // the full set or an error.
        if (!image) return std::unexpected(std::move(image.error()));
        out.push_back(DrrResult{std::move(*image), p});
    }
    // Gives back the full range, which the loop had narrowed to the last engine's part.
    progress.set_range(0.0f, 1.0f);
    progress.report("", 0.0f);
    return out;
}

void start_drr(const windows::Context& app) {
    // A filled job slot ends the call, so a second press cannot replace a rendering under way.
    if (!dialog_of(app) || app.model.jobs[drr_win::kDrrJob]) return;
    DrrDialog& d = *dialog_of(app);
    const auto& slot = app.model.slots[static_cast<std::size_t>(std::clamp(d.workspace, 0, kWorkspaces - 1))];
    if (!slot.study) {
        windows::detail::report(d.error, app.model.refusal, "Load a workspace first");
        return;
    }
    d.error.reset();
    // The job holds its own share of the volume, so the voxels outlive an unload or reload of the
    // workspace during the rendering. The pointer is dereferenced without a test: the study must
    // have a volume by now, which is why the Render button is given loaded().
    std::shared_ptr<const volume::Volume> volume = slot.study->volume;
    auto progress = std::make_shared<progress::Progress>();
    progress->set("starting");
    // The parameters and the choice of projectors are copied into the job here, so edits made in
    // the form during the run count for the next rendering.
    app.model.jobs[drr_win::kDrrJob] = DrrJob::spawn(
        progress,
        [volume, params = d.params, both = d.run_both](progress::Progress& p) {
            return render_all(*volume, params, both, p);
        },
        app.model.study_revisions.token(d.workspace), d.workspace);
}

void poll_drr(const windows::Context& app) {
    if (!app.shell) return;
    std::optional<std::string> gone;
    // got stays empty until the job has delivered, and then holds either the images or an error,
    // hence the two tests below. gone carries a message of its own and is reported even when got
    // is empty.
    auto got = poll_job(*app.shell, app.model.jobs[drr_win::kDrrJob], "DRR", gone);
    // Shown in the DRR window while it is open, and in the notice bar.
    const auto failed = [&app](std::string text) {
        if (dialog_of(app)) {
            windows::detail::report(dialog_of(app)->error, app.model.status, std::move(text));
        } else {
            app.model.status = std::move(text);
        }
    };
    if (gone) failed(std::move(*gone));
    if (!got) return;
    if (!*got) {
        // A stop the user asked for is no failure to report.
        if (!is_cancelled(got->error())) failed(fmt::format("DRR failed: {:#}", got->error()));
        return;
    }
    // Images that arrive with no dialog are dropped. carry_out keeps the dialog as long as the job
    // slot is filled, so normally there is one.
    if (!dialog_of(app)) return;
    DrrDialog& d = *dialog_of(app);
    auto results = std::move(**got);
    // Computed before the vector is moved into the dialog, since results cannot be read after
    // that. A single rendering clears the former comparison.
    d.comparison = results.size() == 2 ? drr::DrrComparison::of(results[0].image, results[1].image) : std::nullopt;
    d.results = std::move(results);
    // The textures still show the former images. Releasing them leaves fewer than
    // refresh_drr_textures expects, so it rebuilds them even if the new key should equal the old
    // one.
    d.texture_key = 0;
    release_textures(app, d);
}

// ---- filing ----------------------------------------------------------------------------------

void add_drr_to_tree(const windows::Context& app, const DrrDialog& d) {
    // The geometry comes from each result's own parameters, while Invert is taken as it stands
    // when the button is pressed.
    std::vector<extras::PlanarImage> images;
    images.reserve(d.results.size());
    for (const auto& r : d.results) images.push_back(r.image.to_planar(r.params, d.invert));
    const int ws = std::clamp(d.workspace, 0, kWorkspaces - 1);
    auto& study = app.model.slots[static_cast<std::size_t>(ws)].study;
    if (!study) {
        // Nothing was filed, and the user can load the workspace and file again: a refusal.
        app.model.refusal = fmt::format("workspace {} is not loaded", workspace_letter(ws));
        return;
    }
    const std::size_t n = images.size();
    for (auto& img : images) {
        const std::string base = img.label;
        auto taken = [&](const std::string& l) {
            return std::any_of(study->planar_images.begin(), study->planar_images.end(),
                               [&](const extras::PlanarImage& p) { return p.label == l; });
        };
        // Takes the first free number from 2 upward, the bare label counting as the first: with
        // "AP" and "AP #2" present, the next becomes "AP #3". Each image is appended before the
        // next is named, so two of one batch cannot end up with the same label either.
        for (int k = 2; taken(img.label); ++k) img.label = fmt::format("{} #{}", base, k);
        study->planar_images.push_back(std::move(img));
    }
    // Raised once for the whole batch, after the images are in the study.
    ++app.model.model_revision;
    app.model.notice = fmt::format("✔ {} radiograph(s) added to workspace {} - see Planar images in the tree", n,
                                   workspace_letter(ws));
}

// ---- textures --------------------------------------------------------------------------------

std::uint64_t texture_key(const DrrDialog& d) {
    // Tells whether the pictures are out of date without reading a pixel. Each value is mixed in
    // by an exclusive-or and a multiplication by an odd number, both reversible in 64 bits, so a
    // change in just one value always changes the key. The first image's rendering time stands for
    // the images themselves; an empty list has none, hence the test before front().
    std::uint64_t k = 0x51ED270B;
    auto fold = [&k](std::uint64_t v) {
        k ^= v;
        k *= 0x100000001B3ULL;
    };
    fold(d.results.size());
    // The bit pattern is folded in, not a rounded value, so the smallest slider movement counts.
    fold(std::bit_cast<std::uint32_t>(d.black));
    fold(std::bit_cast<std::uint32_t>(d.white));
    fold(d.invert ? 1 : 0);
    fold(d.show_difference ? 1 : 0);
    fold(d.results.empty() ? 0 : std::bit_cast<std::uint64_t>(d.results.front().image.seconds));
    return k;
}

std::vector<std::uint8_t> grey_pixels(const drr::DrrImage& image, float black, float white, bool invert) {
    // black and white are fractions of the image's own range. With pixels from 0 to 8, black 0.25
    // and white 0.75, lo is 2 and hi is 6; a pixel of 3 then gives t = 0.25 and grey 63, or 191
    // when inverted.
    const double lo = image.min + (static_cast<double>(image.max) - image.min) * black;
    const double hi = image.min + (static_cast<double>(image.max) - image.min) * white;
    // A uniform image or equal sliders would make the span zero. The floor keeps the division
    // defined: pixels up to lo get t = 0, and those clearly above it get 1.
    const double span = std::max(std::abs(hi - lo), 1e-9);
    std::vector<std::uint8_t> out(image.pixels.size() * 4);
    // The ranges may run in parallel without a lock, because an index writes just its own four
    // bytes of out.
    par::for_each_range(image.pixels.size(), 4096, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            double t = std::clamp((image.pixels[i] - lo) / span, 0.0, 1.0);
            if (invert) t = 1.0 - t;
            const std::uint8_t g = byte_of(t * 255.0);
            out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = g;
            out[4 * i + 3] = 255;
        }
    });
    return out;
}

std::vector<std::uint8_t> difference_pixels(const drr::DrrImage& a, const drr::DrrImage& b) {
    // Only the pixels both images have are compared. The picture has a's size, and what lies
    // beyond the common part keeps alpha 0.
    const std::size_t n = std::min(a.pixels.size(), b.pixels.size());
    double m = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        m = std::max(m, std::abs(static_cast<double>(a.pixels[i]) - static_cast<double>(b.pixels[i])));
    // Identical images give m = 0. The floor keeps the division defined, and every pixel comes out
    // as the neutral grey 110.
    if (!(m > 1e-9)) m = 1e-9;
    std::vector<std::uint8_t> out(a.cols * a.rows * 4, 0);
    for (std::size_t i = 0; i < n && 4 * i + 3 < out.size(); ++i) {
        const double t =
            std::clamp((static_cast<double>(a.pixels[i]) - static_cast<double>(b.pixels[i])) / m, -1.0, 1.0);
        // Red means that a is larger, blue that b is. At t = 1 the pixel is (170, 0, 0), at 0.5
        // (140, 55, 55), at 0 (110, 110, 110) and at -1 (0, 0, 170), so both colours fade into the
        // same grey.
        const std::uint8_t strong = byte_of(std::abs(t) * 60.0 + 110.0);
        std::uint8_t* p = &out[4 * i];
        if (t >= 0.0) {
            const std::uint8_t o = byte_of((1.0 - t) * 110.0);
            p[0] = strong;
            p[1] = p[2] = o;
        } else {
            const std::uint8_t o = byte_of((1.0 + t) * 110.0);
            p[2] = strong;
            p[0] = p[1] = o;
        }
        p[3] = 255;
    }
    return out;
}

void release_textures(const windows::Context& app, DrrDialog& d) {
    // A texture here is a plain id with no destructor, so this must run before a dialog is
    // dropped. Without a shell the ids are merely forgotten. Emptying the list keeps a second call
    // from freeing them again.
    if (app.shell)
        for (const auto& t : d.textures) app.shell->free_texture(t.id);
    d.textures.clear();
}

bool refresh_drr_textures(const windows::Context& app, DrrDialog& d) {
    if (d.results.empty() || !app.shell) return false;
    const std::uint64_t key = texture_key(d);
    const bool diff = d.results.size() == 2 && d.show_difference;
    // The difference picture takes the place of both renderings, so one texture is due instead of
    // two. show_difference can still be set when a single result arrives; the size test above then
    // keeps results[1] from being read.
    const std::size_t due = diff ? 1 : d.results.size();
    // drr_window calls this in each frame it draws, so this early exit is what saves converting
    // and uploading the pixels again.
    if (key == d.texture_key && d.textures.size() == due) return false;
    d.texture_key = key;
    // Must come before make, which appends to the same list.
    release_textures(app, d);
    auto make = [&](std::string_view name, const drr::DrrImage& img, const std::vector<std::uint8_t>& rgba) {
        const int w = static_cast<int>(img.cols), h = static_cast<int>(img.rows);
        d.textures.push_back(DrrTexture{app.shell->create_texture(name, w, h, rgba), w, h});
    };
    if (diff) {
        make("drr_diff", d.results[0].image, difference_pixels(d.results[0].image, d.results[1].image));
    } else {
        for (std::size_t i = 0; i < d.results.size(); ++i)
            make(fmt::format("drr_{}", i), d.results[i].image,
                 grey_pixels(d.results[i].image, d.black, d.white, d.invert));
    }
    return true;
}

// ---- opening and the plan beams ----------------------------------------------------------------

void open_drr_dialog(const windows::Context& app) {
    const int ws = app.model.first_volume_slot();
    const auto& slot = app.model.slots[static_cast<std::size_t>(ws)];
    if (!slot.study) return;
    // A new dialog starts from parameters made for the volume. One that is already open keeps its
    // images and is put back to the fixed panel, distance and angle values below, its other
    // parameters staying as they are.
    if (!dialog_of(app)) {
        DrrDialog d;
        d.workspace = ws;
        d.params = drr::DrrParams::for_volume(*slot.study->volume);
        dialog_of(app) = std::move(d);
        return;
    }
    // The running job was started from the dialog's workspace, so neither that nor the form is
    // reset until it has ended.
    if (app.model.jobs[drr_win::kDrrJob]) return;
    DrrDialog& d = *dialog_of(app);
    d.workspace = ws;
    d.params.width_mm = d.params.height_mm = 400.0;
    d.params.cols = d.params.rows = 512;
    d.params.sad_mm = 1000.0;
    d.params.sid_mm = 1500.0;
    d.params.gantry_deg = d.params.couch_deg = 0.0;
}

std::vector<BeamEntry> beam_list(const Model& model, int ws) {
    std::vector<BeamEntry> out;
    if (ws < 0 || ws >= kWorkspaces) return out;
    const auto& st = model.slots[static_cast<std::size_t>(ws)].study;
    if (!st) return out;
    // Entries carry the positions of plan and beam, by which carry_out finds the beam again. One
    // without a gantry angle is listed with 0.0, and choosing it leaves the form's angle as it
    // was.
    for (std::size_t p = 0; p < st->plans.size(); ++p)
        for (std::size_t b = 0; b < st->plans[p].beams.size(); ++b) {
            const auto& beam = st->plans[p].beams[b];
            out.push_back(BeamEntry{
                p, b,
                fmt::format("{} · {} (G {:.1f}°)", st->plans[p].label, beam.name, beam.gantry_angle.value_or(0.0))});
        }
    return out;
}

float tile_size(float available_width, std::size_t textures) {
    // No textures count as one, which avoids a division by zero. Two in 1000 points get 500 - 8 =
    // 492 each, a single one is held to 520 instead of 992, and two in 150 points are raised from
    // 67 to 80.
    const float n = static_cast<float>(std::max<std::size_t>(textures, 1));
    return std::clamp(available_width / n - 8.0f, 80.0f, 520.0f);
}

// ---- the window ------------------------------------------------------------------------------

namespace {

// lo and hi bound the dragging, but a number typed into the field can pass them. Code that reads v
// must therefore guard itself, as the magnification in body does with its divisor.
bool drag_double(const char* id, double& v, float speed, double lo, double hi, const char* format) {
    ImGui::SetNextItemWidth(90.0f);
    return ImGui::DragScalar(id, ImGuiDataType_Double, &v, speed, &lo, &hi, format);
}

bool drag_size(const char* id, std::size_t& v) {
    // Reduced before the narrowing cast, so a huge size cannot turn into a negative int. A size
    // outside 16 to 2048 is shown as it is and changes only when the user edits it.
    int i = static_cast<int>(std::min<std::size_t>(v, 1 << 30));
    ImGui::SetNextItemWidth(90.0f);
    const bool changed = ImGui::DragInt(id, &i, 8.0f, 16, 2048);
    // DragInt does not hold typed numbers to its limits unless a flag asks for it, so the result
    // is clamped again: 5000 typed in is stored as 2048.
    if (changed) v = static_cast<std::size_t>(std::clamp(i, 16, 2048));
    return changed;
}

constexpr const char* kSiddonTip =
    "Exact voxel-intersection ray tracing: every voxel contributes the true length of ray inside it. No sampling "
    "step and no interpolation, so the result is exact for the voxel model - and slightly harder-edged.";
constexpr const char* kRayCastTip =
    "Fixed-step marching with trilinear interpolation, as ITK's RayCastInterpolateImageFunction does it. Treats the "
    "volume as a smooth field, so edges are softer; the step size trades accuracy for speed.";

// Edits the caller's dialog directly and leaves whatever needs the study, the job or the store to
// carry_out, through req.
void body(const windows::Context& app, DrrDialog& d, const std::array<bool, 4>& is_loaded,
          const std::vector<BeamEntry>& beams, bool running, Requests& req) {
    ImGui::PushTextWrapPos(0.0f);
    widgets::text(
        "A digitally reconstructed radiograph: the line integral of attenuation from a point source through "
        "the CT onto a flat detector. Two independent projectors are available, and running both shows "
        "exactly where they disagree.");
    ImGui::PopTextWrapPos();
    ImGui::Separator();
    widgets::text("Workspace");
    // running was read before the drawing, so this call and its EndDisabled match even if the job
    // slot changes in between. Only the workspace choice is locked; the form stays open to edits
    // because the job has its own copy.
    if (running) ImGui::BeginDisabled();
    for (int w = 0; w < kWorkspaces; ++w) {
        if (!is_loaded[static_cast<std::size_t>(w)]) continue;
        ImGui::SameLine();
        const std::string letter(1, workspace_letter(w));
        ImGui::PushID(w);
        if (ImGui::Selectable(letter.c_str(), d.workspace == w, 0, ImGui::CalcTextSize(letter.c_str())))
            d.workspace = w;
        ImGui::PopID();
    }
    if (running) ImGui::EndDisabled();

    auto& p = d.params;
    ImGui::SetNextItemOpen(true, ImGuiCond_Once);
    // The part after ### alone makes the id, so the title can be reworded without losing the
    // folded or unfolded state.
    if (ImGui::CollapsingHeader("Geometry###drr_geom")) {
        form::form("drr_geom_form", [&](form::Form& f) {
            if (!beams.empty()) {
                f.name("From beam",
                       "Take the gantry angle, the couch angle and the isocentre from a beam of the "
                       "loaded plan - the beam's eye view it would actually deliver");
                ImGui::SetNextItemWidth(240.0f);
                if (ImGui::BeginCombo("##drr_beam", "Choose a plan beam")) {
                    for (std::size_t i = 0; i < beams.size(); ++i) {
                        // Two beams may have the same label, which would give their buttons one
                        // id; the index keeps them apart.
                        ImGui::PushID(static_cast<int>(i));
                        const std::string m = glyphs::map(beams[i].label);
                        if (ImGui::Button(m.c_str())) {
                            req.from_beam = std::pair{beams[i].plan, beams[i].beam};
                            // Unlike a Selectable, a plain button does not close the list it
                            // stands in.
                            ImGui::CloseCurrentPopup();
                        }
                        ImGui::PopID();
                    }
                    ImGui::EndCombo();
                }
            }
            f.name("Gantry · couch", "IEC: 0° = source above the patient, 90° = left");
            drag_double("##gantry", p.gantry_deg, 1.0f, -360.0, 360.0, "%.1f°");
            ImGui::SameLine();
            drag_double("##couch", p.couch_deg, 1.0f, -180.0, 180.0, "%.1f°");
            f.name("SAD · SID", "Source-axis and source-image distance");
            drag_double("##sad", p.sad_mm, 5.0f, 100.0, 3000.0, "%.0f mm");
            ImGui::SameLine();
            drag_double("##sid", p.sid_mm, 5.0f, 100.0, 4000.0, "%.0f mm");
            f.name("Isocentre");
            // Infinite limits leave the isocentre free to lie anywhere in patient coordinates.
            const double inf = std::numeric_limits<double>::infinity();
            drag_double("##iso_x", p.isocentre.x, 1.0f, -inf, inf, "%.1f mm");
            ImGui::SameLine();
            drag_double("##iso_y", p.isocentre.y, 1.0f, -inf, inf, "%.1f mm");
            ImGui::SameLine();
            drag_double("##iso_z", p.isocentre.z, 1.0f, -inf, inf, "%.1f mm");
            ImGui::SameLine();
            if (widgets::small_tip_button("⌖", "Take the isocentre from this workspace's crosshair", "drr/⌖"))
                req.take_crosshair = true;
            f.name("Panel");
            drag_double("##width", p.width_mm, 5.0f, 10.0, 2000.0, "%.0f mm");
            ImGui::SameLine();
            drag_double("##height", p.height_mm, 5.0f, 10.0, 2000.0, "%.0f mm");
            f.name("Pixels");
            drag_size("##cols", p.cols);
            ImGui::SameLine();
            drag_size("##rows", p.rows);
            ImGui::SameLine();
            // Scales a detector pixel back to the isocentre. With SAD 1000 and SID 1500 the factor
            // is 0.667, so 400 mm over 512 pixels, 0.78 mm on the panel, reads 0.52 mm. The lower
            // bounds here and below prevent a division by zero.
            const double mag = p.sad_mm / std::max(p.sid_mm, 1e-6);
            widgets::text(fmt::format("{:.2f} × {:.2f} mm/px at the isocentre",
                                      p.width_mm / static_cast<double>(std::max<std::size_t>(p.cols, 1)) * mag,
                                      p.height_mm / static_cast<double>(std::max<std::size_t>(p.rows, 1)) * mag));
        });
    }
    ImGui::SetNextItemOpen(true, ImGuiCond_Once);
    if (ImGui::CollapsingHeader("Projector###drr_engine")) {
        ImGui::Checkbox("Run both and compare", &d.run_both);
        widgets::tip(
            "Render the same geometry with each projector and report the difference - the honest way to "
            "know what either one costs you");
        // With both projectors on, the engine chosen in the form is left untouched and counts
        // again once the box is cleared.
        if (d.run_both) {
            widgets::weak_text(fmt::format("· {}", drr::label(drr::Engine::Siddon)));
            widgets::weak_text(fmt::format("· {}", drr::label(drr::Engine::RayCast)));
        } else {
            for (const auto e : {drr::Engine::Siddon, drr::Engine::RayCast}) {
                const std::string l(drr::label(e));
                if (e == drr::Engine::RayCast) ImGui::SameLine();
                if (ImGui::Selectable(l.c_str(), p.engine == e, 0, ImGui::CalcTextSize(l.c_str()))) p.engine = e;
                widgets::tip(e == drr::Engine::Siddon ? kSiddonTip : kRayCastTip);
            }
        }
        form::form("drr_engine_form", [&](form::Form& f) {
            f.name("Values");
            if (ImGui::Selectable("Attenuation (μ from HU)", !p.raw, 0, ImGui::CalcTextSize("Attenuation (μ from HU)")))
                p.raw = false;
            ImGui::SameLine();
            if (ImGui::Selectable("Raw line integral", p.raw, 0, ImGui::CalcTextSize("Raw line integral")))
                p.raw = true;
            f.name("Threshold", "Voxels below this contribute nothing - air, couch");
            ImGui::SetNextItemWidth(90.0f);
            ImGui::DragFloat("##threshold", &p.hu_threshold, 10.0f, -1024.0f, 3000.0f, "%.0f HU");
            f.name("Ray step", "Ray-cast sampling step; the exact tracer ignores it");
            drag_double("##step", p.step_mm, 0.05f, 0.05, 5.0, "%.2f mm");
        });
    }
    ImGui::Separator();
    // The progress row takes the place of Render, Add and Close, so none of these can be pressed
    // during a rendering. The second test guards the dereference in the next line.
    if (running && app.model.jobs[drr_win::kDrrJob]) {
        if (widgets::job_progress_row(*app.model.jobs[drr_win::kDrrJob]->progress, {})) req.cancel = true;
    } else {
        req.render = tool_rows::button(app, "drr", "▶ Render", loaded(app, d.workspace));
        ImGui::SameLine();
        const std::string add = fmt::format("➕ Add to workspace {}", workspace_letter(d.workspace));
        // Depends on there being results, not on a loaded workspace: add_drr_to_tree checks the
        // study itself and answers with a refusal.
        if (widgets::tip_widget(
                !d.results.empty(), [&] { return ImGui::Button(glyphs::map(add).c_str()); },
                "File the rendering(s) under Planar images in the data tree, with the geometry that "
                "produced them - from there they open in their own viewer, rename, and travel with "
                "the workspace",
                "drr/➕ Add"))
            req.add = true;
        ImGui::SameLine();
        req.close = tool_rows::button(app, "drr", "Close");
    }
    windows::detail::error_line(d.error);
    if (!d.results.empty()) {
        ImGui::Separator();
        ImGui::SetNextItemWidth(160.0f);
        ImGui::SliderFloat("black", &d.black, 0.0f, 1.0f);
        ImGui::SameLine();
        ImGui::SetNextItemWidth(160.0f);
        ImGui::SliderFloat("white", &d.white, 0.0f, 1.0f);
        ImGui::Checkbox("Invert", &d.invert);
        if (d.comparison) {
            ImGui::SameLine();
            ImGui::Checkbox("Difference", &d.show_difference);
        }
    }
    if (d.comparison) {
        // rel_mean is a fraction shown in percent: 0.0123 reads 1.230 %.
        const auto& c = *d.comparison;
        ImGui::PushFont(glyphs::font(glyphs::Face::Mono));
        widgets::text(fmt::format("max {:.4f} · mean {:.5f} ({:.3f} %) · r = {:.6f}", c.max_abs, c.mean_abs,
                                  c.rel_mean * 100.0f, c.pearson));
        ImGui::PopFont();
        widgets::weak_text(
            "max / mean absolute difference and the Pearson correlation of the two projectors on this "
            "geometry.");
    }
    // Sized by the number of textures, not of results, so the difference picture alone gets the
    // room of both renderings.
    const float s = tile_size(ImGui::GetContentRegionAvail().x, d.textures.size());
    for (std::size_t i = 0; i < d.textures.size(); ++i) {
        if (i > 0) ImGui::SameLine();
        // The group makes caption, picture and figures one item, so SameLine sets the next tile
        // beside the whole of it.
        ImGui::BeginGroup();
        std::string caption;
        if (d.show_difference && d.comparison && i == 0)
            caption = "Difference";
        else if (i < d.results.size())
            caption = drr::label(d.results[i].image.engine);
        widgets::text(caption);
        widgets::image(d.textures[i].id, ImVec2(s, s), fmt::format("drr/tile{}", i));
        if (i < d.results.size()) {
            const auto& img = d.results[i].image;
            widgets::weak_text(fmt::format("{} × {} · {:.2f} mm/px · range {:.2f} - {:.2f} · {:.2f} s", img.cols,
                                           img.rows, img.pixel_mm[0], img.min, img.max, img.seconds));
        }
        ImGui::EndGroup();
    }
}

}  // namespace

// The order matters. Geometry requests come first, so that a rendering started below uses them;
// filing needs d before it is moved away; and start_drr reads the dialog from the store, so it
// comes after the return of d. If the crosshair and a beam were both asked for, the beam's
// isocentre would win.
void carry_out(const windows::Context& app, DrrDialog d, const Requests& req, bool open) {
    const int ws = std::clamp(d.workspace, 0, kWorkspaces - 1);
    const auto& slot = app.model.slots[static_cast<std::size_t>(ws)];
    if (req.take_crosshair && slot.study && slot.study->volume) {
        const auto& c = slot.cursor;
        d.params.isocentre = slot.study->volume->grid().position(c[0], c[1], c[2]);
    }
    if (req.from_beam && slot.study) {
        const auto [pi, bi] = *req.from_beam;
        // The positions come from a list made before the drawing, so they are checked again
        // against the study as it is now.
        if (pi < slot.study->plans.size() && bi < slot.study->plans[pi].beams.size()) {
            const auto& beam = slot.study->plans[pi].beams[bi];
            // Each of the three values is optional in a plan, and a missing one leaves the form's
            // value in place.
            if (beam.gantry_angle) d.params.gantry_deg = *beam.gantry_angle;
            if (beam.couch_angle) d.params.couch_deg = *beam.couch_angle;
            if (beam.isocenter) d.params.isocentre = *beam.isocenter;
        }
    }
    if (req.add) add_drr_to_tree(app, d);
    // While a job fills the slot the dialog is put back even if the user closed the window, so the
    // images have somewhere to arrive. Otherwise closing means not putting d back, and its
    // textures must be released before it goes.
    if (app.model.jobs[drr_win::kDrrJob] || (open && !req.close))
        dialog_of(app) = std::move(d);
    else
        release_textures(app, d);
    if (req.cancel) app.job_cancels.ask(drr_win::kDrrKind);
    // dialog_of is empty if the window has just been closed, and then there is nothing to render
    // for.
    if (req.render && !app.model.jobs[drr_win::kDrrJob] && dialog_of(app)) start_drr(app);
}

void drr_window(const windows::Context& app) {
    if (!dialog_of(app)) return;
    DrrDialog d = std::move(*dialog_of(app));
    // Moving out of an optional leaves it set, so the reset is what empties it. From here the
    // state lives in d alone, and a return before carry_out would lose it.
    dialog_of(app).reset();
    // Holds four flags, so kWorkspaces must not exceed four.
    std::array<bool, 4> is_loaded{};
    for (int w = 0; w < kWorkspaces; ++w) is_loaded[static_cast<std::size_t>(w)] = loaded(app, w);
    const auto beams = beam_list(app.model, d.workspace);
    const bool running = app.model.jobs[drr_win::kDrrJob].has_value();
    // Done before the drawing, so the tiles match the results held now. A slider moved in body
    // shows its effect in the next frame.
    refresh_drr_textures(app, d);
    bool open = true;
    Requests req;
    {
        const widgets::RectScope rects(app.item_rects);
        detach::tool_window(
            *ImGui::GetCurrentContext(), "drr", fmt::format("☢ DRR - workspace {}", workspace_letter(d.workspace)),
            open, detach::Options{ImVec2(720.0f, 0.0f), true}, [&] { body(app, d, is_loaded, beams, running, req); });
    }
    carry_out(app, std::move(d), req, open);
}

}  // namespace qrv::app::drr_win

// The frame's poll of this feature's job.
namespace qrv::app {
namespace {
const jobs::Poll poll_drr_row{drr_win::kDrrKind, jobs::Stage::Start, &drr_win::poll_drr};
}  // namespace
}  // namespace qrv::app

// The window's turn among the tool windows.
namespace qrv::app {
namespace {
// The name is noted before drr_window runs, since that call may end the dialog within the same
// frame.
void drr_turn(const windows::Context& ctx) {
    if (!ctx.windows.tools.kept<std::optional<drr_win::DrrDialog>>()) return;
    ctx.dialogs.drawn.emplace_back("drr");
    drr_win::drr_window(ctx);
}
const windows::Turn drr_turn_row{"drr", 70, &drr_turn};
// open_drr_dialog uses the slot number from first_volume_slot as an index without a range test, so
// the any_volume condition here is what it relies on.
const windows::MenuEntry drr_menu{windows::MenuRow{
    "Tools", 140, "☢ Digitally reconstructed radiograph",
    "Forward-project the CT onto a flat detector - two independent projectors, an exact ray tracer and an "
    "interpolating one, with the difference between them",
    [](const windows::Context& c) { return c.model.any_volume(); },
    [](const windows::Context& c) { drr_win::open_drr_dialog(c); }}};
}  // namespace
}  // namespace qrv::app
