// The local study archive: copies of DICOM files filed by patient and study under one root,
// with a `PATIENT.txt` card per patient folder and a `STUDY.txt` sidecar per study folder, so
// that a listing never opens a DICOM file. Shared by the viewer and the MCP server.
//
//   ROOT/<patient key>/PATIENT.txt
//   ROOT/<patient key>/<Study Instance UID>/STUDY.txt
//   ROOT/<patient key>/<Study Instance UID>/<SOP Instance UID>.dcm
//
// Every name is passed through `sanitize`, so no DICOM value can lead outside the root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/dirwalk.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"

namespace qrv::archive {

// The archive root of a setting (or a window's folder field): the trimmed text as a path, or
// data_dir()/archive when it is blank.
std::filesystem::path root_from_setting(std::string_view setting);

// A folder or file name from any text: trimmed, every character outside [A-Za-z0-9._-] made one
// "_", "_" trimmed at both ends, cut to 96 characters; "unknown" when nothing is left or the
// result is "." or "..".
std::string sanitize(std::string_view text);

// The folder name of a patient key: `sanitize` of it, unless that loses the value (a key that
// cleans to nothing, to "." or "..", or that holds characters outside ASCII), which gets a
// stable token instead: the cleaned text ("unknown" when none is left), "-" and the first eight
// hexadecimal digits of the SHA-256 of the trimmed key, so distinct keys never share a folder.
// An empty key gives "unknown".
std::string patient_folder(std::string_view key);

// The (key, value) lines of a sidecar, keys trimmed and lower-cased, values trimmed, in file
// order; empty for an unreadable or non-UTF-8 file.
std::vector<std::pair<std::string, std::string>> read_sidecar(const std::filesystem::path& path);

// Creates the patient folder when missing and writes its PATIENT.txt ("name = …", "id = …").
// Errors: the file system's error for the folder; "write {PATIENT.txt}".
Status write_patient_card(const std::filesystem::path& dir, std::string_view name, std::string_view id);

struct StudyEntry {
    std::string uid;
    std::string date;
    std::string description;
    std::vector<std::string> modalities;
    std::filesystem::path dir;
    std::uint64_t files = 0;

    // "20240102 - Chest · CT, RTSTRUCT · 12 files"
    std::string describe() const;
    bool operator==(const StudyEntry&) const = default;
};

struct PatientEntry {
    std::string name;
    std::string id;
    std::filesystem::path dir;
    std::vector<StudyEntry> studies;  // never empty in a listing; newest date first

    // "Doe John (42)", "Patient 42" or "Unknown patient".
    std::string title() const;
    bool operator==(const PatientEntry&) const = default;
};

// The counts of one import.
struct ImportSummary {
    std::uint64_t filed = 0;          // copied by this import
    std::uint64_t already_there = 0;  // DICOM files whose target already existed
    std::uint64_t not_dicom = 0;      // not DICOM, or without SOP or Study Instance UID
    std::uint64_t patients = 0;       // patient folders that received a file
    std::uint64_t studies = 0;        // study folders of the files filed or already there
    std::uint64_t changed = 0;        // replaced between reading and copying (a confined import)
    // Same SOP Instance UID as an archived copy, other content: replaced by the new one; or as an
    // earlier file of this import, other content: not filed, warned of, and counted in both.
    std::uint64_t differ = 0;
    std::uint64_t differ_not_filed = 0;
    std::vector<std::string> warnings = {};  // a patient ID met with another name, …
    // How many of the warnings (the last ones) quote patients' names and IDs: a front end that
    // must not show identifying values says how many there are instead.
    std::uint64_t naming_warnings = 0;

    // "12 file(s) filed under 1 patient(s) / 2 study(ies), 3 already there, 1 not DICOM"
    std::string describe() const;
    bool operator==(const ImportSummary&) const = default;
};

struct Archive {
    std::filesystem::path root;

    // Whether the root lists at least one folder (links to folders do not count).
    bool has_patients() const;
    // Every patient folder with at least one study folder, sorted by lower-cased title; a study
    // folder without STUDY.txt gets one rebuilt first. Never fails: what cannot be read is left out.
    std::vector<PatientEntry> scan() const;
    // Files every DICOM file below `source` (or `source` itself when it is a file). Each copy is
    // written under a temporary name and renamed into place, so a crash never leaves a partial
    // file under a final name. Errors: "create {study folder}", "copy {file} into the archive",
    // "write {PATIENT.txt}", and "No DICOM files found in {source}" when `source` cannot be listed
    // at all; a folder that holds no DICOM file gives the summary (everything "not DICOM").
    Result<ImportSummary> import(const std::filesystem::path& source, progress::Progress& progress) const;
    // The same for files already listed by the caller (nothing else is read).
    Result<ImportSummary> import_files(const std::vector<std::filesystem::path>& files,
                                       progress::Progress& progress) const;
    // How a confined import opens each file it reads: a descriptor of the very file, or why not.
    using Opener = std::function<Result<dirwalk::Fd>(const std::filesystem::path&)>;
    // import_files, every file read and copied only through a descriptor `open` gives (a file
    // it refuses counts as not DICOM), and a file that is no longer the one whose header was read
    // when it is copied is left out.
    Result<ImportSummary> import_files(const std::vector<std::filesystem::path>& files, progress::Progress& progress,
                                       const Opener& open) const;
    // Rewrites STUDY.txt of a study folder from its DICOM files (nothing when there is none) and
    // writes the parent's PATIENT.txt when it has none.
    static Status rebuild_sidecars(const std::filesystem::path& study_dir);
    // Deletes a patient or study folder with everything below it. Errors: "{path} is not inside
    // the archive" for the root itself or anything outside it; "remove {resolved path}".
    Status remove(const std::filesystem::path& path) const;
};

}  // namespace qrv::archive
