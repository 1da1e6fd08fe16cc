// 4D acquisitions: phase hints read from series descriptions, and groups of phase series with
// their derived images (average, MIP, MinIP).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qrv::loader {
struct SeriesInfo;
}

namespace qrv::fourd {

enum class Role : uint8_t { Phase = 0, Average = 1, Mip = 2, MinIp = 3 };

// The label of a derived member ("AVG", "MIP", "MinIP"); empty for Phase.
std::string_view role_label(Role r);

struct Hint {
    enum class Kind : uint8_t { Phase, Average, Mip, MinIp, NoHint };
    Kind kind = Kind::NoHint;
    // For Kind::Phase only.
    std::string template_text;  // the description with the phase number cut out, normalised
    float value = 0.0f;         // 0 to 100
    bool percent = false;       // a percentage, or a number after the word "phase"

    // "30%" / "phase 30" / "12.5%": a whole number when within 0.001 of its integer part.
    static std::string phase_label(bool percent, float value);
    bool operator==(const Hint&) const = default;
};

// What a series description says about 4D.
Hint hint_of(std::string_view description);
// The text split at runs of Unicode white space and joined by single blanks.
std::string normalize_template(std::string_view s);

struct Member {
    std::string series_uid;
    std::string label;
    std::optional<float> percent;
    Role role = Role::Phase;
    bool operator==(const Member&) const = default;
};

struct FourDGroup {
    std::string name;
    std::string study_uid;
    std::vector<Member> members;  // phases in phase order, then derived members
    bool manual = false;
    bool dissolved = false;

    // "4DCT - Thorax (10 phases + 2)".
    static std::string derive_name(std::string_view modality, std::string_view template_text, std::size_t phases,
                                   std::size_t derived);
    // Indices of the Phase members, in member order.
    std::vector<std::size_t> phase_members() const;
    // The 0 % phase when there is one, else the first phase member.
    std::optional<std::size_t> default_reference() const;
    // Per member, the index of the first series with its Series Instance UID, or nothing.
    std::vector<std::optional<std::size_t>> resolve(const std::vector<loader::SeriesInfo>& series) const;
    bool operator==(const FourDGroup&) const = default;
};

// The 4D groups of a study's series: phases found by description (percentages or phase numbers)
// or by Temporal Position Identifier, at least three per group, per study and modality; derived
// images join the first group of their study and modality. Descriptions that differ only by a
// breathing word ("CT 0% Insp", "CT 50% Ex") are phases of one group.
std::vector<FourDGroup> detect(const std::vector<loader::SeriesInfo>& series);

// The breathing word of a description as written ("exhale", "Ex", "Insp", …); empty for none.
std::string breathing_word(std::string_view description);

// What a user should know about group `index` of `groups` before measuring on it: series of its
// study and modality that name a breathing state but no phase, and so are in no group; phases
// that step unevenly (a phase missing or mislabelled); phases on another frame of reference or
// with another slice count than its first phase. Empty when nothing is odd.
std::vector<std::string> notes(const std::vector<FourDGroup>& groups, std::size_t index,
                               const std::vector<loader::SeriesInfo>& series);

// The member for one series; `position` (from 1) labels a phase whose description gives none.
Member member_for(const loader::SeriesInfo& series, std::size_t position);

// A manual group from the chosen series (repeats and missing indices skipped); nothing when no
// chosen index names a series.
std::optional<FourDGroup> group_from(const std::vector<loader::SeriesInfo>& series,
                                     const std::vector<std::size_t>& chosen);

// Phases in percentage order when every phase has one; derived members after all phases.
void sort_phases_by_percent(FourDGroup& group);

// The group list after the series list changed: manual and dissolved groups stay, detection adds
// the groups that share no series with them, and groups without any remaining series go.
std::vector<FourDGroup> refresh(const std::vector<FourDGroup>& groups, const std::vector<loader::SeriesInfo>& series);

}  // namespace qrv::fourd
