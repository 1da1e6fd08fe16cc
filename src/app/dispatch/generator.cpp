// The synthetic test-study generator window: its form, the start of the generation job and, at the
// start of every frame whether or not the window is open, the collection of its result (with the
// load of the written study into workspace A).
#include <memory>

#include <fmt/format.h>
#include <imgui.h>

#include "app/dispatch/dispatch.hpp"
#include "app/dispatch/dispatch_internal.hpp"
#include "app/platform/shell.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/state/widgets/job_progress.hpp"
#include "app/state/windows/context.hpp"
#include "app/viewer/menu_entries.hpp"
#include "app/viewer/window_turns.hpp"
#include "app/widgets/detach.hpp"
#include "app/widgets/form.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"
#include "base/text.hpp"
#include "store/settings.hpp"

namespace qrv::app::dispatch {

namespace fs = std::filesystem;

namespace {

// "Defaults" has to put this back separately: the label is edited in ctx.gen_patient, which a
// fresh GenParams does not reach.
constexpr const char* kDefaultLabel = "DevovEredor";
constexpr const char* kJobName = "Test data generation";

fs::path default_folder() { return settings::data_dir() / "test_data"; }

// Clicks noted while the body draws; generator_turn acts on them after the window has returned, so
// resets and the job start do not happen halfway through the drawing.
struct GenRequests {
    bool pick = false;
    bool reset_folder = false;
    bool reset_form = false;
    bool generate = false;
};

// AlwaysClamp holds typed values to lo..hi as well as dragged ones, so 250 typed for the dose peak
// becomes 200. A width of 0 leaves ImGui's own item width in force.
bool drag(const char* id, double& v, double lo, double hi, float width = 0.0f) {
    if (width > 0.0f) ImGui::SetNextItemWidth(width);
    return ImGui::DragScalar(id, ImGuiDataType_Double, &v, 0.5f, &lo, &hi, "%.1f", ImGuiSliderFlags_AlwaysClamp);
}

// Edits go straight into the dialog state and the context's text, while buttons only set flags in
// `rq`. `running` may be true only while the generation job exists, since the progress row
// dereferences it.
void generator_body(const DispatchCtx& ctx, bool running, GenRequests& rq) {
    const widgets::RectScope rects(ctx.item_rects);
    Dialogs& d = ctx.dialogs;
    gen_test_data::GenParams& p = d.gen_params;
    ImGui::PushTextWrapPos(0.0f);
    label(
        "Writes a self-contained test study: 40-slice CT water phantom with a spherical target and a cord, "
        "matching RTSTRUCT contours, a Gaussian RTDOSE and a two-beam proton RTPLAN.");
    ImGui::PopTextWrapPos();
    gap(6.0f);
    strong("Output folder");
    text_field("##gen_folder", "folder to write the DICOM files into", ctx.gen_folder, 360.0f);
    ImGui::SameLine();
    rq.pick = button(ctx, "generator", "📂 Browse");
    ImGui::SameLine();
    rq.reset_folder = button(ctx, "generator", "↺");
    widgets::tip("Reset to the application folder");
    weak(fmt::format("Files: {}", gen_files_line(p.extras)));
    gap(6.0f);
    strong("Phantom");
    form::form("gen_params_grid", [&](form::Form& f) {
        f.name("Dose peak (Gy)", "Also written as the plan's prescription dose");
        drag("##dose_peak", p.dose_peak, 0.1, 200.0, 120.0f);
        f.name("Target Y shift (mm)", "Moves the target sphere and the dose peak inside the phantom");
        drag("##target_y", p.target_shift_y, -60.0, 60.0, 120.0f);
        f.name("Phantom shift X / Y (mm)", "Shifts the whole phantom - for registration tests");
        drag("##shift_x", p.phantom_shift_x, -60.0, 60.0, 80.0f);
        ImGui::SameLine();
        drag("##shift_y", p.phantom_shift_y, -60.0, 60.0, 80.0f);
        f.name("Plan label");
        // The cut at 16 characters matches DICOM's limit for the SH type, which RT Plan Label
        // uses. The text reaches the parameters only in start_generation.
        text_field("##plan_label", "", ctx.gen_patient, 160.0f, 16, "generator/Plan label");
        f.name("REG translation (mm)", "Translation written into the REG object's second matrix");
        drag("##reg_x", p.reg_translation[0], -100.0, 100.0, 70.0f);
        ImGui::SameLine();
        drag("##reg_y", p.reg_translation[1], -100.0, 100.0, 70.0f);
        ImGui::SameLine();
        drag("##reg_z", p.reg_translation[2], -100.0, 100.0, 70.0f);
    });
    ImGui::Checkbox("Also write DX, RTIMAGE, REG and RTRECORD objects", &p.extras);
    ImGui::Checkbox("Load the study into workspace A when done", &d.gen_load_when_done);
    gap(8.0f);
    // While a job runs, neither Generate nor Defaults is drawn, so both flags stay false; the
    // fields above remain editable.
    if (running) {
        // The writing cannot be stopped between its files: a bar without Cancel.
        widgets::job_progress_row(*ctx.model.jobs[kGenerationJob]->progress, {.parts = widgets::kLineRowNoCancel,
                                                                              .bar_width = 220.0f,
                                                                              .bar_name = "generator/progress",
                                                                              .rects = &ctx.item_rects});
    } else {
        rq.generate = button(ctx, "generator", "⚙ Generate");
        widgets::tip("Existing files with the same names are overwritten");
        ImGui::SameLine();
        rq.reset_form = button(ctx, "generator", "Defaults");
    }
    if (d.gen_status) {
        gap(4.0f);
        label(*d.gen_status);
    }
    ImGui::Dummy(ImVec2(560.0f, 0.0f));
}

void start_generation(const DispatchCtx& ctx) {
    Dialogs& d = ctx.dialogs;
    // The field holds a lossy UTF-8 copy of a path, so the path kept from the picker or the reset
    // goes along with it; until one is kept, the default folder takes its place.
    const fs::path folder = resolve(ctx.gen_folder, d.gen_folder_kept.value_or(default_folder()));
    gen_test_data::GenParams params = d.gen_params;
    params.plan_label = ctx.gen_patient;
    auto progress = std::make_shared<progress::Progress>();
    progress->set("starting");
    // The last run's line goes away now, so that after a failure no old success is left on show.
    d.gen_status.reset();
    // The job owns copies of the folder and parameters, so edits made in the form while it runs do
    // not reach the files being written.
    ctx.model.jobs.start(
        kGenerationJob, {},
        [folder, params](progress::Progress& pr) -> Result<GenDone> {
            auto n = gen_test_data::generate(folder, params, pr);
            if (!n) return fail(std::move(n.error()));
            // The folder travels with the count because the form may name another one by the time
            // the result is collected.
            return GenDone{*n, folder};
        },
        progress);
}

}  // namespace

// The last slice number comes from CT_SLICES, counted from 0 and padded to three digits: 40 slices
// end at CT_039.
std::string gen_files_line(bool extras) {
    const int last = gen_test_data::CT_SLICES - 1;
    return extras ? fmt::format("CT_000…CT_{:03}.dcm, RS/RP/RD_synth.dcm, DX/RI/REG/RT_record_synth.dcm", last)
                  : fmt::format("CT_000…CT_{:03}.dcm, RS_synth.dcm, RP_synth.dcm, RD_synth.dcm", last);
}

void generator_turn(const DispatchCtx& ctx) {
    if (!ctx.show_generator) return;
    Dialogs& d = ctx.dialogs;
    const bool running = ctx.model.jobs[kGenerationJob].has_value();
    GenRequests rq;
    bool open = true;
    detach::tool_window(*ImGui::GetCurrentContext(), "generator", "📐 Generate synthetic RT test study", open,
                        detach::Options{ImVec2(420.0f, 0.0f), true}, [&] { generator_body(ctx, running, rq); });
    d.drawn.emplace_back("generator");
    ctx.show_generator = open;
    // The answer may come in a later frame, so the callback captures nothing and works on the
    // context it is handed.
    if (rq.pick)
        ctx.calls.choose_for(&Host::dispatching, "Select an output folder for the test data",
                             pick::Ask{pick::Ask::Folder{}}, [](const DispatchCtx& a, std::vector<fs::path> paths) {
                                 if (paths.empty()) return;
                                 a.gen_folder = text::lossy_utf8(paths.back());
                                 // Moved last, since the line above still reads the path.
                                 a.dialogs.gen_folder_kept = std::move(paths.back());
                             });
    if (rq.reset_folder) {
        ctx.gen_folder = text::lossy_utf8(default_folder());
        d.gen_folder_kept = default_folder();
    }
    if (rq.reset_form) {
        d.gen_params = gen_test_data::GenParams{};
        ctx.gen_patient = kDefaultLabel;
    }
    if (rq.generate && !ctx.model.jobs[kGenerationJob]) {
        // Text of spaces alone counts as no folder. The refusal appears in the "Not started"
        // window.
        if (text::trim(ctx.gen_folder).empty()) {
            ctx.model.refusal = "Choose an output folder for the test data";
        } else {
            start_generation(ctx);
        }
    }
}

// Two layers come back: an empty optional means there is nothing to collect in this frame, and a
// present one holds either the count and folder or an error. A failure goes to the model's status
// and leaves gen_status as the start cleared it.
void collect_generation(const DispatchCtx& ctx) {
    Dialogs& d = ctx.dialogs;
    auto r = poll_job(*ctx.shell, ctx.model.jobs[kGenerationJob], kJobName, ctx.model.status);
    if (!r) return;
    if (!*r) {
        ctx.model.status = fmt::format("{} failed: {:#}", kJobName, r->error());
        return;
    }
    d.gen_status = fmt::format("✔ {} DICOM file(s) written to {}", (*r)->files, text::lossy_utf8((*r)->folder));
    // The tick is read now, not at the start, so it can still be changed while the files are being
    // written. gen_status outlives the closed window and is there when it is opened again.
    if (d.gen_load_when_done) {
        ctx.show_generator = false;
        ctx.start_load(0, (*r)->folder);
    }
}

}  // namespace qrv::app::dispatch

// The window's turn among the tool windows.
namespace qrv::app {
namespace {
const windows::Turn generator_turn_row{"generator", 10, &dispatch::generator_turn};
const windows::MenuEntry generator_menu{windows::MenuRow{
    "Tools", 200, "📐 Generate test data",
    "Write a complete synthetic RT study (CT, RTSTRUCT, RTPLAN, RTDOSE, DX, RTIMAGE, REG, RTRECORD) into the "
    "application folder",
    nullptr, [](const windows::Context& c) { c.show_generator = true; }}};
}  // namespace
}  // namespace qrv::app
