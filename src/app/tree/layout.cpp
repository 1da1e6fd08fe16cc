#include "app/tree/layout.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace qrv::app::tree {

namespace {

// Patient ID, else the name as stored, else "?": the key of a patient, one rule for series and
// for the workspace's own patient fields (so renames and transfers find it).
std::string_view key_of(std::string_view name, std::string_view id) {
    if (!id.empty()) return id;
    if (!name.empty()) return name;
    return "?";
}

// The first study with a key in tree order (patients first to last, then their studies).
struct StudyTable {
    std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> first;

    void add(std::string_view key, std::size_t p, std::size_t s) {
        auto [it, fresh] = first.try_emplace(key, p, s);
        if (!fresh && std::pair{p, s} < it->second) it->second = {p, s};
    }
    const std::pair<std::size_t, std::size_t>* find(std::string_view key) const {
        const auto it = first.find(key);
        return it == first.end() ? nullptr : &it->second;
    }
};

struct PatientStudyHash {
    std::size_t operator()(const std::pair<std::size_t, std::string_view>& k) const {
        return std::hash<std::string_view>{}(k.second) * 31u + k.first;
    }
};

using PatientTable = std::unordered_map<std::string_view, std::size_t>;

// A study that only RT objects name.
struct Orphan {
    std::string_view uid;
    std::string_view name;
    std::string_view id;
    // The study texts of the first object naming the study that names any.
    std::string_view description, study_id, date;
};

// 5.–7. Studies that only RT objects name, each with the patient of the first object naming it
// (the workspace's patient for an object that names none, and for a segmentation).
std::vector<Orphan> orphan_studies(const loader::LoadedStudy& st, const StudyTable& table, bool no_patients) {
    const auto& meta = st.meta;
    std::vector<Orphan> orphans;
    std::unordered_map<std::string_view, std::size_t> orphan_at;
    bool unnamed = false;
    struct Texts {
        std::string_view description, study_id, date;
    };
    auto look = [&](std::string_view uid, std::string_view name, std::string_view id, Texts texts) {
        if (name.empty() && id.empty()) {
            name = meta.patient_name;
            id = meta.patient_id;
        }
        if (uid.empty()) {
            unnamed = true;
            return;
        }
        if (table.find(uid)) return;
        const auto [at, fresh] = orphan_at.try_emplace(uid, orphans.size());
        if (fresh) orphans.push_back({uid, name, id, {}, {}, {}});
        Orphan& o = orphans[at->second];
        if (o.description.empty() && o.study_id.empty() && o.date.empty()) {
            o.description = text::trim(texts.description);
            o.study_id = text::trim(texts.study_id);
            o.date = text::trim(texts.date);
        }
    };
    const auto texts_of = [](const auto& o) { return Texts{o.study_description, o.study_id, o.study_date}; };
    for (const auto& o : st.structure_sets) look(o.study_instance_uid, o.patient_name, o.patient_id, texts_of(o));
    for (const auto& o : st.seg_series) look(o.study_instance_uid, {}, {}, {});
    for (const auto& o : st.doses) look(o.study_instance_uid, o.patient_name, o.patient_id, texts_of(o));
    for (const auto& o : st.plans) look(o.study_instance_uid, o.patient_name, o.patient_id, texts_of(o));
    if (orphans.empty() && no_patients && unnamed)
        orphans.push_back({{}, meta.patient_name, meta.patient_id, {}, {}, {}});
    return orphans;
}

// 8. They sit under their own patient, keyed by the same rule as the series' patients. A study
// is titled by the study texts its objects carry; without any, the workspace's study texts
// title a study of the workspace's own patient, and another patient's study is titled by its
// number.
void add_orphans(const std::vector<Orphan>& orphans, const loader::LoadedStudy& st, PatientTable& patient_of,
                 StudyTable& table, std::vector<PatientNode>& out) {
    const auto& meta = st.meta;
    const std::string_view meta_key = key_of(meta.patient_name, meta.patient_id);
    for (const Orphan& o : orphans) {
        const std::string_view key = key_of(o.name, o.id);
        auto [pit, fresh] = patient_of.try_emplace(key, out.size());
        if (fresh) out.push_back(PatientNode{std::string(key), patient_label(o.name, o.id), {}});
        const std::size_t p = pit->second;
        auto& studies = out[p].studies;
        const auto ordinal = static_cast<unsigned>(studies.size() + 1);
        const bool own = key == meta_key;
        const bool texts = !o.description.empty() || !o.study_id.empty() || !o.date.empty();
        studies.push_back(StudyNode{std::string(o.uid),
                                    texts ? study_title(o.description, o.study_id, o.date, ordinal)
                                    : own ? study_title(meta.study_description, meta.study_id, meta.study_date, ordinal)
                                          : study_title({}, {}, {}, ordinal),
                                    {},
                                    {},
                                    {},
                                    {},
                                    {},
                                    {}});
        table.add(o.uid, p, studies.size() - 1);
    }
}

// 9.–10. Every RT object under the study it names, else the study of the series it references,
// else the first study.
void place_objects(const loader::LoadedStudy& st, const SeriesIndex& index, const StudyTable& table,
                   std::vector<PatientNode>& out) {
    const auto& series = st.series;
    if (out.empty() || out.front().studies.empty()) return;
    auto place = [&](std::string_view study_uid, std::string_view series_uid,
                     std::vector<std::size_t> StudyNode::* list, std::size_t j) {
        const auto* at = table.find(study_uid);
        if (!at && !series_uid.empty()) {
            if (const auto s = index.find(series_uid)) at = table.find(series[*s].study_instance_uid);
        }
        const std::pair<std::size_t, std::size_t> first_study{0, 0};
        if (!at) at = &first_study;
        (out[at->first].studies[at->second].*list).push_back(j);
    };
    for (std::size_t j = 0; j < st.structure_sets.size(); ++j)
        place(st.structure_sets[j].study_instance_uid, st.structure_sets[j].referenced_series_uid,
              &StudyNode::structure_sets, j);
    for (std::size_t j = 0; j < st.seg_series.size(); ++j)
        place(st.seg_series[j].study_instance_uid, st.seg_series[j].referenced_series_uid, &StudyNode::seg_series, j);
    for (std::size_t j = 0; j < st.doses.size(); ++j) place(st.doses[j].study_instance_uid, {}, &StudyNode::doses, j);
    for (std::size_t j = 0; j < st.plans.size(); ++j) place(st.plans[j].study_instance_uid, {}, &StudyNode::plans, j);
}

}  // namespace

