/*
 * Turns the kind and outcome of a background job into what the user is told. A failure or a stale
 * result becomes a status text, while a cancellation leaves the status alone. Two switches over
 * the job kinds give the name for messages and tell which kinds write files. Nothing here keeps
 * state: callers pass in the status and the current revision.
 */
#include "app/job.hpp"

namespace qrv::app {

bool is_cancellation(const Error& e) { return is_cancelled(e); }

void report_failure(std::string_view what, const Error& e, std::optional<std::string>& status) {
    if (is_cancellation(e)) return;
    // With "Export" as what, the text starts "Export failed: " and replaces any earlier status.
    status = fmt::format("{} failed: {:#}", what, e);
}

std::string_view job_name(JobKind kind) {
    // There is no default case, so a compiler with switch warnings on can point out a new kind
    // that has no name yet.
    switch (kind) {
        case JobKind::Loading: return "Loading";
        case JobKind::Simulation: return "Simulation";
        case JobKind::Export: return "Export";
        case JobKind::TestdataGeneration: return "Test data generation";
        case JobKind::TestdataDownload: return "Test data download";
        case JobKind::ModelDownload: return "Model download";
        case JobKind::Autoseg: return "Auto-segmentation";
        case JobKind::SlicePropagation: return "Slice propagation";
        case JobKind::PromptSegmentation: return "Prompt segmentation";
        case JobKind::BodyContour: return "Body contour";
        case JobKind::Combine: return "Combine structures";
        case JobKind::Derived: return "Derived structure";
        case JobKind::DoseEstimation: return "Dose estimation";
        case JobKind::Dvh: return "DVH";
        case JobKind::Motion: return "Structure motion";
        case JobKind::Registration: return "Registration";
        case JobKind::Archive: return "Archive";
        case JobKind::Drr: return "DRR";
        case JobKind::Propagation: return "Propagation";
        case JobKind::PhasesCopy: return "Copy to phases";
        case JobKind::PhaseRead: return "Reading the phases";
        case JobKind::VectorField: return "Vector field";
        case JobKind::Scan: return "Scan";
        case JobKind::Anonymize: return "Anonymize";
        case JobKind::Meshing: return "Meshing";
    }
    return "Job";
}

bool writes_files(JobKind kind) {
    // The kinds that write nothing are spelled out too, so that a new kind is sorted on purpose;
    // an unlisted one would end at the last return and count as writing nothing.
    switch (kind) {
        case JobKind::Export:
        case JobKind::TestdataGeneration:
        case JobKind::TestdataDownload:
        case JobKind::ModelDownload:
        case JobKind::Archive:
        case JobKind::Anonymize: return true;
        case JobKind::Loading:
        case JobKind::Simulation:
        case JobKind::Autoseg:
        case JobKind::SlicePropagation:
        case JobKind::PromptSegmentation:
        case JobKind::BodyContour:
        case JobKind::Combine:
        case JobKind::Derived:
        case JobKind::DoseEstimation:
        case JobKind::Dvh:
        case JobKind::Motion:
        case JobKind::Registration:
        case JobKind::Drr:
        case JobKind::Propagation:
        case JobKind::PhasesCopy:
        case JobKind::PhaseRead:
        case JobKind::VectorField:
        case JobKind::Scan:
        case JobKind::Meshing: return false;
    }
    return false;
}

bool drop_stale(std::string_view what, const job::Token& token, std::uint64_t now, std::optional<std::string>& status) {
    // A fresh result leaves the status untouched. A token taken at revision 4 with now at 5 is
    // stale and goes on to the discard text.
    if (!token.stale(now)) return false;
    status = discarded_text(what);
    return true;
}

std::string discarded_text(std::string_view what) {
    return fmt::format("{} finished, but the workspace changed while it was running - the result was discarded.", what);
}

}  // namespace qrv::app
