// The "📊 Dose-volume histograms" tool window: its candidate lists, opening, the per-frame driver
// (host, body, then the requests in the order cancel, load protocol, save protocol, export,
// recompute), the DVH job's start and landing, the metrics and constraint tables and the plot.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "app/dvh/dialog.hpp"
#include "app/model/model.hpp"
#include "app/state/windows/context.hpp"
#include "app/widgets/item_ref.hpp"

namespace qrv::app::dvh_win {

// Every dose grid of the open workspaces, "{letter} · {label}" with two or more open.
std::vector<std::pair<DoseRef, std::string>> dvh_dose_candidates(const windows::Context& app);
// Every structure and segment of the open workspaces, labelled alike.
std::vector<std::pair<StructRef, std::string>> dvh_struct_candidates(const windows::Context& app);
// The first positive prescribed dose among the loaded plans (A to D), with the plan's label.
std::optional<std::pair<double, std::string>> prescription(const windows::Context& app);

// Opens the window with `items` of workspace `slot` added, a dose picked when none is, and a
// computation started.
void open_dvh_dialog(const windows::Context& app, int slot, const std::vector<ItemRef>& items);
// Starts the DVH job from the picks (see the window's rules); may set the Error message.
void start_dvh(const windows::Context& app);
// Lands a finished job into the dialog.
void poll_dvh_job(const windows::Context& app);

enum class Export { None, Metrics, Curves };
struct DvhRequests {
    bool recompute = false;
    bool cancel = false;
    bool load_protocol = false;
    bool save_protocol = false;
    Export export_ = Export::None;
};

// One frame of the window while it is open.
void dvh_window(const windows::Context& app);

// Whether any workspace, open or not, holds a study with a dose; and the window's workspace when
// opened from the Tools menu: A when A holds one, else B.
bool any_dose(const Model& model);
int dvh_workspace(const Model& model);
// Carries out the body's requests; `job_existed` tells whether a job ran as the frame began.
void dvh_effects(const windows::Context& app, const DvhRequests& req, bool job_existed);

// Drawing pieces of the body.
void plot(const DvhDialog& d, float height);
void metrics_table(const DvhDialog& d);
void constraint_table(const DvhDialog& d);
// The warning colour of the current theme.
ImVec4 warning_colour();

}  // namespace qrv::app::dvh_win
