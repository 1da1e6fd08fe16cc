/*
 * Finds sets of series that form a 4D study by reading their descriptions, then names, orders and
 * checks the groups. hint_of turns a description into a derived-image kind, a phase number or no
 * hint; detect groups series of one study and modality by those hints, while group_from builds a
 * group from a caller's choice. Members refer to series by UID, so resolve has to map them onto
 * the current series list before they serve as indices. refresh repeats the detection around
 * manual and dissolved groups, and notes reports irregularities of one group as messages.
 */
#include "study/fourd.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "study/series.hpp"

namespace qrv::fourd {

// A phase has no fixed label and gives an empty text; its label is made from its number or
// position instead.
std::string_view role_label(Role r) {
    switch (r) {
        case Role::Average: return "AVG";
        case Role::Mip: return "MIP";
        case Role::MinIp: return "MinIP";
        case Role::Phase: break;
    }
    return "";
}

namespace {

// A minus sign does not belong to a number: "-50%" reads as 50 and leaves the sign in the
// template.
bool is_num_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Half a unit of the last digit of a phase label's number ("17%" 0.5, "12.5%" 0.05): how far the
// written figure may lie from the phase's own.
float label_rounding(std::string_view label) {
    const auto point = label.find('.');
    if (point == std::string_view::npos) return 0.5f;
    int decimals = 0;
    // The count ends at the first character that is not a digit, so a trailing "%" does no harm.
    for (std::size_t i = point + 1; i < label.size() && label[i] >= '0' && label[i] <= '9'; ++i) ++decimals;
    return 0.5f * static_cast<float>(std::pow(10.0, -decimals));
}

// Digits with at most one point and at least one digit ("5." and ".5" read; "1.2.3" and "." do not),
// within 0 to 100.
std::optional<float> read_phase_number(std::string_view run) {
    int digits = 0, points = 0;
    for (char c : run) {
        if (c == '.')
            ++points;
        else
            ++digits;
    }
    if (digits == 0 || points > 1) return std::nullopt;
    // strtod needs a terminated string, and a view into a description has no terminator where the
    // number ends.
    const std::string s(run);
    const double v = std::strtod(s.c_str(), nullptr);
    // A run of digits too long for a double comes back as infinity and is refused here as well.
    if (!(v >= 0.0 && v <= 100.0)) return std::nullopt;
    return static_cast<float>(v);
}

Hint phase_hint(std::string_view tmpl, float value, bool percent) {
    Hint h;
    h.kind = Hint::Kind::Phase;
    // Cutting the number out leaves a gap: "CT 50% Thorax" becomes "CT" and "Thorax" with two
    // spaces between them. Closing it lets templates be compared as text.
    h.template_text = normalize_template(tmpl);
    h.value = value;
    h.percent = percent;
    return h;
}

}  // namespace

std::string normalize_template(std::string_view s) {
    std::string out;
    for (auto piece : text::split_ws(s)) {
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

namespace {

// The words people write for a breathing state, lower-cased.
constexpr std::string_view kBreathingWords[] = {"ex",     "exp",  "exhale", "exhalation", "expiration",  "expiratory",
                                                "expiry", "insp", "inhale", "inhalation", "inspiration", "inspiratory"};

// The description's words: runs of letters and digits, as written.
std::vector<std::string_view> words_of(std::string_view d) {
    // The views point into d, which has to outlive the result.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < d.size()) {
        // Every other byte separates words, those of multi-byte UTF-8 characters included. "Ex_50"
        // gives "Ex" and "50", while "Ex50" stays one word and so names no breathing state.
        const auto is_word = [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        };
        while (i < d.size() && !is_word(d[i])) ++i;
        std::size_t j = i;
        while (j < d.size() && is_word(d[j])) ++j;
        if (j > i) out.push_back(d.substr(i, j - i));
        i = j;
    }
    return out;
}

// Whole words are compared, ignoring case, so "exam" does not count as "ex".
bool is_breathing(std::string_view word) {
    return std::any_of(std::begin(kBreathingWords), std::end(kBreathingWords),
                       [&](std::string_view w) { return text::iequals_ascii(w, word); });
}

// The template with its breathing words taken out, so that "CT Ex" and "CT Insp" key alike.
std::string without_breathing(std::string_view tmpl) {
    std::string out;
    for (auto piece : text::split_ws(tmpl)) {
        const auto w = words_of(piece);
        // A piece goes only when the breathing word is all of it; "(Ex)" and "Ex-Thorax" stay in
        // the template.
        if (w.size() == 1 && w.front().size() == piece.size() && is_breathing(piece)) continue;
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

}  // namespace

// Returns the first breathing word in the description's own spelling, for use in a message, or an
// empty text when there is none.
std::string breathing_word(std::string_view description) {
    for (auto w : words_of(description))
        if (is_breathing(w)) return std::string(w);
    return {};
}

// The first reading that succeeds wins. A derived-image keyword therefore outranks a number, and
// "MIP 50%" is a MIP rather than a phase; a percentage in turn outranks a number after "phase".
Hint hint_of(std::string_view d) {
    // 1. Derived images, by keyword in the lower-cased text.
    const std::string low = text::lower(d);
    struct Keyword {
        std::string_view word;
        Hint::Kind kind;
    };
    // These are found anywhere in the text, in table order. " ave " carries its spaces so that a
    // word such as "wave" is not taken for an average.
    static constexpr Keyword keywords[] = {
        {"minip", Hint::Kind::MinIp},   {"min-ip", Hint::Kind::MinIp},    {"min ip", Hint::Kind::MinIp},
        {"mip", Hint::Kind::Mip},       {"average", Hint::Kind::Average}, {"avg", Hint::Kind::Average},
        {" ave ", Hint::Kind::Average}, {"mean", Hint::Kind::Average},
    };
    for (const auto& k : keywords) {
        if (low.find(k.word) != std::string::npos) {
            Hint h;
            h.kind = k.kind;
            return h;
        }
    }
    // 2. A percentage: the first '%' (not at position 0) preceded by a readable number.
    for (std::size_t pct = d.find('%', 1); pct != std::string_view::npos; pct = d.find('%', pct + 1)) {
        std::size_t end = pct;
        // One space may stand between the number and its sign, as in "50 %".
        if (d[end - 1] == ' ') --end;
        std::size_t start = end;
        while (start > 0 && is_num_char(d[start - 1])) --start;
        if (start == end) continue;
        auto v = read_phase_number(d.substr(start, end - start));
        if (!v) continue;
        // What surrounds the number and its sign identifies the set: "CT 50% Ex" and "CT 60% Ex"
        // both leave "CT Ex".
        std::string tmpl(d.substr(0, start));
        tmpl += d.substr(pct + 1);
        return phase_hint(tmpl, *v, true);
    }
    // 3. A number after the first "phase".
    if (d.size() >= 5) {
        const std::size_t at = text::ifind_ascii(d, "phase");
        if (at != std::string_view::npos) {
            // The number has to follow the word directly, apart from these separators. "Phase 3 of
            // 10" gives 3 with the template "of 10"; "phase encoding 3" gives no hint, and no
            // later "phase" is tried.
            std::size_t i = at + 5;
            while (i < d.size() && (d[i] == ' ' || d[i] == '-' || d[i] == '_')) ++i;
            std::size_t j = i;
            while (j < d.size() && is_num_char(d[j])) ++j;
            if (j == i) return {};
            auto v = read_phase_number(d.substr(i, j - i));
            if (!v) return {};
            std::string tmpl(d.substr(0, at));
            tmpl += d.substr(j);
            return phase_hint(tmpl, *v, false);
        }
    }
    return {};
}

// Whole values are written without decimals, so 50.0 becomes "50%" or "phase 50". label_rounding
// reads the precision back out of this text, so a change of format also changes how strictly notes
// compares the steps.
std::string Hint::phase_label(bool percent, float value) {
    const double t = std::trunc(static_cast<double>(value));
    std::string num = std::fabs(static_cast<double>(value) - t) < 0.001 ? fmt::format("{}", static_cast<int64_t>(t))
                                                                        : text::plain(value);
    return percent ? num + "%" : "phase " + num;
}

std::string FourDGroup::derive_name(std::string_view modality, std::string_view template_text, std::size_t phases,
                                    std::size_t derived) {
    // Taking the number out often leaves a separator at the edge: "Lung, 50%" has the template
    // "Lung," and is shown as "Lung".
    const std::string_view trimmed = text::trim_if(template_text, [](char32_t c) {
        return text::is_space(c) || c == U',' || c == U'-' || c == U'.' || c == U':' || c == U'_' || c == U'\u2014';
    });
    const std::string base = fmt::format("4D{}", modality);
    std::string stem;
    // A template that merely repeats the base name is not appended. For CT, "4D CT" with 10 phases
    // gives "4DCT (10 phases)", and "Lung" with one derived image gives "4DCT - Lung (10 phases +
    // 1)".
    if (trimmed.empty() || text::iequals_ascii(trimmed, base) ||
        text::iequals_ascii(trimmed, fmt::format("4D {}", modality)))
        stem = base;
    else
        stem = fmt::format("{} - {}", base, trimmed);
    if (derived == 0) return fmt::format("{} ({} phases)", stem, phases);
    return fmt::format("{} ({} phases + {})", stem, phases, derived);
}

// The results are positions in members, not in the series list.
std::vector<std::size_t> FourDGroup::phase_members() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].role == Role::Phase) out.push_back(i);
    return out;
}

// Prefers the phase at 0 percent and otherwise takes the first phase in member order. The result
// is a position in members, and it is empty only when the group has no phase.
std::optional<std::size_t> FourDGroup::default_reference() const {
    const auto phases = phase_members();
    for (std::size_t i : phases)
        if (members[i].percent && std::fabs(*members[i].percent) < 0.01f) return i;
    if (phases.empty()) return std::nullopt;
    return phases.front();
}

// The result runs parallel to members: entry k belongs to member k and is empty when its series is
// not in the list. If a UID occurs twice, the first series is taken.
std::vector<std::optional<std::size_t>> FourDGroup::resolve(const std::vector<loader::SeriesInfo>& series) const {
    std::vector<std::optional<std::size_t>> out;
    out.reserve(members.size());
    for (const auto& m : members) {
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < series.size(); ++i) {
            if (series[i].series_instance_uid == m.series_uid) {
                found = i;
                break;
            }
        }
        out.push_back(found);
    }
    return out;
}

