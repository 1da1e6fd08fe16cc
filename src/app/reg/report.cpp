// The propagation run report's values, measures and text export.
#include "app/reg/report.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/reg/state.hpp"
#include "base/par.hpp"
#include "contours/rt_surface.hpp"
#include "masks/segmentation.hpp"
#include "registration/reg_params.hpp"

namespace qrv::app::reg {

namespace {

// A text as one cell: tabs and line breaks would shift the cells after it.
std::string cell(std::string_view text) {
    std::string out(text);
    // The swap is one character for one, so "a\r\nb" becomes "a", two blanks and "b", and the
    // length stays the same.
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

// An absent value gives an empty cell and not "0.00", so a volume that was not measured cannot be
// read as a zero volume.
std::string opt2(const std::optional<double>& v) { return v ? fmt::format("{:.2f}", *v) : std::string(); }

}  // namespace

// The lower bounds are inclusive and the unrounded Dice is compared: 0.85 is "good" while 0.849 is
// "check", although the runs table prints both as 0.85.
std::string verdict_of(std::optional<double> dice) {
    if (!dice) return "failed";
    if (*dice >= 0.85) return "good";
    if (*dice >= 0.70) return "check";
    return "poor";
}

Filed Filed::measure(const rtstruct::Roi& roi, const volume::Grid& grid) {
    Filed f;
    // The surface volume comes from the contours and the slice spacing alone, without the mask
    // below, so it can be absent while the voxel volume is present, and the other way round.
    f.surface_cm3 = rt_surface::surface_volume_cm3(roi, grid.spacing.z);
    std::size_t n = 0;
    // When rasterising yields no mask the count stays 0 and the voxel volume is reported as 0, not
    // as absent.
    if (const auto mask = segmentation::rasterize_roi(grid, roi)) {
        n = par::reduce(
            mask->size(), 1 << 16, std::size_t{0},
            [&](std::size_t b, std::size_t e) {
                // Each chunk counts into its own local and the partial counts are added
                // afterwards, so the parallel workers share no counter.
                std::size_t c = 0;
                for (std::size_t i = b; i < e; ++i) c += (*mask)[i] != 0;
                return c;
            },
            [](std::size_t a, std::size_t b) { return a + b; });
    }
    // The division by 1000 turns mm³ into cm³: 2000 voxels of 1 × 1 × 3 mm give 3 / 1000 × 2000 =
    // 6 cm³.
    f.voxel_cm3 = grid.spacing.z * (grid.spacing.x * grid.spacing.y) / 1000.0 * static_cast<double>(n);
    return f;
}

// The outside share is not set here; the overload for a service item adds it on top of this row.
RunItem item_row(const propagate::Propagated& p) {
    RunItem it;
    it.source_surface_cm3 = p.surface_cm3;
    it.rigid_rms_mm = p.deformation_left_out_mm;
    it.name = p.name;
    it.source_cm3 = p.volume_before_cm3;
    it.deformed_cm3 = p.occupancy_cm3;
    it.landed_cm3 = p.volume_after_cm3;
    it.warning = p.warning();
    return it;
}

RunItem item_row(const reg_service::PropItem& item) {
    RunItem it = item_row(item.landed);
    it.outside = item.outside;
    // The row built from the landed structure already holds that structure's own warning. It is
    // dropped so that the item's list replaces it; keeping it would put it in front of the joined
    // text.
    it.warning.reset();
    for (const auto& w : item.warnings) it.warning = it.warning ? fmt::format("{}; {}", *it.warning, w) : w;
    return it;
}

void RunBlock::file_volumes(std::vector<std::optional<Filed>> volumes) {
    // An empty element also overwrites: a row measured earlier goes back to "not filed" when its
    // position holds nothing.
    for (std::size_t i = 0; i < items.size() && i < volumes.size(); ++i) items[i].filed = volumes[i];
}

// From 20 to 23 cm³ is +15. A base of zero has no meaningful percentage, so it gives 0, which also
// keeps such a row from being drawn amber.
double change_pct(double base, double value) { return base > 1e-9 ? (value - base) * 100.0 / base : 0.0; }

// The comparison is strict and ignores the sign: -12 is amber, exactly 10 is not.
bool amber_change(double pct) { return std::abs(pct) > 10.0; }

std::string ellipsis(std::string_view text, std::size_t n) {
    std::vector<std::size_t> starts;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so this collects the byte offset at
    // which each character begins. Cutting at one of these offsets cannot split a character.
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    if (starts.size() <= n) return std::string(text);
    // With n = 20 and 25 characters, 19 are kept and the ellipsis makes the 20th. The test for 0
    // keeps the unsigned subtraction from wrapping; the result is then the ellipsis alone. The
    // index below is in range because there are more starts than n.
    const std::size_t keep = n == 0 ? 0 : n - 1;
    return std::string(text.substr(0, starts[keep])) + "…";
}

std::vector<std::optional<Filed>> measure_filed(const rtstruct::StructureSet& set,
                                                const std::vector<std::optional<std::string>>& names,
                                                const volume::Grid& grid) {
    // The result has one element per name, in the order of the names, which is what lets
    // file_volumes match it to the rows by position.
    return par::map(names, [&](const std::optional<std::string>& name) -> std::optional<Filed> {
        if (!name) return std::nullopt;
        // Searching from the end makes the last of several equally named ROIs win. The decrement
        // sits inside the condition so that the unsigned index stops at 0, and an empty set skips
        // the loop.
        for (std::size_t i = set.rois.size(); i-- > 0;)
            if (set.rois[i].name == *name) return Filed::measure(set.rois[i], grid);
        return std::nullopt;
    });
}

std::vector<std::string> RunReport::warning_lines() const {
    std::vector<std::string> out;
    for (const auto& b : blocks) {
        // Takes one warning at a time and adds the block's name in front when there is one, so the
        // three sources below come out in the same form.
        const auto line = [&](const std::string& w) {
            out.push_back(b.name.empty() ? w : fmt::format("{}: {}", b.name, w));
        };
        if (b.reg)
            for (const auto& w : b.reg->warnings) line(w);
        for (const auto& w : b.warnings) line(w);
        for (const auto& it : b.items)
            if (it.warning) line(*it.warning);
    }
    return out;
}

std::string RunReport::to_tsv() const {
    std::string out = tables_tsv();
    const auto warnings = warning_lines();
    // Without warnings the text ends after the tables, with no empty "warning" heading.
    if (warnings.empty()) return out;
    out += "\nwarning\n";
    for (const auto& w : warnings) out += cell(w) + "\n";
    return out;
}

std::string RunReport::tables_tsv() const {
    std::string out;
    if (!note.empty()) out += note + "\n";
    // One block with a registration, an anchor check or a filing target is enough to write the
    // runs table. With none the text goes straight to the volumes.
    const bool runs =
        std::any_of(blocks.begin(), blocks.end(), [](const RunBlock& b) { return b.reg || b.anchor || b.filed_as; });
    if (runs) {
        out += "phase\tmetric\tbefore\tafter\titerations\tseconds\tanchor\tdice\thd95_mm\tcentroid_mm\tlanded\n";
        for (const auto& b : blocks) {
            // Once the table is written every block gets a row. A block without a registration
            // shows default figures: an empty metric, 0 iterations and 0.0 seconds.
            const RegFigures r = b.reg.value_or(RegFigures{});
            std::string anchor, dice, hd, cd;
            if (b.anchor) {
                anchor = cell(b.anchor->anchor);
                // An anchor that did not land leaves the Dice cell empty, while its two distances
                // are still written.
                if (b.anchor->dice) dice = fmt::format("{:.3f}", *b.anchor->dice);
                hd = fmt::format("{:.1f}", b.anchor->hd95_mm);
                cd = fmt::format("{:.1f}", b.anchor->centroid_mm);
            }
            const auto metric = registration::metric_of_label(r.metric);
            // The eleven cells must stay in step with the heading above; a column added to one has
            // to be added to the other.
            out += fmt::format("{}\t{}\t{}\t{}\t{}\t{:.1f}\t{}\t{}\t{}\t{}\t{}\n", cell(b.name), cell(r.metric),
                               registration::metric_value_text(metric, r.before),
                               registration::metric_value_text(metric, r.after), r.iterations, r.seconds, anchor, dice,
                               hd, cd, cell(b.filed_as.value_or("")));
        }
        out += "\n";
    }
    bool any_filed = false;
    // A single filed structure in any block switches the whole table to the surface and voxel
    // layout, since both layouts cannot share one heading.
    for (const auto& b : blocks)
        for (const auto& it : b.items) any_filed = any_filed || it.filed.has_value();
    if (!any_filed) {
        out += "phase\tstructure\tsource_cm3\tdeformed_cm3";
        if (show_landed) out += "\tfiled_cm3";
        out += "\tchange_pct\n";
        for (const auto& b : blocks)
            for (const auto& it : b.items) {
                out +=
                    fmt::format("{}\t{}\t{:.2f}\t{:.2f}", cell(b.name), cell(it.name), it.source_cm3, it.deformed_cm3);
                if (show_landed) out += fmt::format("\t{:.2f}", it.landed_cm3);
                // The change compares the source with the landed volume, not with the deformed one
                // printed beside it: source 10, deformed 10.4 and landed 9.8 give -2.00.
                out += fmt::format("\t{:+.2f}\n", change_pct(it.source_cm3, it.landed_cm3));
            }
        return out;
    }
    out +=
        "phase\tstructure\tsource_surface_cm3\tdeformed_surface_cm3\tchange_surface_pct\tsource_voxel_cm3\t"
        "deformed_voxel_cm3\tchange_voxel_pct\n";
    for (const auto& b : blocks)
        for (const auto& it : b.items) {
            std::optional<double> filed_surface;
            // The value can be missing for two reasons, a structure that was not filed or a filed
            // one without a surface volume, and both end as an empty cell.
            if (it.filed) filed_surface = it.filed->surface_cm3;
            std::string surface_change;
            if (it.source_surface_cm3 && filed_surface)
                surface_change = fmt::format("{:+.2f}", change_pct(*it.source_surface_cm3, *filed_surface));
            std::string voxel, voxel_change;
            if (it.filed) {
                voxel = fmt::format("{:.2f}", it.filed->voxel_cm3);
                // The voxel change needs no check on the source, because the source voxel volume
                // is a plain number in every row.
                voxel_change = fmt::format("{:+.2f}", change_pct(it.source_cm3, it.filed->voxel_cm3));
            }
            out += fmt::format("{}\t{}\t{}\t{}\t{}\t{:.2f}\t{}\t{}\n", cell(b.name), cell(it.name),
                               opt2(it.source_surface_cm3), opt2(filed_surface), surface_change, it.source_cm3, voxel,
                               voxel_change);
        }
    return out;
}

}  // namespace qrv::app::reg
