// The data tree's model of one workspace: its patients, their studies, and in each study the
// image series grouped by modality, the 4D groups and the RT objects, as indices into the
// workspace's loaded study. Rebuilt whenever it is needed (every frame, every arrow key); the
// indices are valid only for the loaded study the tree was built from.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "study/loader.hpp"

namespace qrv::app::tree {

struct StudyNode {
    std::string key;    // Study Instance UID (empty for the one study of objects naming none)
    std::string title;  // study_title
    // Modality text ("Other" for none) and the ascending indices of the study's series that
    // belong to no shown 4D group.
    std::vector<std::pair<std::string, std::vector<std::size_t>>> modalities;
    std::vector<std::size_t> structure_sets;
    std::vector<std::size_t> seg_series;
    std::vector<std::size_t> doses;
    std::vector<std::size_t> plans;
    std::vector<std::size_t> fourd_groups;
    bool operator==(const StudyNode&) const = default;
};

struct PatientNode {
    std::string key;  // Patient ID, else the patient name as stored, else "?"
    std::string label;
    std::vector<StudyNode> studies;
    bool operator==(const PatientNode&) const = default;
};

// The whole tree of one workspace, in the order the loaded study's lists first mention each
// patient, study and modality; nothing is sorted. An empty study gives no patients.
std::vector<PatientNode> tree_layout(const loader::LoadedStudy& study);

// "{description} · {study ID} ({yyyy-mm-dd})", the parts that are present; "#{ordinal}" in place
// of a missing description and ID. An eight-digit date is written with dashes, any other date
// as it is (trimmed).
std::string study_title(std::string_view description, std::string_view study_id, std::string_view date,
                        unsigned ordinal);

// The text of a patient row: "{name} ({id})", "{name}", "Patient {id}" or "Unknown patient",
// with every '^' of the name shown as a blank.
std::string patient_label(std::string_view name, std::string_view id);

// Per member of `group`, the index of the first series with its Series Instance UID, or nothing
// (what `FourDGroup::resolve` gives), through a map of the first index of every UID.
struct SeriesIndex {
    explicit SeriesIndex(const std::vector<loader::SeriesInfo>& series);
    std::optional<std::size_t> find(std::string_view uid) const;
    std::vector<std::optional<std::size_t>> resolve(const fourd::FourDGroup& group) const;

private:
    std::unordered_map<std::string_view, std::size_t> first_;
};

}  // namespace qrv::app::tree