namespace {

// IEEE total order of 32-bit floats (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
bool total_less(float a, float b) {
    // Read as integers, positive floats already sort correctly, but negative ones sort backwards,
    // so their lower 31 bits are flipped. -0 gets key -1 and +0 key 0. Unlike operator<, this
    // orders NaN too, which the sorts need for a consistent comparison.
    auto key = [](float f) {
        const int32_t bits = std::bit_cast<int32_t>(f);
        return bits < 0 ? static_cast<int32_t>(bits ^ 0x7fffffff) : bits;
    };
    return key(a) < key(b);
}

Role role_of(Hint::Kind k) {
    switch (k) {
        case Hint::Kind::Average: return Role::Average;
        case Hint::Kind::Mip: return Role::Mip;
        case Hint::Kind::MinIp: return Role::MinIp;
        case Hint::Kind::Phase:
        case Hint::Kind::NoHint: return Role::Phase;
    }
    return Role::Phase;
}

Member derived_member(const loader::SeriesInfo& s, Role role) {
    return Member{s.series_instance_uid, std::string(role_label(role)), std::nullopt, role};
}

}  // namespace

// Works in one pass per bucket of study and modality. Each series goes to a phase entry, a
// temporal entry or the derived images, or is left out; entries with at least three series then
// become groups, and the derived images join the bucket's first group. Phase entries are turned
// into groups before temporal ones, so a temporal group comes first only when no phase entry is
// large enough.
std::vector<FourDGroup> detect(const std::vector<loader::SeriesInfo>& series) {
    // Buckets of (study, modality) in order of first appearance.
    struct Bucket {
        // These point into the caller's series, which stays unchanged while the buckets exist.
        const std::string* study;
        const std::string* modality;
        std::vector<std::size_t> members;
    };
    std::vector<Bucket> buckets;
    for (std::size_t i = 0; i < series.size(); ++i) {
        const auto& s = series[i];
        auto it = std::find_if(buckets.begin(), buckets.end(), [&](const Bucket& b) {
            return *b.study == s.study_instance_uid && *b.modality == s.modality;
        });
        if (it == buckets.end()) {
            buckets.push_back({&s.study_instance_uid, &s.modality, {}});
            // push_back may move the elements, so the iterator is taken anew; the two searches
            // below do the same.
            it = std::prev(buckets.end());
        }
        it->members.push_back(i);
    }

    std::vector<FourDGroup> out;
    for (const auto& bucket : buckets) {
        struct PhaseEntry {
            std::string tmpl;
            bool percent = false;
            std::vector<std::pair<std::size_t, float>> items;
        };
        struct TemporalEntry {
            std::string tmpl;
            std::vector<std::pair<std::size_t, int64_t>> items;
        };
        std::vector<PhaseEntry> phases;
        std::vector<TemporalEntry> temporals;
        std::vector<std::pair<std::size_t, Role>> derived;
        for (std::size_t i : bucket.members) {
            const auto& s = series[i];
            Hint h = hint_of(s.description);
            if (h.kind == Hint::Kind::Phase) {
                // The key leaves out breathing words, so "CT Ex 0%" and "CT Insp 50%" land in one
                // entry.
                const std::string key = without_breathing(h.template_text);
                auto e = std::find_if(phases.begin(), phases.end(),
                                      [&](const PhaseEntry& p) { return text::iequals_ascii(p.tmpl, key); });
                if (e == phases.end()) {
                    // The first series of an entry decides whether all its labels are written as
                    // percentages.
                    phases.push_back({key, h.percent, {}});
                    e = std::prev(phases.end());
                }
                e->items.emplace_back(i, h.value);
            } else if (h.kind != Hint::Kind::NoHint) {
                // Derived images wait until the groups exist, as they may come before the phases
                // in the list.
                derived.emplace_back(i, role_of(h.kind));
            } else if (s.temporal_position) {
                // The temporal position counts only when the description gives no hint. The whole
                // description is the key here, breathing words included, so "CT Ex" and "CT Insp"
                // stay apart.
                std::string tmpl = normalize_template(s.description);
                auto e = std::find_if(temporals.begin(), temporals.end(),
                                      [&](const TemporalEntry& t) { return text::iequals_ascii(t.tmpl, tmpl); });
                if (e == temporals.end()) {
                    temporals.push_back({std::move(tmpl), {}});
                    e = std::prev(temporals.end());
                }
                e->items.emplace_back(i, *s.temporal_position);
            }
        }

        const std::size_t first_group = out.size();
        // Kept because the first group is named again once derived images join it, and the group
        // itself stores no template.
        std::string first_template;  // the remembered template of the bucket's first group
        for (auto& e : phases) {
            // Fewer than three phases make no group, and their series stay ungrouped.
            if (e.items.size() < 3) continue;
            // Equal values fall back to the list order; both series stay in the group.
            std::stable_sort(e.items.begin(), e.items.end(), [](const auto& a, const auto& b) {
                if (total_less(a.second, b.second)) return true;
                if (total_less(b.second, a.second)) return false;
                return a.first < b.first;
            });
            FourDGroup g;
            for (const auto& [idx, value] : e.items)
                g.members.push_back(
                    {series[idx].series_instance_uid, Hint::phase_label(e.percent, value), value, Role::Phase});
            g.name = FourDGroup::derive_name(*bucket.modality, e.tmpl, g.members.size(), 0);
            g.study_uid = *bucket.study;
            if (out.size() == first_group) first_template = e.tmpl;
            out.push_back(std::move(g));
        }
        for (auto& e : temporals) {
            if (e.items.size() < 3) continue;
            std::stable_sort(e.items.begin(), e.items.end(), [](const auto& a, const auto& b) {
                return a.second != b.second ? a.second < b.second : a.first < b.first;
            });
            FourDGroup g;
            // The label carries the temporal position itself, so positions 1, 2 and 4 give t1, t2
            // and t4.
            for (const auto& [idx, tp] : e.items)
                g.members.push_back(
                    {series[idx].series_instance_uid, fmt::format("t{}", tp), std::nullopt, Role::Phase});
            const std::string& desc = series[e.items.front().first].description;
            g.name = FourDGroup::derive_name(*bucket.modality, desc, g.members.size(), 0);
            g.study_uid = *bucket.study;
            if (out.size() == first_group) first_template = desc;
            out.push_back(std::move(g));
        }
        // Without a group in this bucket, its derived images are dropped.
        if (out.size() > first_group && !derived.empty()) {
            FourDGroup& g = out[first_group];
            // Taken before the derived images are appended, since the name counts them separately:
            // "(10 phases)" becomes "(10 phases + 2)".
            const std::size_t phase_count = g.members.size();
            for (const auto& [idx, role] : derived) g.members.push_back(derived_member(series[idx], role));
            g.name = FourDGroup::derive_name(*bucket.modality, first_template, phase_count, derived.size());
        }
    }
    return out;
}

