/*
 * Turns a request for dose-volume histograms into a reply of computed and skipped structures.
 * `answer` settles the metrics, prescription and structures of a query, groups the structures that
 * share a lattice and hands each group to `run_on`, which `run` uses as well. `run_on` checks the
 * request, collects one outcome per structure and dose, then makes a second pass that evaluates
 * the metrics and words the notes. Structures travel as borrowed `Subject`s, so whatever holds
 * them must outlive the run. Positions inside `run_on` count within its group, and `answer` maps
 * them back.
 */
#include "analysis/dvh_service.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "analysis/dvh_volume.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "masks/segmentation.hpp"

namespace qrv::dvh::service {

Result<std::vector<Metric>> read_metrics(std::span<const std::string> texts) {
    if (texts.empty()) return std::vector<Metric>(kDefaultMetrics.begin(), kDefaultMetrics.end());
    std::vector<Metric> out;
    out.reserve(texts.size());
    for (const std::string& t : texts) {
        QRV_TRY(const Metric m, Metric::read(t));
        out.push_back(m);
    }
    return out;
}

std::optional<volume::Grid> image_lattice(const loader::LoadedStudy& study) {
    if (study.series.empty() || !study.volume) return std::nullopt;
    const auto& dims = study.volume->dims;
    // A volume with an empty side counts as no image, which sends the contours to the dose grids'
    // own lattices.
    if (dims[0] == 0 || dims[1] == 0 || dims[2] == 0) return std::nullopt;
    return study.volume->grid();
}

Result<std::vector<workflow::select::Structure>> choose(const loader::LoadedStudy& study,
                                                        std::span<const std::string> names) {
    std::vector<workflow::select::Structure> out;
    // Without names, an entry that yields no structure is left out quietly; with names, the first
    // one not found fails the call. Named structures keep the order asked for, repeats included.
    if (names.empty()) {
        for (const auto& e : workflow::select::list(study))
            if (auto s = workflow::select::structure(study, e)) out.push_back(std::move(*s));
        return out;
    }
    for (const std::string& n : names) {
        auto s = workflow::select::find(study, n);
        if (!s) return fail(ErrorKind::NotFound, "no structure named '{}'", n);
        out.push_back(std::move(*s));
    }
    return out;
}

Status check_bin_width(std::optional<double> bin_width, std::span<const rtdose::DoseGrid> doses) {
    if (!bin_width) return {};
    const double w = *bin_width;
    // The negated comparison refuses NaN along with zero and negative widths.
    if (!std::isfinite(w) || !(w > 0.0))
        return fail(ErrorKind::InvalidArgument, "the bin width must be a positive number of dose units");
    for (const auto& dose : doses) {
        // The same maximum serves the test and the width offered in the refusal, so the offer fits
        // this dose. For a maximum of 70, a width of 0.00001 asks for about 7 million bins, and
        // 0.0000701 is offered.
        const double top = shown_max(dose);
        const double wanted = bins_needed(top, w);
        if (!(wanted <= static_cast<double>(kMaxBins)))
            return fail(ErrorKind::InvalidArgument, "bin width {} asks for {} bins; the most is {} ({} or wider fits)",
                        text::plain(w), text::plain(wanted), kMaxBins, text::plain(finest_bin_width(top)));
    }
    return {};
}

namespace {

// One structure's outcome on one dose: a histogram or the reason there is none.
struct Outcome {
    // Without a histogram the outcome becomes a `Skipped` entry and `reason` is its text, so each
    // path that leaves this empty must set the reason.
    std::optional<Dvh> dvh;
    std::string reason;
    bool cut = false;  // its fill reached past the continued lattice and was cut there
    double beyond_cc = 0.0;  // of its volume, on the image's slices continued past its first or last
};

// A structure as one run reads it, borrowed for the call from the study or the request that holds
// it: no structure's contours or mask are copied to be evaluated.
struct Subject {
    // The name and the frame of reference are views too, so they share the lifetime of the
    // structure they were taken from.
    std::string_view name;
    workflow::select::Colour colour{0, 0, 0};
    std::string_view frame_of_reference_uid;
    const rtstruct::Roi* roi = nullptr;                          // a contoured structure,
    const workflow::select::SegmentGeometry* segment = nullptr;  // or a segment
};

// The result points into `s`: passing a temporary and keeping the subject would leave it dangling.
// One of the two geometry pointers is set, and later code tells contours from segments by which
// one it is.
Subject subject_of(const workflow::select::Structure& s) {
    Subject out{s.name, s.colour, s.frame_of_reference_uid};
    if (const auto* roi = std::get_if<rtstruct::Roi>(&s.geometry))
        out.roi = roi;
    else
        out.segment = &std::get<workflow::select::SegmentGeometry>(s.geometry);
    return out;
}

std::string fills_no_voxel(const Subject& s, const volume::Grid& lattice, bool dose_lattice) {
    if (s.roi != nullptr) return no_voxel_reason(s.name, *s.roi, lattice, dose_lattice);
    return fmt::format("'{}' fills no voxel of the {} lattice", s.name, dose_lattice ? "dose grid's" : "image");
}

}  // namespace

// A plan with a missing, zero, negative or non-finite dose is passed over and the search goes on:
// plans with 0 and then 60 give 60.
std::optional<double> prescription(const loader::LoadedStudy& study) {
    for (const auto& plan : study.plans)
        if (plan.prescription_dose && *plan.prescription_dose > 0.0 && std::isfinite(*plan.prescription_dose))
            return plan.prescription_dose;
    return std::nullopt;
}

std::string nothing_evaluated(std::span<const Skipped> skipped) {
    if (skipped.empty()) return "no structure could be evaluated: there is none to evaluate";
    std::string out = "no structure could be evaluated: ";
    for (std::size_t i = 0; i < skipped.size(); ++i) {
        if (i != 0) out += "; ";
        out += fmt::format("'{}': {}", skipped[i].name, skipped[i].reason);
    }
    return out;
}

std::optional<std::string> nothing_evaluated(const Answer& answer) {
    if (!answer.computed.empty()) return std::nullopt;
    return nothing_evaluated(answer.skipped);
}

namespace {

// `run` on `subjects` in the place of the request's own structures, which it does not read.
Result<Answer> run_on(std::span<const Subject> subjects, const Request& request, progress::Progress& progress) {
    // These refusals come before any contour is filled, so a faulty request costs no work and
    // yields no partial answer.
    if (request.doses.empty()) return fail(ErrorKind::InvalidArgument, "there is no dose grid to evaluate");
    QRV_CHECK(check_bin_width(request.bin_width, request.doses));
    // A prescription of zero, below zero or NaN counts as none. The wording is borrowed from
    // `unanswered`, asked with an empty histogram and no prescription; the dereference relies on
    // it giving a reason for such a metric.
    for (const Metric& m : request.metrics)
        if (needs_prescription(m.kind) && !(request.prescription && *request.prescription > 0.0))
            return fail(ErrorKind::InvalidArgument, "{}", *m.unanswered(Dvh{}, std::nullopt));
    // Without an image, every dose grid is its own structures' lattice.
    std::vector<volume::Grid> lattices;
    // One lattice per dose, in the doses' order, so that `lattices[d]` belongs to `doses[d]`. With
    // an image the list stays empty and must be reached through `lattice_of`, which then never
    // indexes it.
    if (!request.image) {
        lattices.reserve(request.doses.size());
        for (const auto& dose : request.doses) {
            auto g = dose_lattice(dose);
            if (!g)
                return fail(ErrorKind::InvalidArgument, "the study holds no image series, and {}", g.error().chain());
            lattices.push_back(std::move(*g));
        }
    }
    const auto lattice_of = [&](std::size_t d) -> const volume::Grid& {
        return request.image ? *request.image : lattices[d];
    };

    // Each contoured structure is prepared once per lattice, the lattice continued past its ends
    // by its own size each way: on the image's once for every dose, so that a structure drawn
    // past the image's field or beyond its first or last slice is measured whole (the part beyond
    // the slices named with its volume); on a dose grid's own, so that the part of a structure
    // outside the grid is counted as outside it.
    const std::size_t ns = subjects.size(), nd = request.doses.size();
    // Indexed by structure, then dose. The loops below fill it in whatever order suits the
    // computation, and the answer is put in order afterwards.
    std::vector<std::vector<Outcome>> per(ns, std::vector<Outcome>(nd));
    std::vector<std::optional<segmentation::RoiFill>> fills(ns);
    using Extent = segmentation::RoiFill::Extent;
    // Each task writes its own slot of `fills`, so no lock is needed. The slot is cleared first
    // because without an image the same vector serves one dose after another; segments keep an
    // empty slot.
    const auto prepare = [&](const volume::Grid& lattice, Extent extent) {
        par::for_each_index(ns, [&](std::size_t s) {
            fills[s].reset();
            if (subjects[s].roi != nullptr)
                fills[s] = segmentation::RoiFill::prepare(lattice, *subjects[s].roi, extent);
        });
    };
    // The volume past the end slices depends on the image and the contours and not on a dose, so
    // it is measured once and copied into the outcomes later.
    std::vector<double> beyond(ns, 0.0);
    if (request.image) {
        prepare(*request.image, Extent::Beyond);
        par::for_each_index(ns, [&](std::size_t s) {
            if (fills[s]) beyond[s] = filled_cc(*fills[s], *request.image, true);
        });
    }
    for (std::size_t d = 0; d < nd; ++d) {
        const rtdose::DoseGrid& dose = request.doses[d];
        // This replaces the fills of the previous dose, so anything wanted from them must have
        // been copied out by then.
        if (!request.image) prepare(lattices[d], Extent::Beyond);
        std::vector<BoxStructure> boxes;
        // `which[b]` is the structure behind `boxes[b]`. Segments, frame mismatches and empty
        // fills are missing from the batch, so the two lists must grow together: with structure 1
        // skipped, box 1 is structure 2.
        std::vector<std::size_t> which;
        for (std::size_t s = 0; s < ns; ++s) {
            const Subject& st = subjects[s];
            Outcome& o = per[s][d];
            // Tested before the geometry is looked at, so it holds for contours and segments
            // alike.
            if (auto same = same_frame(st.frame_of_reference_uid, dose); !same) {
                o.reason = same.error().chain();
                continue;
            }
            if (const auto* seg = st.segment) {
                // A segment is evaluated on its own lattice.
                auto h = compute(st.name, st.colour, seg->mask, request.bin_width, seg->grid, dose);
                if (h)
                    o.dvh = std::move(*h);
                else
                    o.reason = h.error().chain();
                continue;
            }
            if (!fills[s]) {
                o.reason = fills_no_voxel(st, lattice_of(d), !request.image);
                continue;
            }
            // The box keeps a pointer into `fills`, which must stay untouched until
            // `compute_boxes` has returned.
            boxes.push_back({st.name, st.colour, &*fills[s]});
            which.push_back(s);
        }
        // A failure of the batch ends the whole run, while an empty entry among its results skips
        // just that structure.
        QRV_TRY(auto results, compute_boxes(boxes, request.bin_width, lattice_of(d), dose, progress));
        for (std::size_t b = 0; b < results.size(); ++b) {
            Outcome& o = per[which[b]][d];
            if (!results[b]) {
                o.reason = fills_no_voxel(subjects[which[b]], lattice_of(d), !request.image);
                continue;
            }
            o.dvh = std::move(*results[b]);
            // Copied now, since the next dose may prepare `fills` anew.
            o.cut = fills[which[b]]->cut;
            if (request.image) o.beyond_cc = beyond[which[b]];
        }
    }
    // Tested before the answer is built, so a cancelled run gives an error and not the doses
    // finished so far.
    if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");

    Answer a;
    a.metrics = request.metrics;
    // The dose is the outer loop, which gives the promised order: dose by dose, and structure by
    // structure within a dose.
    for (std::size_t d = 0; d < request.doses.size(); ++d)
        for (std::size_t s = 0; s < per.size(); ++s) {
            Outcome& o = per[s][d];
            if (!o.dvh) {
                a.skipped.push_back({std::string(subjects[s].name), s, d, std::move(o.reason)});
                continue;
            }
            Computed c;
            c.values.reserve(request.metrics.size());
            for (const Metric& m : request.metrics) {
                // A value is stored for each metric, answered or not, so that values line up with
                // the request's metrics. The notes have no such pairing: they hold a line only
                // where a value is missing, and the remarks below join the same list.
                c.values.push_back(m.evaluate(*o.dvh, request.prescription));
                if (auto why = m.unanswered(*o.dvh, request.prescription)) c.notes.push_back(std::move(*why));
            }
            if (o.dvh->outside_cc > 0.0) {
                // Rounds to a thousandth of a cm³ for the text alone: 12.34567 is shown as 12.346,
                // while the histogram keeps its full value.
                const auto cc = [](double v) { return text::plain(std::round(v * 1000.0) / 1000.0); };
                c.notes.push_back(fmt::format(
                    "'{}': {} cm³ of its {} cm³ lie outside the dose grid; every dose metric is of the {} cm³ inside "
                    "it",
                    o.dvh->name, cc(o.dvh->outside_cc), cc(o.dvh->volume_cc), cc(o.dvh->in_grid_cc())));
            }
            // The grid having such voxels is not enough: the structure's own maximum must lie
            // above `display_max`, which shows that it holds one. Of 3 marked voxels, 0 isolated
            // reads "saturated", 3 reads "isolated" and 1 reads "saturated or isolated".
            if (const rtdose::DoseGrid& dose = request.doses[d];
                dose.saturated_voxels > 0 && o.dvh->max > static_cast<double>(dose.display_max))
                c.notes.push_back(fmt::format(
                    "'{}' holds voxels of the dose's {} {} one(s) (up to {} {}, far above its other voxels' "
                    "{} {}): they are counted as stored, so its maximum and highest doses are theirs",
                    o.dvh->name, dose.saturated_voxels,
                    dose.isolated_voxels == 0                       ? "saturated"
                    : dose.isolated_voxels == dose.saturated_voxels ? "isolated"
                                                                    : "saturated or isolated",
                    text::plain(o.dvh->max), nice_units(dose.units), text::plain(dose.display_max),
                    nice_units(dose.units)));
            // Contours enclose a volume of their own, which is compared with the volume counted in
            // voxels; `volume_note` decides whether the difference deserves a line. A segment has
            // no contours to compare.
            if (const auto* roi = subjects[s].roi)
                if (const auto enclosed = contour_volume(*roi, lattice_of(d), true))
                    if (auto why = volume_note(o.dvh->name, o.dvh->volume_cc, *enclosed, lattice_of(d)))
                        c.notes.push_back(std::move(*why));
            // Stays zero for segments and for runs without an image, so neither gets this note.
            if (o.beyond_cc > 0.0) {
                const auto cc = [](double v) { return text::plain(std::round(v * 1000.0) / 1000.0); };
                c.notes.push_back(fmt::format(
                    "'{}': {} cm³ of its {} cm³ lie beyond the image's first or last slice; they are counted on the "
                    "image's slices continued there",
                    o.dvh->name, cc(o.beyond_cc), cc(o.dvh->volume_cc)));
            }
            if (o.cut)
                c.notes.push_back(fmt::format(
                    "'{0}' reaches further past the {1} than the {1}'s own size; what lies beyond is not counted",
                    o.dvh->name, request.image ? "image" : "dose grid"));
            // Moved last, because the metrics and the notes above still read the histogram and its
            // name.
            c.dvh = std::move(*o.dvh);
            c.structure = s;
            c.dose = d;
            a.computed.push_back(std::move(c));
        }
    // Said once for the request, not per structure.
    if (!request.image) a.notes.emplace_back(kDoseLatticeNote);
    progress.report("Done", 1.0f);
    return a;
}

}  // namespace

Result<Answer> run(const Request& request, progress::Progress& progress) {
    std::vector<Subject> subjects;
    subjects.reserve(request.structures.size());
    for (const auto& s : request.structures) subjects.push_back(subject_of(s));
    return run_on(subjects, request, progress);
}

namespace {

// The reply carries nothing but the refusal; its metrics and lists stay empty unless the caller
// adds to it.
Reply refused(ErrorKind kind, std::string reason) {
    Reply r;
    r.refused = Refusal{kind, std::move(reason)};
    return r;
}

// Keeps the error's kind, by which `Reply::cancelled` recognises a cancel.
Reply refused(const Error& e) { return refused(e.kind(), fmt::format("{:#}", e)); }

}  // namespace

Reply answer(const Query& query, progress::Progress& progress) {
    std::vector<Metric> metrics = query.metrics;
    // Typed texts win over `metrics`. With neither given, the empty list goes to `read_metrics`,
    // which answers with the default set.
    if (!query.metric_texts.empty() || metrics.empty()) {
        auto read = read_metrics(query.metric_texts);
        if (!read) return refused(read.error());
        metrics = std::move(*read);
    }
    // `run_on` repeats these two checks; made here as well, they refuse before any structure is
    // looked up or any segment's mask is made.
    if (query.doses.empty()) return refused(ErrorKind::InvalidArgument, "there is no dose grid to evaluate");
    if (auto st = check_bin_width(query.bin_width, query.doses); !st) return refused(st.error());
    // The caller's value is kept even when it is not positive: a 0 is not replaced by the plan's
    // dose, and Vx% metrics are then refused.
    std::optional<double> rx = query.prescription;
    if (!rx && query.study) rx = prescription(*query.study);

    // The study's structures are read where the study holds them, the caller's where the query
    // does; only a segment's mask is made (it is no part of the study as such).
    std::vector<Subject> items;
    // Runs parallel to `items`. The entries point at `study_lattice` or into the query, both of
    // which stay in place until the end of the call.
    std::vector<const std::optional<volume::Grid>*> lattices;
    // Subjects point into these structures. A deque leaves its elements where they are when it
    // grows at the end; a vector could move them and leave the earlier subjects dangling.
    std::deque<workflow::select::Structure> made;
    std::optional<volume::Grid> study_lattice;
    // A query that brings its own structures and names none leaves the study's structures out.
    if (query.study && (!query.names.empty() || query.structures.empty())) {
        const loader::LoadedStudy& study = *query.study;
        std::vector<workflow::select::Entry> entries;
        if (query.names.empty()) entries = workflow::select::list(study);
        for (const std::string& n : query.names) {
            auto e = workflow::select::find_entry(study, n);
            if (!e) return refused(ErrorKind::NotFound, fmt::format("no structure named '{}'", n));
            entries.push_back(std::move(*e));
        }
        // May still be empty, and its structures are then filled on the dose grids' own lattices.
        study_lattice = query.image ? query.image : image_lattice(study);
        for (const auto& e : entries) {
            const auto& [kind, first, second] = e.source;
            // A contoured structure is borrowed straight from the study's structure set, so its
            // contours are not copied.
            if (kind == workflow::select::Source::Kind::Roi) {
                const auto& set = study.structure_sets[first];
                const rtstruct::Roi& roi = set.rois[second];
                items.push_back({roi.name, roi.color, set.frame_of_reference_uid, &roi, nullptr});
            } else if (auto s = workflow::select::structure(study, e)) {
                items.push_back(subject_of(made.emplace_back(std::move(*s))));
            } else {
                // Skips the push below too, which keeps `items` and `lattices` the same length.
                continue;
            }
            lattices.push_back(&study_lattice);
        }
    }
    for (const Item& it : query.structures) {
        items.push_back(subject_of(it.structure));
        lattices.push_back(&it.lattice);
    }
    if (items.empty()) return refused(ErrorKind::NotFound, nothing_evaluated(std::span<const Skipped>{}));

    // One run per lattice: the structures of one study share theirs.
    std::vector<std::vector<std::size_t>> groups;
    // An item is compared with the first member of each group. Two missing lattices count as the
    // same, and `!a` is tested before the dereference for that case.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto same = [&](const std::vector<std::size_t>& g) {
            const auto& a = *lattices[g.front()];
            const auto& b = *lattices[i];
            return a.has_value() == b.has_value() && (!a || a->matches(*b));
        };
        auto it = std::find_if(groups.begin(), groups.end(), same);
        if (it == groups.end())
            groups.push_back({i});
        else
            it->push_back(i);
    }
    Reply reply;
    reply.metrics = metrics;
    reply.prescription = rx;
    for (const auto& g : groups) {
        std::vector<Subject> group;
        group.reserve(g.size());
        for (std::size_t i : g) group.push_back(items[i]);
        // The request's own structures are left empty since `run_on` reads the subjects; the first
        // member's lattice stands for the group.
        auto a = run_on(group, {{}, query.doses, *lattices[g.front()], metrics, query.bin_width, rx}, progress);
        // One group's failure refuses the whole query, and results gathered from earlier groups
        // are dropped.
        if (!a) return refused(a.error());
        for (auto& c : a->computed) {
            // From a position in the group to one in `items`: in the group {0, 2}, position 1
            // becomes 2.
            c.structure = g[c.structure];
            reply.computed.push_back(std::move(c));
        }
        for (auto& k : a->skipped) {
            k.structure = g[k.structure];
            reply.skipped.push_back(std::move(k));
        }
        // Several runs can give the same note, so a sentence is kept at its first appearance.
        for (auto& n : a->notes)
            if (std::find(reply.notes.begin(), reply.notes.end(), n) == reply.notes.end())
                reply.notes.push_back(std::move(n));
    }
    // Results arrive group by group: groups {0, 2} and {1} give 0, 2, 1 on a dose. Sorting by dose
    // and then structure hides the grouping from the caller.
    const auto by_place = [](const auto& a, const auto& b) {
        return std::tie(a.dose, a.structure) < std::tie(b.dose, b.structure);
    };
    std::stable_sort(reply.computed.begin(), reply.computed.end(), by_place);
    std::stable_sort(reply.skipped.begin(), reply.skipped.end(), by_place);
    if (reply.computed.empty()) {
        // The sentence is built from the skipped items before they are moved into the refusal.
        Reply none = refused(ErrorKind::Failed, nothing_evaluated(reply.skipped));
        none.skipped = std::move(reply.skipped);
        return none;
    }
    return reply;
}

}  // namespace qrv::dvh::service
