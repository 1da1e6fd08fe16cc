/*
 * Prints one workspace's data tree, with the focused row and its keyboard level, as a single JSON
 * line. tree_command turns the letter into a zero-based index, tree_json walks patients, studies
 * and modalities for that index, and target_json describes the focus and each row of its level.
 * The viewer is only read, through a const reference. The JSON type keeps insertion order, so the
 * order of the assignments is the order of the printed keys.
 */
#include "qrv-ui/tree_cmd.hpp"

#include "app/tree/layout.hpp"
#include "app/tree/levels.hpp"
#include "base/overload.hpp"

namespace qrv::ui {

namespace {

std::string letter(int ws) { return std::string(1, app::workspace_letter(ws)); }

}  // namespace

// Visits the target variant with one handler per row type. There is no catch-all handler, so a row
// type without a match stops the build instead of printing an incomplete object.
nlohmann::ordered_json target_json(const app::rename::RenameTarget& t) {
    namespace rn = app::rename;
    nlohmann::ordered_json j;
    // Rows found by position share this shape; patients and studies carry a "key" instead of an
    // "index".
    auto indexed = [&](const char* kind, int ws, std::size_t i) {
        j["kind"] = kind;
        j["ws"] = letter(ws);
        j["index"] = i;
    };
    std::visit(Overload{[&](const rn::Patient& p) {
                            j["kind"] = "patient";
                            j["ws"] = letter(p.ws);
                            j["key"] = p.key;
                        },
                        [&](const rn::Study& p) {
                            j["kind"] = "study";
                            j["ws"] = letter(p.ws);
                            j["key"] = p.uid;
                        },
                        [&](const rn::Series& p) { indexed("series", p.ws, p.index); },
                        [&](const rn::Set& p) { indexed(p.seg ? "seg" : "rs", p.ws, p.index); },
                        [&](const rn::Item& p) {
                            // Here "index" counts within the owning set, so "set" is needed to
                            // identify the row: item 2 of set 1 gives "index": 2, "set": 1.
                            indexed(p.seg ? "segment" : "roi", p.ws, p.item);
                            j["set"] = p.set;
                        },
                        [&](const rn::Dose& p) { indexed("dose", p.ws, p.index); },
                        [&](const rn::Plan& p) { indexed("plan", p.ws, p.index); },
                        [&](const rn::Planar& p) { indexed("planar", p.ws, p.index); },
                        [&](const rn::Registration& p) { indexed("registration", p.ws, p.index); },
                        [&](const rn::Record& p) { indexed("record", p.ws, p.index); },
                        [&](const rn::Group& p) { indexed("group", p.ws, p.index); }},
               t);
    return j;
}

nlohmann::ordered_json tree_json(const app::ViewerApp& a, int ws) {
    nlohmann::ordered_json j;
    j["slot"] = letter(ws);
    j["patients"] = nlohmann::ordered_json::array();
    // at() throws for an index outside the slots; a slot without a study leaves "patients" an
    // empty array.
    const auto& st = a.model.slots.at(static_cast<std::size_t>(ws)).study;
    if (st) {
        for (const auto& p : app::tree::tree_layout(*st)) {
            nlohmann::ordered_json pj;
            pj["key"] = p.key;
            pj["label"] = p.label;
            pj["studies"] = nlohmann::ordered_json::array();
            for (const auto& s : p.studies) {
                nlohmann::ordered_json sj;
                sj["key"] = s.key;
                sj["title"] = s.title;
                sj["modalities"] = nlohmann::ordered_json::array();
                for (const auto& [m, list] : s.modalities)
                    sj["modalities"].push_back({{"modality", m}, {"series", list}});
                sj["structure_sets"] = s.structure_sets;
                sj["seg_series"] = s.seg_series;
                sj["doses"] = s.doses;
                sj["plans"] = s.plans;
                sj["fourd_groups"] = s.fourd_groups;
                pj["studies"].push_back(std::move(sj));
            }
            j["patients"].push_back(std::move(pj));
        }
    }
    // The viewer has one focus for all workspaces, so it is printed even when it lies elsewhere.
    // With the focus in B, `tree A` shows that row under "focus" but leaves "level" empty.
    j["focus"] = nullptr;
    j["level"] = nlohmann::ordered_json::array();
    if (a.tree_ui.tree_focus) {
        j["focus"] = target_json(*a.tree_ui.tree_focus);
        if (st && app::rename::workspace_of(*a.tree_ui.tree_focus) == ws)
            for (const auto& t : app::tree::tree_level_of(*st, ws, *a.tree_ui.tree_focus))
                j["level"].push_back(target_json(t));
    }
    return j;
}

bool tree_command(const app::ViewerApp& a, const std::vector<std::string>& w, std::ostream& out) {
    // Needs exactly two words and one capital letter, so "tree a" and "tree E" return false and
    // print nothing; C becomes index 2.
    if (w.size() != 2 || w[0] != "tree" || w[1].size() != 1 || w[1][0] < 'A' || w[1][0] > 'D') return false;
    out << tree_json(a, w[1][0] - 'A').dump() << "\n";
    return true;
}

}  // namespace qrv::ui
