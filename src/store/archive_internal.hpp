// Pieces of the archive shared by its listing and its import.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qrv::archive {

inline constexpr const char* kPatientCard = "PATIENT.txt";
inline constexpr const char* kStudySidecar = "STUDY.txt";
// Sidecars are a few lines; anything much larger is not one of ours.
inline constexpr std::uint64_t kSidecarLimit = 1 << 20;

namespace detail {

// The first value of a key; empty when missing.
std::string lookup(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key);

// A value for one sidecar line: a line break in a DICOM text would start a line of its own
// (and could shadow a later key), so each becomes a blank.
inline std::string one_line(std::string_view v) {
    std::string out(v);
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

// What filing and indexing need of one file's header: texts as loader::str_of gives them, empty
// when missing.
struct Header {
    bool dicom = false;
    std::string sop, study, patient_id, patient_name, modality, date, description;
    bool operator==(const Header&) const = default;
};
// Through the fast header reader; nothing when it does not take the file.
std::optional<Header> header_fast(const std::filesystem::path& path);
// Through the toolkit; `dicom` false when the file does not open as DICOM.
Header header_toolkit(const std::filesystem::path& path);

}  // namespace detail
}  // namespace qrv::archive