// The position matters only for a series without a hint, which becomes a phase labelled by it.
Member member_for(const loader::SeriesInfo& s, std::size_t position) {
    const Hint h = hint_of(s.description);
    switch (h.kind) {
        case Hint::Kind::Phase:
            return {s.series_instance_uid, Hint::phase_label(h.percent, h.value), h.value, Role::Phase};
        case Hint::Kind::NoHint:
            return {s.series_instance_uid, fmt::format("t{}", position), std::nullopt, Role::Phase};
        case Hint::Kind::Average:
        case Hint::Kind::Mip:
        case Hint::Kind::MinIp: return derived_member(s, role_of(h.kind));
    }
    return {s.series_instance_uid, fmt::format("t{}", position), std::nullopt, Role::Phase};
}

// Builds one group from the chosen series, without the minimum of three and without splitting by
// study or modality. The first chosen series, not the first after sorting, supplies the name,
// modality and study.
std::optional<FourDGroup> group_from(const std::vector<loader::SeriesInfo>& series,
                                     const std::vector<std::size_t>& chosen) {
    std::vector<std::size_t> picked;
    for (std::size_t i : chosen) {
        // Indices out of range and repeats are skipped, and the order of choice is kept: of 4, 4,
        // 9 in a list of six series, just 4 remains.
        if (i >= series.size() || std::find(picked.begin(), picked.end(), i) != picked.end()) continue;
        picked.push_back(i);
    }
    if (picked.empty()) return std::nullopt;

    std::vector<std::pair<Member, std::size_t>> phases;  // member and its series index
    std::vector<Member> derived;
    for (std::size_t pos = 0; pos < picked.size(); ++pos) {
        Member m = member_for(series[picked[pos]], pos + 1);
        if (m.role == Role::Phase)
            phases.emplace_back(std::move(m), picked[pos]);
        else
            derived.push_back(std::move(m));
    }

    // A sort key is used only when every phase has it, tried in the order percentage, temporal
    // position, series number. Otherwise the phases keep the order of choice, which also settles
    // ties. With derived images alone, all three tests hold and the sort has nothing to do.
    const bool all_percent =
        std::all_of(phases.begin(), phases.end(), [](const auto& p) { return p.first.percent.has_value(); });
    const bool all_temporal = std::all_of(
        phases.begin(), phases.end(), [&](const auto& p) { return series[p.second].temporal_position.has_value(); });
    const bool all_number = std::all_of(phases.begin(), phases.end(),
                                        [&](const auto& p) { return series[p.second].series_number.has_value(); });
    if (all_percent) {
        std::stable_sort(phases.begin(), phases.end(),
                         [](const auto& a, const auto& b) { return total_less(*a.first.percent, *b.first.percent); });
    } else if (all_temporal) {
        std::stable_sort(phases.begin(), phases.end(), [&](const auto& a, const auto& b) {
            return *series[a.second].temporal_position < *series[b.second].temporal_position;
        });
    } else if (all_number) {
        std::stable_sort(phases.begin(), phases.end(), [&](const auto& a, const auto& b) {
            return *series[a.second].series_number < *series[b.second].series_number;
        });
    }

    FourDGroup g;
    for (std::size_t i = 0; i < phases.size(); ++i) {
        Member& m = phases[i].first;
        // Numbered again after sorting, so that the labels follow the final order; a phase without
        // a percentage in second place becomes t2.
        if (!m.percent) m.label = fmt::format("t{}", i + 1);
        g.members.push_back(std::move(m));
    }
    const std::size_t phase_count = g.members.size();
    // Moving the elements out leaves the vector's size as it was, so derived.size() still counts
    // them for the name.
    for (auto& m : derived) g.members.push_back(std::move(m));

    const loader::SeriesInfo& first = series[picked.front()];
    const Hint h = hint_of(first.description);
    std::string tmpl = h.kind == Hint::Kind::Phase ? h.template_text : normalize_template(first.description);
    // A template that is just the modality adds nothing: "CT 50%" should lead to "4DCT", not "4DCT
    // - CT".
    if (text::iequals_ascii(tmpl, first.modality)) tmpl.clear();
    g.name = FourDGroup::derive_name(first.modality, tmpl, phase_count, derived.size());
    g.study_uid = first.study_instance_uid;
    // Marks the group so that refresh keeps it instead of detecting it anew.
    g.manual = true;
    return g;
}

