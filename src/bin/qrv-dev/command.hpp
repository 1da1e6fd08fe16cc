// qrv-dev sub-commands register themselves here; each lives in its own cmd_*.cpp file.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "geometry/geometry.hpp"
#include "geometry/volume.hpp"

namespace qrv::loader {
struct Skipped;
}

namespace qrv::dev {

using Args = std::vector<std::string>;

struct Command {
    std::string usage;    // e.g. "series DIR"
    std::string summary;  // one line
    // Returns the process exit code; prints its JSON to standard output.
    std::function<int(const Args&)> run;
};

std::map<std::string, Command>& registry();

struct Register {
    Register(const std::string& name, Command c) { registry().emplace(name, std::move(c)); }
};

// Prints a JSON value as the command's output: two-space indent, keys in insertion order.
void print_json(const nlohmann::ordered_json& j);
// Prints {"error": "..."} to standard error and returns exit code 1.
int fail_with(const std::string& message);
// Exit code 2 with the command's usage line.
int usage_error(const std::string& name);

// The trimmed, non-empty items of a comma-separated argument ("A, B,,C" gives A, B, C).
std::vector<std::string> comma_list(std::string_view s);
// A point or direction as three plain-number texts.
nlohmann::ordered_json vec_json(const geometry::Vec3& v);
// Text as valid UTF-8 (JSON needs it; DICOM texts and paths need not be).
std::string utf8(std::string_view s);
// A volume's geometry, value range and a SHA-256 of its voxels (little endian).
nlohmann::ordered_json volume_json(const volume::Volume& v);
// Every entry a load left out, each {"file", "kind", "reason"} (defined with `load`).
nlohmann::ordered_json skipped_json(const std::vector<loader::Skipped>& skipped);

}  // namespace qrv::dev
