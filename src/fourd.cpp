/*
 * Recognises from free text whether an image set is one phase of a 4D series or a derived image
 * such as an average or MIP, and names and indexes the resulting groups. hint_of cuts the phase
 * number out of the text and keeps the rest as a template, so texts that differ only in that
 * number yield equal templates. FourDGroup then builds a display name from such a template and
 * picks a reference among its members, going by their roles and percentages.
 */
#include "fourd.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "text.hpp"

namespace qrv::fourd {

// There is no default case, so a compiler can warn when a new role is not handled. Phase leaves
// the switch and gets the empty label.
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

bool is_num_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Digits with at most one point and at least one digit ("5." and ".5" read; "1.2.3" and "." do not),
// within 0 to 100.
std::optional<float> read_phase_number(std::string_view run) {
    // Everything but a point is counted as a digit, which holds because both callers cut the run
    // with is_num_char.
    int digits = 0, points = 0;
    for (char c : run) {
        if (c == '.') ++points;
        else ++digits;
    }
    if (digits == 0 || points > 1) return std::nullopt;
    // strtod needs a terminated string, while `run` is a view into a longer text.
    const std::string s(run);
    const double v = std::strtod(s.c_str(), nullptr);
    // A run of digits too long for a double becomes infinity and is refused here, as 150 is.
    if (!(v >= 0.0 && v <= 100.0)) return std::nullopt;
    return static_cast<float>(v);
}

// Normalising after the cut closes the gap the number leaves: "Gated 50% thorax" becomes "Gated
// thorax" and then "Gated thorax".
Hint phase_hint(std::string tmpl, float value, bool percent) {
    Hint h;
    h.kind = Hint::Kind::Phase;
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

// The first rule that matches decides, so "MIP 50%" is a MIP and its percentage is not read.
Hint hint_of(std::string_view d) {
    // 1. Derived images, by keyword in the lower-cased text.
    const std::string low = text::lower(d);
    struct Keyword {
        std::string_view word;
        Hint::Kind kind;
    };
    // "minip" has to stand before "mip", which it contains. The blanks around "ave" keep it from
    // matching inside words such as "wave".
    static constexpr Keyword keywords[] = {
        {"minip", Hint::Kind::MinIp},     {"min-ip", Hint::Kind::MinIp}, {"min ip", Hint::Kind::MinIp},
        {"mip", Hint::Kind::Mip},         {"average", Hint::Kind::Average}, {"avg", Hint::Kind::Average},
        {" ave ", Hint::Kind::Average},   {"mean", Hint::Kind::Average},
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
        // The search starts at position 1, so there is a character before the sign. One blank is
        // allowed between number and sign: "50 %" reads, but with two blanks no number is found.
        if (d[end - 1] == ' ') --end;
        std::size_t start = end;
        while (start > 0 && is_num_char(d[start - 1])) --start;
        if (start == end) continue;
        auto v = read_phase_number(d.substr(start, end - start));
        // An unreadable or out-of-range number does not end the search: in "120% 30%" the 120 is
        // refused and 30 is taken.
        if (!v) continue;
        std::string tmpl(d.substr(0, start));
        tmpl += d.substr(pct + 1);
        return phase_hint(std::move(tmpl), *v, true);
    }
    // 3. A number after the first "phase".
    if (d.size() >= 5) {
        const std::size_t at = text::ifind_ascii(d, "phase");
        if (at != std::string_view::npos) {
            // In "Resp Phase_30 CT" the word is at 5, `i` moves past the underscore to 11 and `j`
            // stops at 13. The value is 30, and the template loses the word as well as the number,
            // leaving "Resp CT".
            std::size_t i = at + 5;
            while (i < d.size() && (d[i] == ' ' || d[i] == '-' || d[i] == '_')) ++i;
            std::size_t j = i;
            while (j < d.size() && is_num_char(d[j])) ++j;
            // Only separators may stand between the word and its number, so "phases 10" gives no
            // hint. A later "phase" in the text is not tried.
            if (j == i) return {};
            auto v = read_phase_number(d.substr(i, j - i));
            if (!v) return {};
            std::string tmpl(d.substr(0, at));
            tmpl += d.substr(j);
            return phase_hint(std::move(tmpl), *v, false);
        }
    }
    return {};
}

std::string Hint::phase_label(bool percent, float value) {
    // Whole values are printed without decimals: 30 gives "30%" or "phase 30".
    const double t = std::trunc(static_cast<double>(value));
    std::string num = std::fabs(static_cast<double>(value) - t) < 0.001 ? fmt::format("{}", static_cast<int64_t>(t))
                                                                         : text::plain(value);
    return percent ? num + "%" : "phase " + num;
}

std::string FourDGroup::derive_name(std::string_view modality, std::string_view template_text,
                                    std::size_t phases, std::size_t derived) {
    // Strips separators that can be left at the ends once the number is cut out.
    const std::string_view trimmed = text::trim_if(template_text, [](char32_t c) {
        return text::is_space(c) || c == U',' || c == U'-' || c == U'.' || c == U':' || c == U'_' || c == U'\u2014';
    });
    const std::string base = fmt::format("4D{}", modality);
    std::string stem;
    // A template that only repeats the base adds nothing: for CT, "4D CT" yields "4DCT (10
    // phases)", while "Thorax" with two derived sets yields "4DCT - Thorax (10 phases + 2)".
    if (trimmed.empty() || text::iequals_ascii(trimmed, base) ||
        text::iequals_ascii(trimmed, fmt::format("4D {}", modality)))
        stem = base;
    else
        stem = fmt::format("{} - {}", base, trimmed);
    if (derived == 0) return fmt::format("{} ({} phases)", stem, phases);
    return fmt::format("{} ({} phases + {})", stem, phases, derived);
}

// Returns indices into `members`, in member order, so they hold only while that vector is not
// reordered.
std::vector<std::size_t> FourDGroup::phase_members() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].role == Role::Phase) out.push_back(i);
    return out;
}

// Prefers the first phase at 0%, with a small tolerance for float values. Phases without a
// percentage are passed over in that search, but the first phase in member order is still the
// fallback.
std::optional<std::size_t> FourDGroup::default_reference() const {
    const auto phases = phase_members();
    for (std::size_t i : phases)
        if (members[i].percent && std::fabs(*members[i].percent) < 0.01f) return i;
    if (phases.empty()) return std::nullopt;
    return phases.front();
}

}  // namespace qrv::fourd
