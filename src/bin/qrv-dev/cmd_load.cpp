// `qrv-dev load DIR`: loads a folder as the viewer does and prints the study: patient fields,
// series with their file counts, the volume and its window, every object with its label, the 4D
// groups with their notes and the warnings in order.
// `qrv-dev volumes DIR`: loads a folder and prints every structure's volume: the closed surface
// through its contours, the voxels a DVH counts for it on the image's lattice, and why they differ.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include <signal.h>
#include <time.h>

#include "analysis/dvh_service.hpp"
#include "analysis/dvh_volume.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "contours/rt_surface.hpp"
#include "study/fourd.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

using J = nlohmann::ordered_json;

// Keeps a figure that could not be worked out as null, so it isn't mistaken for a volume of zero.
J opt_plain(const std::optional<double>& v) { return v ? J(text::plain(*v)) : J(nullptr); }

// Turns a loaded study into the printed record. Lists keep the order the loader gave them, and
// large content such as contours, voxels and matrices appears only as counts.
J study_json(const loader::LoadedStudy& s) {
    J j;
    j["patient"] = {{"name", utf8(s.meta.patient_name)},
                    {"id", utf8(s.meta.patient_id)},
                    {"study_date", utf8(s.meta.study_date)},
                    {"study_description", utf8(s.meta.study_description)},
                    {"study_id", utf8(s.meta.study_id)}};
    J series = J::array();
    for (const auto& x : s.series) {
        series.push_back({{"series_instance_uid", utf8(x.series_instance_uid)},
                          {"modality", utf8(x.modality)},
                          {"description", utf8(x.description)},
                          {"series_number", x.series_number ? J(*x.series_number) : J(nullptr)},
                          {"files", x.files.size()}});
    }
    j["series"] = std::move(series);
    j["active_series"] = s.active_series;
    j["volume"] = volume_json(*s.volume);
    // Adds to the object that volume_json returned, so this must come after the assignment above,
    // which would otherwise replace it.
    j["volume"]["value_scale"] = text::plain(s.volume->value_scale);  // real value = voxel × value_scale
    j["window"] = {{"centre", text::plain(s.window.first)}, {"width", text::plain(s.window.second)}};

    J sets = J::array();
    for (const auto& ss : s.structure_sets) {
        J rois = J::array();
        for (const auto& r : ss.rois) rois.push_back({{"name", utf8(r.name)}, {"contours", r.contours.size()}});
        sets.push_back({{"label", utf8(ss.label)}, {"file", utf8(ss.file_name)}, {"rois", std::move(rois)}});
    }
    j["structure_sets"] = std::move(sets);
    J segs = J::array();
    for (const auto& sg : s.seg_series) {
        J segments = J::array();
        for (const auto& seg : sg.segments)
            segments.push_back({{"name", utf8(seg.name)}, {"color", seg.color}, {"voxels", seg.voxel_count()}});
        segs.push_back(
            {{"description", utf8(sg.description)}, {"file", utf8(sg.file_name)}, {"segments", std::move(segments)}});
    }
    j["seg_series"] = std::move(segs);
    J doses = J::array();
    for (const auto& d : s.doses)
        doses.push_back({{"label", utf8(d.label)},
                         {"dims", {d.cols, d.rows, d.frames}},
                         {"units", utf8(d.units)},
                         {"max_dose", text::plain(d.max_dose)},
                         {"display_max", text::plain(d.display_max)},
                         {"saturated_voxels", d.saturated_voxels},
                         {"isolated_voxels", d.isolated_voxels}});
    j["doses"] = std::move(doses);
    J plans = J::array();
    for (const auto& p : s.plans) plans.push_back({{"label", utf8(p.label)}, {"beams", p.beams.size()}});
    j["plans"] = std::move(plans);
    J planar = J::array();
    for (const auto& p : s.planar_images)
        planar.push_back({{"label", utf8(p.label)},
                          {"modality", utf8(p.modality)},
                          {"rows", p.rows},
                          {"cols", p.cols},
                          {"monochrome1", p.monochrome1},
                          {"grey", utf8(p.photometric_note)}});
    j["planar_images"] = std::move(planar);
    J regs = J::array();
    // The deformable flag and the presence of a grid are printed separately, so a registration
    // marked deformable but without a grid can be recognised.
    for (const auto& r : s.registrations)
        regs.push_back({{"label", utf8(r.label)},
                        {"deformable", r.deformable},
                        {"matrices", r.matrices.size()},
                        {"deformation_grid", r.deformation.has_value()}});
    j["registrations"] = std::move(regs);
    J records = J::array();
    for (const auto& r : s.records) records.push_back({{"label", utf8(r.label)}, {"date", utf8(r.date)}});
    j["records"] = std::move(records);
    J groups = J::array();
    // Loops by index because fourd::notes takes the whole list of groups and the position of the
    // one it is asked about.
    for (std::size_t i = 0; i < s.fourd_groups.size(); ++i) {
        const auto& g = s.fourd_groups[i];
        J members = J::array();
        for (const auto& m : g.members) members.push_back(utf8(m.label));
        // What the group's members say of it before any phase is measured, as every front end shows.
        J notes = J::array();
        for (const auto& n : fourd::notes(s.fourd_groups, i, s.series)) notes.push_back(utf8(n));
        groups.push_back({{"name", utf8(g.name)}, {"members", std::move(members)}, {"notes", std::move(notes)}});
    }
    j["fourd_groups"] = std::move(groups);
    J warnings = J::array();
    for (const auto& w : s.warnings) warnings.push_back(utf8(w));
    j["warnings"] = std::move(warnings);
    j["skipped"] = skipped_json(s.skipped);
    return j;
}

}  // namespace

