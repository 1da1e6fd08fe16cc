// Structure templates: named lists of ROIs (name, interpreted type, colour, optional derived
// recipe) kept as JSON documents of kind "qrv-structure-template" in the per-user templates
// folder, taken from a structure set and applied to another as empty ROIs.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rt/rtstruct.hpp"

namespace qrv::templates {

struct TemplateRoi {
    std::string name;
    std::string type;    // RT ROI interpreted type
    std::string recipe;  // derived-structure recipe, or empty
    std::array<std::uint8_t, 3> color{200, 200, 200};
    bool operator==(const TemplateRoi&) const = default;
};

struct Template {
    std::string name;
    std::vector<TemplateRoi> rois;
    bool operator==(const Template&) const = default;
};

// data_dir()/templates (not created here).
std::filesystem::path dir();
// dir()/NAME.json, NAME with every character other than a letter, a number, a blank, "-" or "_"
// made "_" and trimmed.
std::filesystem::path path_of(std::string_view name);
// Pretty-printed JSON, keys sorted, two blanks of indentation, no final line feed.
std::string encode(const Template& t);
// The template of a document; nothing when the text is not a whole template document.
std::optional<Template> decode(std::string_view text);
// The names of every readable template, sorted by lower-cased name; never fails.
std::vector<std::string> list();
// Errors: "read {file}", "{file} is not a structure template".
Result<Template> load(std::string_view name);
// Errors: "a template needs a name", "create {folder}", "write {file}". Written crash-safe.
Status save(const Template& t);
// The ROIs of a set as a template; recipes keep no operand fingerprint and no hand-edit flag.
Template of_set(std::string_view name, const rtstruct::StructureSet& set);
// The template's ROIs that the set lacks (by lower-cased name), as new empty ROIs numbered
// after the set's highest number.
std::vector<rtstruct::Roi> missing_rois(const Template& t, const rtstruct::StructureSet& set);

}  // namespace qrv::templates