// Puts the phases first and everything else behind them in its previous order. If even one phase
// lacks a percentage, the phases keep their order too.
void sort_phases_by_percent(FourDGroup& group) {
    std::vector<Member> phases, rest;
    for (auto& m : group.members) (m.role == Role::Phase ? phases : rest).push_back(std::move(m));
    if (std::all_of(phases.begin(), phases.end(), [](const Member& m) { return m.percent.has_value(); }))
        std::stable_sort(phases.begin(), phases.end(),
                         [](const Member& a, const Member& b) { return total_less(*a.percent, *b.percent); });
    group.members = std::move(phases);
    for (auto& m : rest) group.members.push_back(std::move(m));
}

std::vector<FourDGroup> refresh(const std::vector<FourDGroup>& groups, const std::vector<loader::SeriesInfo>& series) {
    std::vector<FourDGroup> out;
    // Dissolved groups are kept because their members block the same group from being detected
    // again.
    for (const auto& g : groups)
        if (g.manual || g.dissolved) out.push_back(g);
    // Detected groups are compared with the kept ones alone, not with each other, so the count is
    // fixed before out grows.
    const std::size_t kept = out.size();
    for (auto& g : detect(series)) {
        const bool overlaps =
            std::any_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(kept), [&](const FourDGroup& k) {
                return std::any_of(k.members.begin(), k.members.end(), [&](const Member& km) {
                    return std::any_of(g.members.begin(), g.members.end(),
                                       [&](const Member& m) { return m.series_uid == km.series_uid; });
                });
            });
        // A single shared series is enough to drop the whole detected group.
        if (!overlaps) out.push_back(std::move(g));
    }
    // A group goes only when none of its series is left in the list, manual and dissolved ones
    // included; one that is partly there stays whole.
    std::erase_if(out, [&](const FourDGroup& g) {
        const auto idx = g.resolve(series);
        return std::none_of(idx.begin(), idx.end(), [](const auto& i) { return i.has_value(); });
    });
    return out;
}

