/*
 * Turns structure sets into reusable templates, stores them as JSON files and works out which ROIs
 * a template would add to another set. of_set() takes the ROIs out of a set, save() encodes them
 * and writes the file that path_of() derives from the name, and load() goes the same way back
 * through decode(). list() reads and decodes the stored files themselves, so it shows the names
 * inside the documents, not the file names. No state is kept between calls; the folder is looked
 * up anew each time.
 */
#include "store/templates.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <sys/stat.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "base/fsio.hpp"
#include "base/text.hpp"
#include "masks/derived.hpp"
#include "store/files_internal.hpp"
#include "store/json_internal.hpp"
#include "store/settings.hpp"

namespace qrv::templates {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kKind = "qrv-structure-template";
// Templates are a few kilobytes; larger files are not read.
constexpr std::uint64_t kFileLimit = 16 << 20;
constexpr int kMaxNesting = 16;

// A missing, negative, fractional or non-numeric entry gives 200, the default of
// TemplateRoi::color. Large values saturate: 300 becomes 255.
std::uint8_t channel(const json& colour, std::size_t i) {
    if (i >= colour.size()) return 200;
    const json& v = colour[i];
    // The limit is applied in 64 bits before narrowing; a plain cast would turn 256 into 0.
    if (v.is_number_unsigned()) return static_cast<std::uint8_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 255));
    return 200;
}

// Letters and numbers of any script pass, not just ASCII. "/" and "." do not, so a name cannot add
// a folder level or an extension of its own.
bool name_char(UChar32 c) {
    if (c == ' ' || c == '-' || c == '_') return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto gc = u_charType(c);
    return gc == U_DECIMAL_DIGIT_NUMBER || gc == U_LETTER_NUMBER || gc == U_OTHER_NUMBER;
}

}  // namespace

fs::path dir() { return settings::data_dir() / "templates"; }

// "Lung / v1.2" becomes "Lung _ v1_2.json". load() and save() both come through here, so a change
// to the mapping would leave templates already saved out of reach.
fs::path path_of(std::string_view name) {
    std::string out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto n = static_cast<int32_t>(name.size());
    int32_t i = 0;
    while (i < n) {
        const int32_t start = i;
        UChar32 c = 0;
        // U8_NEXT moves i past the sequence it read and gives a negative c for ill-formed bytes,
        // which then become "_". The loop therefore advances on bad input too.
        U8_NEXT(s, i, n, c);
        if (c >= 0 && name_char(c))
            out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        else
            out += '_';
    }
    return dir() / (std::string(text::trim(out)) + ".json");
}

