// The server's whole open state: the configuration, the shared redactor, the open datasets and
// what the tools computed on them, the handle counters and the session's output folder. One tool
// call at a time works on it (the server's computing-call lock); only the redactor is shared.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/reg_service.hpp"
#include "analysis/select.hpp"
#include "base/dirwalk.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "mcp/config.hpp"
#include "mcp/phi.hpp"
#include "registration/reg_params.hpp"
#include "registration/transform3.hpp"
#include "study/loader.hpp"

namespace qrv::motion {
struct MotionReport;
}

namespace qrv::mcp::session {

// The stems of the private temporary folders (export_::PrivateTemp) that hold copies still
// identifying the patient while a call works on them: the redacted export's, and the source copy
// anonymize takes. Those a killed server left are removed when a session starts.
inline constexpr std::string_view kExportCopies = "qrv-mcp-export";
inline constexpr std::string_view kSourceCopies = "qrv-mcp-source";

// One opened folder or set of files.
struct Dataset {
    std::string handle;  // "ds1", …
    loader::LoadedStudy study;
    std::filesystem::path origin;  // canonical; results show it redacted (root1/…)
    std::string root;              // label of the readable folder holding it
    std::vector<std::string> identifying_tags;
    std::vector<std::string> identifying_values;  // what the check found in them
    bool shown_as_is = false;  // opened under the policy allow: its values are neither replaced nor learnt
    std::size_t patients = 1;  // the distinct patients of the source files, counted before any alias
    std::map<std::size_t, std::shared_ptr<const volume::Volume>> volume_cache;
    std::vector<std::size_t> cache_order;  // oldest first
};

struct Registration {
    std::string handle;  // "reg1", …
    std::string fixed;   // dataset handles
    std::string moving;
    std::size_t fixed_series = 0;  // 0-based
    std::size_t moving_series = 0;
    std::shared_ptr<const registration::RegistrationResult> result;  // method, transform, outcome
    std::shared_ptr<const reg_service::Answer> answer = nullptr;     // its verdict, warnings and notes
};

struct PhaseReg {
    std::string label;
    std::string series_uid;
    std::shared_ptr<const registration::Transform3> transform;
    std::string note;
};

struct GroupRegistration {
    std::string handle;   // "greg1", …
    std::string dataset;  // holds the 4D group
    std::string group;    // the group's label
    std::string source;   // source dataset handle
    std::vector<PhaseReg> phases;
    std::size_t source_series = 0;
    std::size_t group_index = 0;
};

struct Run {
    std::string handle;  // "run1", …
    std::string dataset;
    std::shared_ptr<const motion::MotionReport> report;
};

// A mask to file as a segment: name, colour and one byte per voxel of the grid (1 = inside).
struct LandMask {
    std::string name;
    std::array<std::uint8_t, 3> colour{0, 0, 0};
    std::vector<std::uint8_t> labels;
};

class Session {
public:
    // Seeds the redactor with the roots (root1, …) and the output folder ("output").
    explicit Session(config::Config config);

    const config::Config& config() const { return config_; }
    const std::shared_ptr<phi::SharedRedactor>& redactor() const { return redactor_; }

    void add_root(const std::filesystem::path& folder, std::string_view label);
    void add_values(const std::vector<std::string>& values, const std::vector<std::string>& names = {});
    std::string text(std::string_view s) const;
    nlohmann::json json(nlohmann::json value) const;

    // The prefix followed by its next count ("reg3"); counts start at 1 and are never reused.
    std::string mint(std::string_view prefix);

    // Files a dataset under a new "ds" handle; "{} datasets are open, the configured maximum;
    // close one first" (no handle used up) at the limit.
    Result<Dataset*> add_dataset(loader::LoadedStudy study, std::filesystem::path origin, std::string root,
                                 std::vector<std::string> tags);
    Result<Dataset*> dataset_mut(std::string_view handle);
    Result<const Dataset*> dataset(std::string_view handle) const;
    Result<const Registration*> registration(std::string_view handle) const;
    // Removes the dataset and the registrations and group registrations involving it (motion
    // runs stay); "no open dataset '{}'" and no change when none has the handle.
    Status close_dataset(std::string_view handle);

    // A 1-based series number (or the active series) to a 0-based index.
    static Result<std::size_t> series_index(const Dataset& dataset, std::optional<std::uint32_t> number);
    // The series' volume: the study's own for the active series, else loaded on demand and kept
    // (at most two per dataset besides the active one, oldest evicted first).
    Result<std::shared_ptr<const volume::Volume>> volume(std::string_view handle, std::size_t index,
                                                         progress::Progress& progress);
    Result<volume::Grid> grid(std::string_view handle, std::size_t index, progress::Progress& progress);
    // How every later read of the dataset's files reaches them (a series reconstructed, an
    // export's copies, an analysis' phases): confined to the readable folders as its load was.
    loader::OpenFile opener(const Dataset& dataset) const;
    // By name (and set label): "no structure '{}' in {}{}; known: {}" (12 names at most).
    Result<workflow::select::Structure> structure(std::string_view handle, std::string_view name,
                                                  std::optional<std::string_view> set) const;
    // Adds the masks as segments to the first segmentation series bound to the series on the
    // same grid, else to a new one "Segmentations {}"; returns that series' label.
    Result<std::string> land_masks(std::string_view handle, std::size_t index, const volume::Grid& grid,
                                   const std::vector<LandMask>& masks);

    // A client path (labels as results show them accepted back, '\' read as '/', leading "./"
    // dropped) to its canonical path inside a readable folder.
    Result<config::Resolved> resolve_input(std::string_view client_path) const;
    // The session's output folder, made on first use as qrv-mcp-DATE-TIME[-n] (exclusively, so
    // two servers never share one), held open from then on and registered as "output/session".
    // At every call the output folder must still be the one pinned and the session's folder
    // still the one made in it: "output was replaced …", "output/session was replaced …".
    Result<std::filesystem::path> out_dir();
    // The same folder reached through its descriptor ("/proc/self/fd/N", shown as
    // "output/session"): what is written beneath it goes into the folder made, whatever its name
    // or the output folder's name leads to since.
    Result<std::filesystem::path> held_out_dir();
    // A free path for a new subfolder of the output folder (not created), beneath the held folder.
    Result<std::filesystem::path> fresh_out_subdir(std::string_view name);

    std::vector<Dataset>& datasets() { return datasets_; }
    const std::vector<Dataset>& datasets() const { return datasets_; }
    std::vector<Registration>& registrations() { return registrations_; }
    const std::vector<Registration>& registrations() const { return registrations_; }
    std::vector<GroupRegistration>& group_registrations() { return group_registrations_; }
    const std::vector<GroupRegistration>& group_registrations() const { return group_registrations_; }
    std::vector<Run>& runs() { return runs_; }
    const std::vector<Run>& runs() const { return runs_; }

private:
    config::Config config_;
    std::shared_ptr<phi::SharedRedactor> redactor_;
    std::vector<Dataset> datasets_;
    std::vector<Registration> registrations_;
    std::vector<GroupRegistration> group_registrations_;
    std::vector<Run> runs_;
    std::map<std::string, std::uint64_t, std::less<>> counters_;
    std::optional<std::filesystem::path> out_dir_;  // as made, below the output folder
    std::shared_ptr<const dirwalk::Fd> out_fd_;     // that folder, held open since
    // Whether the output folder and the session's folder in it are still those held.
    Status out_intact() const;
};

}  // namespace qrv::mcp::session