std::vector<std::string> notes(const std::vector<FourDGroup>& groups, std::size_t index,
                               const std::vector<loader::SeriesInfo>& series) {
    std::vector<std::string> out;
    if (index >= groups.size()) return out;
    const FourDGroup& g = groups[index];
    const auto where = g.resolve(series);
    std::vector<const loader::SeriesInfo*> phase_series;
    std::vector<const Member*> phase_members;
    // The two vectors grow together, so index k means the same phase in both. Phases whose series
    // is missing are passed over in all checks below.
    for (std::size_t m = 0; m < g.members.size(); ++m)
        if (g.members[m].role == Role::Phase && where[m]) {
            phase_series.push_back(&series[*where[m]]);
            phase_members.push_back(&g.members[m]);
        }
    if (phase_series.empty()) return out;
    const loader::SeriesInfo& first = *phase_series.front();
    const std::string& first_label = phase_members.front()->label;

    // Series that name a breathing state but no phase: in no group, and said so.
    const auto in_a_group = [&](const std::string& uid) {
        return std::any_of(groups.begin(), groups.end(), [&](const FourDGroup& x) {
            // Members of a dissolved group count as ungrouped here.
            return !x.dissolved && std::any_of(x.members.begin(), x.members.end(),
                                               [&](const Member& m) { return m.series_uid == uid; });
        });
    };
    // Only the first group of a study and modality names them, as derived images join it.
    const auto first_of_bucket = std::find_if(groups.begin(), groups.end(), [&](const FourDGroup& x) {
        if (x.dissolved || x.study_uid != g.study_uid) return false;
        const auto w = x.resolve(series);
        return std::any_of(w.begin(), w.end(),
                           [&](const auto& i) { return i && series[*i].modality == first.modality; });
    });
    // Without this test, each group of the same study and modality would repeat the same message.
    if (first_of_bucket != groups.end() && static_cast<std::size_t>(first_of_bucket - groups.begin()) == index)
        for (std::size_t i = 0; i < series.size(); ++i) {
            const auto& s = series[i];
            if (s.study_instance_uid != g.study_uid || s.modality != first.modality) continue;
            // A series with a hint is left out, as its description names a phase or a derived
            // image.
            if (in_a_group(s.series_instance_uid) || hint_of(s.description).kind != Hint::Kind::NoHint) continue;
            const std::string word = breathing_word(s.description);
            if (word.empty()) continue;
            out.push_back(
                fmt::format("series {} '{}' is not in the group: '{}' names a breathing state but no phase "
                            "percentage; make a group by hand to take it in",
                            i + 1, s.description, word));
        }

    // Steps between neighbouring phases: one size throughout, or a phase missing or mislabelled.
    // Two steps are one size within the rounding of the four labels they are read from (whole
    // percentages written 0, 17, 33, 50, 67, 83 step evenly).
    std::vector<std::pair<const Member*, float>> valued;
    for (const Member* m : phase_members)
        if (m->percent && std::isfinite(*m->percent)) valued.emplace_back(m, *m->percent);
    // Comparing steps takes at least two of them, hence three phases, and a phase without a
    // percentage would leave a gap of unknown size.
    if (valued.size() >= 3 && valued.size() == phase_members.size()) {
        std::vector<float> steps, slack;
        for (std::size_t k = 1; k < valued.size(); ++k) {
            steps.push_back(valued[k].second - valued[k - 1].second);
            slack.push_back(label_rounding(valued[k].first->label) + label_rounding(valued[k - 1].first->label));
        }
        // For 0%, 17%, 33% the steps are 17 and 16 with a slack of 1 each, and their difference of
        // 1 is within 2.001. For 0%, 10%, 20%, 40% the last step differs from the others by 10 and
        // is reported as "20% to 40%".
        const auto same = [&](std::size_t a, std::size_t b) {
            return std::fabs(steps[a] - steps[b]) <= slack[a] + slack[b] + 0.001f;
        };
        // The most common step.
        std::size_t usual = 0, best = 0;
        for (std::size_t a = 0; a < steps.size(); ++a) {
            std::size_t n = 0;
            // Each step also matches itself, so n is at least 1; on a tie the earlier step stays
            // the usual one.
            for (std::size_t b = 0; b < steps.size(); ++b) n += same(a, b) ? 1 : 0;
            if (n > best) {
                best = n;
                usual = a;
            }
        }
        std::vector<std::string> odd;
        for (std::size_t k = 0; k < steps.size(); ++k)
            if (!same(k, usual))
                odd.push_back(fmt::format("{} to {}", valued[k].first->label, valued[k + 1].first->label));
        if (!odd.empty())
            out.push_back(
                fmt::format("the phases step unevenly: {} apart, but not from {}; a phase may be missing or "
                            "mislabelled",
                            text::plain(steps[usual]), fmt::join(odd, ", ")));
    }

    // One acquisition: one frame of reference and one slice count.
    for (std::size_t k = 1; k < phase_series.size(); ++k) {
        const auto& s = *phase_series[k];
        const std::string& label = phase_members[k]->label;
        // An empty frame of reference or a slice count of zero on either side gives nothing to
        // compare and no message.
        if (!s.frame_of_reference_uid.empty() && !first.frame_of_reference_uid.empty() &&
            s.frame_of_reference_uid != first.frame_of_reference_uid)
            out.push_back(fmt::format("phase {} lies on another frame of reference than phase {}", label, first_label));
        if (s.slice_positions != 0 && first.slice_positions != 0 && s.slice_positions != first.slice_positions)
            out.push_back(fmt::format("phase {} has {} slices, phase {} {}", label, s.slice_positions, first_label,
                                      first.slice_positions));
    }
    return out;
}

}  // namespace qrv::fourd