std::string encode(const Template& t) {
    json rois = json::array();
    for (const auto& r : t.rois) {
        json o = json::object();
        o["name"] = r.name;
        o["type"] = r.type;
        o["color"] = json::array({r.color[0], r.color[1], r.color[2]});
        o["recipe"] = r.recipe;
        rois.push_back(std::move(o));
    }
    json doc = json::object();
    doc["kind"] = kKind;
    doc["name"] = t.name;
    doc["rois"] = std::move(rois);
    doc["v"] = 1;
    // The replace handler writes U+FFFD for invalid UTF-8 in a name or recipe, where the default
    // handler would throw.
    return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<Template> decode(std::string_view text) {
    // The depth is checked on the raw text, before the parser builds a tree from it.
    if (!store_json::nesting_within(text, kMaxNesting)) return std::nullopt;
    // With exceptions switched off, a syntax error comes back as a discarded value, tested on the
    // next line.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto kind = doc.find("kind");
    if (kind == doc.end() || !kind->is_string() || kind->get_ref<const std::string&>() != kKind) return std::nullopt;
    auto name = doc.find("name");
    if (name == doc.end() || !name->is_string()) return std::nullopt;
    auto rois = doc.find("rois");
    if (rois == doc.end() || !rois->is_array()) return std::nullopt;
    Template t;
    t.name = name->get<std::string>();
    for (const json& r : *rois) {
        // An ROI that is no object or has no text name rejects the whole template. The other
        // fields are lenient: type falls back to "ORGAN", recipe to empty and colour to grey.
        if (!r.is_object()) return std::nullopt;
        auto rn = r.find("name");
        if (rn == r.end() || !rn->is_string()) return std::nullopt;
        TemplateRoi roi;
        roi.name = rn->get<std::string>();
        auto type = r.find("type");
        roi.type = type != r.end() && type->is_string() ? type->get<std::string>() : "ORGAN";
        auto recipe = r.find("recipe");
        roi.recipe = recipe != r.end() && recipe->is_string() ? recipe->get<std::string>() : "";
        auto colour = r.find("color");
        // A short array is filled up by channel(): [255, 0] gives {255, 0, 200}.
        if (colour != r.end() && colour->is_array())
            roi.color = {channel(*colour, 0), channel(*colour, 1), channel(*colour, 2)};
        t.rois.push_back(std::move(roi));
    }
    return t;
}

std::vector<std::string> list() {
    std::vector<std::string> names;
    auto entries = store_files::list_dir(dir());
    if (!entries) return names;
    for (const auto& e : *entries) {
        const fs::path p = dir() / e.name;
        if (p.extension() != ".json") continue;  // ".json" alone is a stem, not an extension
        auto text = store_files::read_small(p, kFileLimit);
        // Replacing invalid UTF-8 changes the text only if there was some, so a difference means
        // the file is not valid UTF-8 and is skipped.
        if (!text || text::lossy_utf8(std::string_view(*text)) != *text) continue;
        if (auto t = decode(*text)) names.push_back(std::move(t->name));
    }
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(names.size());
    // The lower-cased key is computed once per name and kept beside it, so the sort does not lower
    // both names at each comparison.
    for (auto& n : names) keyed.emplace_back(text::lower(n), std::move(n));
    // Names that differ only in case have equal keys and keep the order in which the folder
    // listing gave them.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [key, name] : keyed)
        if (out.empty() || out.back() != name) out.push_back(std::move(name));
    return out;
}

Result<Template> load(std::string_view name) {
    const fs::path p = path_of(name);
    std::string text;
    struct stat st{};
    // Testing the path first gives a missing file its system error and a folder its own message,
    // before any reading is tried.
    if (::stat(p.c_str(), &st) != 0) return fail("read {}: {}", text::lossy_utf8(p), std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail("read {}: not a regular file", text::lossy_utf8(p));
    if (auto small = store_files::read_small(p, kFileLimit)) {
        text = std::move(*small);
    } else {
        // A file over the limit is reported as not being a template, not as a read error.
        if (static_cast<std::uint64_t>(st.st_size) > kFileLimit)
            return fail("{} is not a structure template", text::lossy_utf8(p));
        return fail("read {}: {}", text::lossy_utf8(p), std::strerror(errno ? errno : EIO));
    }
    auto t = decode(text);
    if (!t) return fail("{} is not a structure template", text::lossy_utf8(p));
    return std::move(*t);
}

Status save(const Template& t) {
    // A blank name would map to ".json", which list() passes over because it has no extension.
    if (text::trim(t.name).empty()) return fail("a template needs a name");
    const fs::path folder = dir();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(Error(ec.message()).context("create {}", text::lossy_utf8(folder)));
    return fsio::write_atomic(path_of(t.name), encode(t));
}

Template of_set(std::string_view name, const rtstruct::StructureSet& set) {
    Template t;
    t.name = std::string(name);
    for (const auto& roi : set.rois) {
        TemplateRoi r;
        r.name = roi.name;
        r.type = roi.interpreted_type;
        r.color = roi.color;
        // Only a description that decodes as a derived recipe is carried over; with other text the
        // template's recipe stays empty.
        if (auto recipe = derived::Derived::decode(roi.description)) {
            // The fingerprint and the hand-edit flag describe the set the recipe came from, so
            // both are cleared before it is encoded again.
            recipe->fingerprint = 0;
            recipe->overridden = false;
            r.recipe = recipe->encode();
        }
        t.rois.push_back(std::move(r));
    }
    return t;
}

std::vector<rtstruct::Roi> missing_rois(const Template& t, const rtstruct::StructureSet& set) {
    std::set<std::string> present;
    std::int32_t number = 0;
    bool any = false;
    for (const auto& roi : set.rois) {
        present.insert(text::lower(roi.name));
        // The first ROI sets the number outright, so a set holding only negative numbers is not
        // raised to 0. With 2 and 7 in the set, new ROIs get 8, 9 and so on; an empty set starts
        // at 1.
        number = any ? std::max(number, roi.number) : roi.number;
        any = true;
    }
    std::vector<rtstruct::Roi> out;
    for (const auto& tr : t.rois) {
        if (present.contains(text::lower(tr.name))) continue;
        rtstruct::Roi roi;
        number = number == INT32_MAX ? number : number + 1;
        roi.number = number;
        roi.name = tr.name;
        roi.interpreted_type = tr.type;
        roi.color = tr.color;
        // The recipe goes into the description, which is where of_set() looks for it.
        roi.description = tr.recipe;
        out.push_back(std::move(roi));
    }
    return out;
}

}  // namespace qrv::templates
