// What the steps of an export run share: one study's run with its identity map and progress
// steps, the small readers of the plan's fields, and the image rewrite's entry.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <fmt/format.h>

#include "base/text.hpp"
#include "export/export.hpp"
#include "study/reach.hpp"

namespace qrv::export_::run_detail {

namespace fs = std::filesystem;
namespace de = dicom_export;
using de::Vr;

inline std::string tv(const Field& f) { return std::string(text::trim(f.value)); }

inline std::optional<int64_t> parse_i64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    if (s.front() == '-' && s.size() == 1) return std::nullopt;
    return v;
}

// Cancellation is honoured between files only, so every file of a cancelled run is complete.
inline Status go_on(const progress::Progress& progress) {
    if (progress.cancelled()) return fail(ErrorKind::Cancelled, "the export was cancelled");
    return {};
}

// The identity elements whose modules ask for them even without a value: an identity patch of
// empty value removes its element, and these are then put back empty.
inline const std::vector<TagPatch>& present_identity() {
    static const std::vector<TagPatch> tags{
        TagPatch::of(DCM_PatientName, Vr::PN, ""), TagPatch::of(DCM_PatientID, Vr::LO, ""),
        TagPatch::of(DCM_StudyID, Vr::SH, ""), TagPatch::of(DCM_StudyDate, Vr::DA, "")};
    return tags;
}

// The run's place among its selected series and objects, for the progress fraction: each item is
// one equal step, entered by `begin`.
struct Steps {
    std::size_t total = 0;
    std::size_t next = 0;
    std::size_t current = 0;
    void begin() { current = next++; }
    // The fraction at `part` (0 to 1) of the current step.
    float at(double part) const {
        return total == 0 ? 0.0f
                          : static_cast<float>((static_cast<double>(current) + part) / static_cast<double>(total));
    }
};

// The one identity map of a workspace's run: what each source UID is written as, shared by every
// patient and study of the run, so each reference goes with its target wherever the target is.
struct Identities {
    std::map<std::string, Written> written;         // source series → what was written of it
    std::map<std::string, std::string> uid_map;     // source SOP instance → written one (selected objects)
    std::map<std::string, std::string> frames;      // source frame → written one, from the image series
    std::map<std::string, std::string> new_frames;  // source frame → new UID, for frames no series carries
    std::unordered_map<std::string, std::string> renames;  // every UID the run renames (series, studies, frames)
    std::map<const ObjNode*, std::string> own_uid;  // an object written under another UID than its plan's
    std::map<std::string, fs::path> copied;         // SOP instance of each copied image → its source file
    std::unordered_map<std::string, std::string> images;  // source SOP instance of a copied image → written one
};

// Everything one study's export shares.
struct StudyRun {
    const ExportPlan& plan;
    const loader::LoadedStudy& study;
    const PatientNode& patient;
    const StudyNode& node;
    const ExportParams& params;
    const de::DateTime& today;
    const fs::path& folder;
    progress::Progress& progress;
    std::size_t& files;
    std::vector<std::string>& notes;
    std::vector<std::string>& left_out;
    std::vector<std::string>& done;  // what was written, item by item, for an error to name
    std::vector<std::string>& failed;
    PathClaims& claims;
    Steps& steps;
    const loader::OpenFile* open;  // how source files are read; null: by their paths
    const fs::path& stage_root;    // where the run writes, and where that will be at its end
    const fs::path& final_root;
    Identities& ids;

    // Values of the export's own that their representation cannot hold are cut where they are
    // written; each is said once.
    void note_cut_values(std::span<const TagPatch> patches) {
        for (auto& n : de::cut_values(patches))
            if (std::find(notes.begin(), notes.end(), n) == notes.end()) notes.push_back(std::move(n));
    }
    // An item that could not be made: named, in the notes with why.
    void not_written(std::string item, std::string_view why = "the memory ran out while it was made") {
        notes.push_back(fmt::format("{} was not written: {}; the files written are complete", item, why));
        failed.push_back(std::move(item));
    }
    // The SOP Instance UID an object is written with.
    std::string sop_of(const ObjNode& o) const {
        auto f = ids.own_uid.find(&o);
        return f == ids.own_uid.end() ? tv(o.sop_uid) : f->second;
    }
    // A folder of the run as it will be named once the run is complete.
    std::string shown(const fs::path& p) const {
        return text::lossy_utf8(final_root / p.lexically_relative(stage_root));
    }
    de::Ctx ctx(std::string for_uid) const {
        return de::Ctx{tv(node.uid), std::move(for_uid), node.date.value.empty() ? today.date : tv(node.date),
                       today.time, params};
    }
    Status write(de::DataSetPtr ds, std::string_view cls, const fs::path& wanted) {
        if (auto st = go_on(progress); !st) return st;
        const fs::path p = claims.claim(wanted);
        for (const auto& t : present_identity())
            if (!ds->tagExists(t.tag())) de::put_str(*ds, t.tag(), t.vr, "");
        de::declare_text_charset(*ds);  // a text Latin-1 lacks is kept in UTF-8
        if (auto r = de::write_object(std::move(ds), cls, p); !r) return r;
        ++files;
        return {};
    }
};

// Writes the series' loaded volume `v` as new slices into `dir` (the rewrite): each source slice
// the volume holds, at the position of the pixels written, under the source's own header; what
// was written goes into `w`, what was left out or changed into the run's notes.
Status write_voxels(StudyRun& r, const SeriesNode& sn, const loader::SeriesInfo& s, const volume::Volume& v,
                    const fs::path& dir, Written& w);

}  // namespace qrv::export_::run_detail