// Defined between the two unnamed namespaces, which gives it external linkage, so it can be called
// from outside this source file. An empty list gives [].
J skipped_json(const std::vector<loader::Skipped>& skipped) {
    J out = J::array();
    for (const auto& k : skipped)
        out.push_back({{"file", text::lossy_utf8(k.path)},
                       {"kind", std::string(loader::skip_kind_name(k.kind))},
                       {"reason", utf8(k.reason)}});
    return out;
}

namespace {

// Set by SIGINT and SIGTERM while a run's progress is shown: the run is cancelled, not ended.
std::atomic<bool> interrupted{false};
// A signal handler may touch an atomic only if it is lock-free; a platform where this one isn't
// fails to build here.
static_assert(std::atomic<bool>::is_always_lock_free);
// Only sets the flag, because locking, allocating or printing isn't allowed in a signal handler.
// ProgressLines::run notices the flag at its next poll and does the cancelling and printing.
extern "C" void on_interrupt(int) { interrupted.store(true); }

// The CPU time this process has used, in seconds: what a gap between reports costs, whatever
// else the machine runs.
double cpu_seconds() {
    // The process clock adds up the time of all threads, so with several busy workers it can run
    // faster than wall time. 2 s and 500000000 ns give 2.5.
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// `--progress`: while it lives, every report the run gives (seen every 10 ms) is a JSON line on
// standard error, {"progress": fraction, "message": text, "reports": count, "cpu_s": seconds},
// and SIGINT or SIGTERM cancels the run, which then ends as cancelled ({"cancel": true, "cpu_s"}
// when the cancel is passed on, {"end": true, "cpu_s"} when the run has returned).
class ProgressLines {
public:
    // Saves the previous signal actions and installs its own before starting the thread, so a
    // signal that arrives once polling has begun is already caught. The Progress is held by
    // reference and must outlive this object.
    explicit ProgressLines(progress::Progress& p) : progress_(p) {
        struct sigaction sa{};
        sa.sa_handler = on_interrupt;
        ::sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, &old_int_);
        ::sigaction(SIGTERM, &sa, &old_term_);
        // Started last, when every member that run uses is ready.
        thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
    }
    // Not copyable: the thread holds this object's address, and the saved signal actions must be
    // restored once only.
    ProgressLines(const ProgressLines&) = delete;
    ProgressLines& operator=(const ProgressLines&) = delete;
    // The order matters: the stop request wakes the thread, the join waits until its final reports
    // and the end line are out, and only then do the old signal actions return. Until that point
    // Ctrl-C still only sets the flag.
    ~ProgressLines() {
        thread_.request_stop();
        thread_.join();
        ::sigaction(SIGINT, &old_int_, nullptr);
        ::sigaction(SIGTERM, &old_term_, nullptr);
    }

private:
    void run(const std::stop_token& stop) {
        // Guards no shared data; it is here because a condition variable needs a lock to wait on.
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        std::size_t seen = 0;
        // The stop is read at the top of the pass, so the pass that sees it still checks for a
        // cancel and for new reports before the loop ends. Testing it after the print instead
        // could lose reports made since the last poll.
        for (bool last = false; !last;) {
            last = stop.stop_requested();
            // The flag stays set after a signal, so the cancelled() test keeps the cancel and its
            // line from being repeated at every poll.
            if (interrupted.load() && !progress_.cancelled()) {
                progress_.cancel();
                print({{"cancel", true}, {"cpu_s", cpu_seconds()}});
            }
            // Compares counts, not texts, so a repeated message still shows. Reports that fall
            // between two polls share one line: if the count goes from 3 to 7, one line with
            // "reports": 7 is printed. Fraction and message are read after the count, so they may
            // already belong to a later report.
            if (const std::size_t n = progress_.reports(); n != seen) {
                seen = n;
                print({{"progress", progress_.fraction()},
                       {"message", utf8(progress_.get())},
                       {"reports", n},
                       {"cpu_s", cpu_seconds()}});
            }
            // The predicate is always false, so a spurious wake-up doesn't end the wait; it ends
            // after 10 ms or as soon as a stop is requested. That way a finished run isn't held up
            // by the polling.
            if (!last) cv.wait_for(lock, stop, std::chrono::milliseconds(10), [] { return false; });
        }
        print({{"end", true}, {"cpu_s", cpu_seconds()}});
    }
    static void print(const nlohmann::ordered_json& line) {
        // dump() without an indent stays on one line and escapes line breaks inside a message, so
        // each record is exactly one line. The flush lets a reader on a pipe see it at once, and
        // standard output is left for the study's JSON.
        std::fprintf(stderr, "%s\n", line.dump().c_str());
        std::fflush(stderr);
    }

    progress::Progress& progress_;
    struct sigaction old_int_{};
    struct sigaction old_term_{};
    // Declared last, so it is constructed after the members its thread uses and destroyed before
    // them.
    std::jthread thread_;
};

int run_load(const Args& args) {
    // The flag counts only as the second argument, after the folder; any other second argument is
    // a usage error.
    const bool show = args.size() == 2 && args[1] == "--progress";
    if (args.size() != 1 && !show) return usage_error("load");
    progress::Progress progress;
    // The lambda limits the life of ProgressLines to the load. Its destructor runs as the lambda
    // returns, so the end line is out and the signal actions are restored before the study or the
    // error is printed.
    Result<loader::LoadedStudy> study = [&] {
        // Left empty without --progress: no thread is started and signals keep their usual effect.
        std::optional<ProgressLines> lines;
        if (show) lines.emplace(progress);
        return loader::load_directory(args[0], progress);
    }();
    if (!study) return fail_with(fmt::format("{:#}", study.error()));
    print_json(study_json(*study));
    return 0;
}

// Prints two volumes per structure, which may differ because one is enclosed by a surface and the
// other is counted in voxels. A note is added to a row only when structure_volume gives one.
int run_volumes(const Args& args) {
    if (args.size() != 1) return usage_error("volumes");
    progress::Progress progress;
    auto study = loader::load_directory(args[0], progress);
    if (!study) return fail_with(fmt::format("{:#}", study.error()));
    // Empty when the study has no image lattice to count on; it is worked out once and used for
    // every structure.
    const std::optional<volume::Grid> image = dvh::service::image_lattice(*study);
    J sets = J::array();
    for (const auto& ss : study->structure_sets) {
        J rois = J::array();
        for (const auto& r : ss.rois) {
            // The double braces make an object with one key. With single braces nlohmann would
            // build an array of two strings, and adding a key by name below would throw.
            J row{{"name", utf8(r.name)}};
            if (image) {
                const dvh::StructureVolume v = dvh::structure_volume(r, *image);
                row["volume_cm3"] = opt_plain(v.surface_cc);
                row["dvh_volume_cm3"] = opt_plain(v.counted_cc);
                if (v.note) row["note"] = utf8(*v.note);
            } else {
                // Without an image lattice only the surface volume can be given; the count is null
                // because it would depend on which dose grid is used.
                row["volume_cm3"] = opt_plain(rt_surface::surface_volume_cm3(r, study->volume->spacing.z));
                row["dvh_volume_cm3"] = nullptr;
            }
            rois.push_back(std::move(row));
        }
        sets.push_back({{"label", utf8(ss.label)}, {"file", utf8(ss.file_name)}, {"structures", std::move(rois)}});
    }
    // An object for the same reason as the rows above, so that the note can be added to it.
    J out{{"structure_sets", std::move(sets)}};
    if (!image)
        out["note"] = "the study holds no image series: a DVH counts its structures on each dose grid's lattice";
    print_json(out);
    return 0;
}

Register reg_load("load",
                  {"load DIR [--progress]",
                   "load a folder as a study and print it: patient, series, volume, objects, 4D groups, warnings "
                   "(--progress: each progress report as a JSON line on standard error, and Ctrl-C cancels)",
                   run_load});
// A second command from the same source file, registered under its own name; it shares the loader
// and JSON helpers with load but takes no --progress.
Register reg_volumes("volumes",
                     {"volumes DIR",
                      "load a folder and print every structure's volume in cm³: the closed surface through its "
                      "contours, the voxels a DVH counts on the image's lattice, and why the two differ",
                      run_volumes});

}  // namespace
}  // namespace qrv::dev
