// "The DVH of these structures on these doses, with these metrics": the one orchestration that
// the viewer's DVH window, the MCP server's DVH tool and qrv-dev's dvh command call, so that the
// three give the same answer to the same request. A front end hands over the whole request
// (`Query`) and renders the whole reply (`answer`), refusals included, in the reply's words. It reads the metrics
// through the catalogue, picks the lattice the contours are filled on (the image's, or the dose grid's own when the
// study holds no image), checks each structure's frame of reference against the dose's, computes the histograms on the
// pool, and skips a structure that cannot be evaluated with its reason.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/dvh.hpp"
#include "analysis/dvh_metric.hpp"
#include "analysis/select.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "rt/rtdose.hpp"
#include "study/loader.hpp"

namespace qrv::dvh::service {

// Each text read with `Metric::read` (the first that does not read, or lies outside its kind's
// range, fails the call with the catalogue's sentence); the catalogue's default set for none.
Result<std::vector<Metric>> read_metrics(std::span<const std::string> texts);

// The lattice a study's contours are filled on: its reconstructed volume's, or nothing when the
// study holds no image series (then each dose grid's own lattice is used).
std::optional<volume::Grid> image_lattice(const loader::LoadedStudy& study);

// Every structure of the study (structure sets, then segmentation series), or the ones named,
// each found as `workflow::select::find` finds it. A name found nowhere fails the call (not
// found): "no structure named '{}'".
Result<std::vector<workflow::select::Structure>> choose(const loader::LoadedStudy& study,
                                                        std::span<const std::string> names);

// Refuses (invalid argument) a bin width that is not a positive number of dose units, or that
// needs more than kMaxBins bins on one of the doses: what `run` checks first, for a caller that
// wants to refuse before it loads anything.
Status check_bin_width(std::optional<double> bin_width, std::span<const rtdose::DoseGrid> doses);

struct Request {
    std::span<const workflow::select::Structure> structures;
    std::span<const rtdose::DoseGrid> doses;
    // Where contoured structures are filled; nothing: on each dose grid's own lattice. A
    // segment is always evaluated on its own lattice.
    std::optional<volume::Grid> image;
    std::vector<Metric> metrics;
    std::optional<double> bin_width;  // the dose grid's maximum / 2000 when none
    // The plan's prescribed dose, in the doses' units: what Vx% metrics are read against.
    std::optional<double> prescription;
};

// The first positive prescribed dose among the study's plans, or nothing.
std::optional<double> prescription(const loader::LoadedStudy& study);

// One structure's histogram on one dose, with the request's metrics evaluated on it.
struct Computed {
    Dvh dvh;
    std::vector<double> values;  // one per metric, in the request's order; NaN where unanswered
    std::vector<std::string> notes;  // why a value is missing, one line per such metric
    std::size_t structure = 0;       // positions in the request's lists
    std::size_t dose = 0;
};

// A structure that could not be evaluated on a dose, and why.
struct Skipped {
    std::string name;           // the structure's
    std::size_t structure = 0;  // positions in the request's lists
    std::size_t dose = 0;
    std::string reason;
};

struct Answer {
    std::vector<Metric> metrics;
    std::vector<Computed> computed;  // dose by dose, within a dose in the structures' order
    std::vector<Skipped> skipped;    // in the same order
    std::vector<std::string> notes;  // kDoseLatticeNote when the dose's own lattice was used
};

// The refusal of an answer without any histogram, naming each skipped structure and why
// ("no structure could be evaluated: 'A': why; 'B': why"); nothing when something was computed.
std::optional<std::string> nothing_evaluated(const Answer& answer);
// The same sentence for a caller that gathered the skipped items of several answers.
std::string nothing_evaluated(std::span<const Skipped> skipped);

// Runs the request: the structures in parallel, each filled once per lattice. Refuses the whole
// request (invalid argument) for no dose grid, a bin width that is not a positive number of dose
// units or that needs more than kMaxBins bins, a metric read against the prescription when the
// request has none, and, without an image, a dose grid that is no
// lattice ("the study holds no image series, and {why}"); a cancel through `progress` fails it
// with a cancelled error. Every other failure is a skipped structure: a frame of reference other
// than the dose's, no contour on the lattice, no voxel on it. The same answer with any number of
// threads.
Result<Answer> run(const Request& request, progress::Progress& progress);

// ---- the whole request -------------------------------------------------------------------------

// One structure of a request with the lattice it is filled on: its study's image's, or nothing for
// each dose grid's own (a segment is evaluated on its own lattice whatever this says).
struct Item {
    workflow::select::Structure structure;
    std::optional<volume::Grid> lattice;
};

// The whole request as a front end holds it.
struct Query {
    // The study the request reads: its structures named (each found as `choose` finds it; all of
    // them when none is named and the request holds none of its own), on its image's lattice (or
    // `image` when given), listed before `structures`; the metrics are read against its plans'
    // prescription unless `prescription` says otherwise.
    const loader::LoadedStudy* study = nullptr;
    std::vector<std::string> names{};
    std::optional<volume::Grid> image{};
    // Structures the caller holds, each with its lattice.
    std::vector<Item> structures{};
    std::span<const rtdose::DoseGrid> doses{};
    // The metrics as typed, read through the catalogue; when none is typed, `metrics` as the
    // caller read them; neither: the catalogue's default set.
    std::vector<std::string> metric_texts{};
    std::vector<Metric> metrics{};
    std::optional<double> bin_width{};  // the dose grid's maximum / 2000 when none
    std::optional<double> prescription{};
};

// Why a request has no answer, in words, and what kind of failure that is: invalid argument for
// the request's own faults (a metric, the bin width, no dose, a prescription-relative metric
// without a prescription, a dose grid that is no lattice), not found for a named structure found
// nowhere or no structure at all, failed when every structure was skipped, cancelled for a cancel.
struct Refusal {
    ErrorKind kind = ErrorKind::Failed;
    std::string reason;
};

// The whole reply: the histograms with their metric values and notes (positions of `structure`
// count the study's structures first, then the request's own), the structures skipped and why,
// the notes of the request (each once), or the refusal of the whole request (then nothing was
// computed; when every structure was skipped the skipped items stay, for a caller that shows
// their names otherwise and words the refusal again with `nothing_evaluated`).
struct Reply {
    std::vector<Metric> metrics;
    std::optional<double> prescription;  // what the Vx% metrics were read against
    std::vector<Computed> computed;  // dose by dose, within a dose in the structures' order
    std::vector<Skipped> skipped;    // in the same order
    std::vector<std::string> notes;
    std::optional<Refusal> refused;
    bool cancelled() const { return refused && refused->kind == ErrorKind::Cancelled; }
};

// Answers the whole request: the structures sharing a lattice in one `run`; "no structure could be
// evaluated: …" (`nothing_evaluated`) when nothing was computed. The same reply with any number of
// threads.
Reply answer(const Query& query, progress::Progress& progress);

}  // namespace qrv::dvh::service
