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

enum class EntryType { Dir, Regular, Other };
struct DirEntry {
    std::string name;
    EntryType type;  // the entry's own type: a link is Other
};

// The entries of a folder sorted by name, typed without following links; nothing when the
// folder cannot be listed.
std::optional<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir);

// The first value of a key; empty when missing.
std::string lookup(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key);

}  // namespace detail
}  // namespace qrv::archive