SeriesIndex::SeriesIndex(const std::vector<loader::SeriesInfo>& series) {
    first_.reserve(series.size());
    for (std::size_t i = 0; i < series.size(); ++i) first_.try_emplace(series[i].series_instance_uid, i);
}

std::optional<std::size_t> SeriesIndex::find(std::string_view uid) const {
    const auto it = first_.find(uid);
    if (it == first_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::optional<std::size_t>> SeriesIndex::resolve(const fourd::FourDGroup& group) const {
    std::vector<std::optional<std::size_t>> out;
    out.reserve(group.members.size());
    for (const auto& m : group.members) out.push_back(find(m.series_uid));
    return out;
}

std::string study_title(std::string_view description, std::string_view study_id, std::string_view date,
                        unsigned ordinal) {
    std::string t(description);
    if (!study_id.empty()) {
        if (!t.empty()) t += " · ";
        t += study_id;
    }
    if (t.empty()) t = fmt::format("#{}", ordinal);
    if (!date.empty()) {
        const std::string_view d = text::trim(date);
        const bool digits =
            d.size() == 8 && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) {
            t += fmt::format(" ({}-{}-{})", d.substr(0, 4), d.substr(4, 2), d.substr(6, 2));
        } else {
            t += fmt::format(" ({})", d);
        }
    }
    return t;
}

std::string patient_label(std::string_view name, std::string_view id) {
    std::string shown(name);
    std::replace(shown.begin(), shown.end(), '^', ' ');
    if (!name.empty() && !id.empty()) return fmt::format("{} ({})", shown, id);
    if (!name.empty()) return shown;
    if (!id.empty()) return fmt::format("Patient {}", id);
    return "Unknown patient";
}

std::vector<PatientNode> tree_layout(const loader::LoadedStudy& st) {
    const auto& series = st.series;
    const SeriesIndex index(series);
    std::vector<PatientNode> out;

    // 1. Series of the shown 4D groups stay out of the modality groups.
    std::vector<bool> grouped(series.size(), false);
    for (const auto& g : st.fourd_groups) {
        if (g.dissolved) continue;
        for (const auto& m : g.members)
            if (const auto i = index.find(m.series_uid)) grouped[*i] = true;
    }

    // 2. Patients, and 3. their studies and modality groups, in one walk (a patient is always
    // made by the first series that names it, so the order is the same as two walks).
    PatientTable patient_of;
    std::unordered_map<std::pair<std::size_t, std::string_view>, std::size_t, PatientStudyHash> study_of;
    StudyTable table;
    for (std::size_t i = 0; i < series.size(); ++i) {
        const auto& s = series[i];
        const std::string_view key = key_of(s.patient_name, s.patient_id);
        auto [pit, new_patient] = patient_of.try_emplace(key, out.size());
        if (new_patient) out.push_back(PatientNode{std::string(key), patient_label(s.patient_name, s.patient_id), {}});
        const std::size_t p = pit->second;
        auto& studies = out[p].studies;
        auto [sit, new_study] =
            study_of.try_emplace(std::pair{p, std::string_view(s.study_instance_uid)}, studies.size());
        if (new_study) {
            studies.push_back(StudyNode{
                s.study_instance_uid,
                study_title(s.study_description, s.study_id, s.study_date, static_cast<unsigned>(studies.size() + 1)),
                {},
                {},
                {},
                {},
                {},
                {}});
            table.add(s.study_instance_uid, p, sit->second);
        }
        if (grouped[i]) continue;
        auto& groups = studies[sit->second].modalities;
        const std::string_view modality = s.modality.empty() ? std::string_view("Other") : std::string_view(s.modality);
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == modality; });
        if (g == groups.end()) {
            groups.emplace_back(std::string(modality), std::vector<std::size_t>{i});
        } else {
            g->second.push_back(i);
        }
    }

    // 4. The shown 4D groups, under their own study, else under the study of their first series.
    if (!out.empty()) {
        for (std::size_t gi = 0; gi < st.fourd_groups.size(); ++gi) {
            const auto& g = st.fourd_groups[gi];
            if (g.dissolved) continue;
            std::optional<std::size_t> first;
            for (const auto& m : g.members)
                if ((first = index.find(m.series_uid))) break;
            if (!first) continue;
            const auto* at = table.find(g.study_uid);
            if (!at) at = table.find(series[*first].study_instance_uid);
            if (at) out[at->first].studies[at->second].fourd_groups.push_back(gi);
        }
    }

    const std::vector<Orphan> orphans = orphan_studies(st, table, out.empty());
    add_orphans(orphans, st, patient_of, table, out);
    place_objects(st, index, table, out);
    return out;
}

}  // namespace qrv::app::tree
