// Listing and finding 4D groups.
#include "mcp/tools/fourd.hpp"

#include <charconv>
#include <cmath>

#include "analysis/motion_run.hpp"
#include "base/text.hpp"
#include "mcp/phi.hpp"

namespace qrv::mcp::tools::fourd {

using json = nlohmann::json;

// Walks the full group list and reports positions in it, so the numbers match those group_index
// takes.
Result<json> list_4d_groups(const mcp::session::Session& s, const DatasetArgs& args) {
    QRV_TRY(const mcp::session::Dataset* d, s.dataset(args.dataset));
    const auto& st = d->study;
    json groups = json::array();
    for (std::size_t i = 0; i < st.fourd_groups.size(); ++i) {
        const auto& g = st.fourd_groups[i];
        // Skipped without renumbering: if the second of three groups is dissolved, the listing
        // shows 1 and 3.
        if (g.dissolved) continue;
        // Runs parallel to g.members: entry m is the series position for member m, or empty when
        // there is none, which is reported as null.
        const auto series = g.resolve(st.series);
        json members = json::array();
        for (std::size_t m = 0; m < g.members.size(); ++m) {
            const auto& mem = g.members[m];
            json percent = nullptr;
            if (mem.percent && std::isfinite(*mem.percent)) percent = static_cast<double>(*mem.percent);
            members.push_back(json{{"label", phi::clean_text(mem.label)},
                                   {"role", mem.role == qrv::fourd::Role::Phase ? "phase" : "reconstruction"},
                                   {"percent", percent},
                                   {"series", series[m] ? json(*series[m] + 1) : json(nullptr)}});
        }
        // The phase a motion run takes as its reference before any structure is named.
        const auto ref = workflow::motion::group_default_reference(st, i);
        // The reference counts within phase_members, which in turn holds positions in g.members.
        // With phase_members {1, 2}, a reference of 1 means members[2]; a missing or out-of-range
        // reference gives null.
        const auto phase_members = g.phase_members();
        json notes = json::array();
        for (const auto& n : qrv::fourd::notes(st.fourd_groups, i, st.series)) notes.push_back(phi::clean_text(n));
        groups.push_back(json{{"index", i + 1},
                              {"name", phi::clean_text(g.name)},
                              {"members", std::move(members)},
                              {"notes", std::move(notes)},
                              {"default_reference", ref && *ref < phase_members.size()
                                                        ? json(phi::clean_text(g.members[phase_members[*ref]].label))
                                                        : json(nullptr)}});
    }
    return json{{"dataset", d->handle}, {"groups", std::move(groups)}};
}

// The number is tried first, so a group whose name is itself a number is found by name only when
// that number selects no live group.
Result<std::size_t> group_index(const mcp::session::Dataset& d, std::string_view text) {
    const auto& groups = d.study.fourd_groups;
    std::string_view digits = text;
    // One leading plus is dropped because from_chars does not accept it. The name search below
    // still uses the untouched text.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    const bool all_digits =
        !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (all_digits) {
        std::size_t n = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // A number too large for size_t sets ec and falls through to the name search, as do 0 and
        // a dissolved group's number. The range tests come before groups[n - 1] because they keep
        // that index valid.
        if (ec == std::errc() && end == digits.data() + digits.size() && n >= 1 && n <= groups.size() &&
            !groups[n - 1].dissolved)
            return n - 1;
    }
    // Counts live groups for the error text. The count is complete there, since the message is
    // reached only after the loop has run to its end.
    std::size_t visible = 0;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].dissolved) continue;
        ++visible;
        if (text::iequals_ascii(groups[i].name, text)) return i;
    }
    return fail(ErrorKind::NotFound, "no 4D group '{}' in {}; there are {} (see list_4d_groups)", text, d.handle,
                visible);
}

}  // namespace qrv::mcp::tools::fourd
