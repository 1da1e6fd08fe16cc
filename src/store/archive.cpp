// The archive's naming rule, sidecars and listing.
#include "store/archive.hpp"

#include <algorithm>
#include <charconv>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/fsio.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "store/archive_internal.hpp"
#include "store/files_internal.hpp"
#include "store/settings.hpp"

namespace qrv::archive {

namespace fs = std::filesystem;

namespace detail {

// The first pair with the key wins, and a missing key gives the same empty string as a key with an
// empty value. Keys are compared exactly, so callers ask in lower case, the form read_sidecar
// stores.
std::string lookup(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key) {
    for (const auto& [k, v] : pairs)
        if (k == key) return v;
    return {};
}

}  // namespace detail

using store_files::EntryType;

// A setting of blanks only counts as unset. Any other text is taken as a path as it stands: a
// relative one stays relative, and nothing is created here.
fs::path root_from_setting(std::string_view setting) {
    const std::string_view t = text::trim(setting);
    if (t.empty()) return settings::data_dir() / "archive";
    return fs::path(std::string(t));
}

std::string sanitize(std::string_view input) {
    const std::string_view t = text::trim(input);
    std::string out;
    out.reserve(t.size());
    std::size_t i = 0;
    while (i < t.size()) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c < 0x80) {
            const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                              c == '.' || c == '_';
            out += keep ? static_cast<char>(c) : '_';
            ++i;
            continue;
        }
        // One "_" for a whole UTF-8 sequence; an invalid byte counts as one character.
        std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
        // A lead byte stands for its whole sequence only when all the continuation bytes follow;
        // otherwise it is consumed alone and the next byte is judged afresh. So C3 A9 gives one
        // "_", while C3 41 gives "_A".
        if (len > 1) {
            if (i + len > t.size()) len = 1;
            for (std::size_t k = 1; k < len; ++k)
                if ((static_cast<unsigned char>(t[i + k]) & 0xC0) != 0x80) {
                    len = 1;
                    break;
                }
        }
        out += '_';
        i += len;
    }
    // Trimming comes after the replacement, so replaced characters at the ends vanish too:
    // "(Chest)" becomes "_Chest_" and then "Chest". Text made only of such characters has nothing
    // left.
    std::size_t a = out.find_first_not_of('_');
    if (a == std::string::npos) return "unknown";
    std::size_t b = out.find_last_not_of('_');
    out = out.substr(a, b - a + 1);
    // Everything is ASCII by now, so the cut cannot split a character. It follows the trim, so a
    // cut name may still end in "_".
    if (out.size() > 96) out.resize(96);
    // Dots are kept by the loop above, and as a path component these two would mean the folder
    // itself or its parent.
    if (out == "." || out == "..") return "unknown";
    return out;
}

// The import files by this name and scan checks a card against it, so a changed rule would make
// existing cards stop matching their folders. "DOE^JOHN" gives "DOE_JOHN"; "Müller" gives
// "M_ller-" and eight digits.
std::string patient_folder(std::string_view key) {
    const std::string_view t = text::trim(key);
    if (t.empty()) return "unknown";
    std::string clean = sanitize(t);
    const bool ascii = std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const bool lost = clean == "unknown" && t != "unknown";
    if (ascii && !lost) return clean;
    return fmt::format("{}-{}", clean, hash::sha256(t).substr(0, 8));
}

std::vector<std::pair<std::string, std::string>> read_sidecar(const fs::path& path) {
    std::vector<std::pair<std::string, std::string>> out;
    auto data = store_files::read_small(path, kSidecarLimit);
    // The conversion alters text that is not valid UTF-8, so any difference rejects the whole file
    // rather than single lines.
    if (!data || text::lossy_utf8(std::string_view(*data)) != *data) return out;
    std::string_view s(*data);
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t end = s.find('\n', start);
        // A last line without a newline still counts; start then passes the end and the loop
        // stops.
        if (end == std::string_view::npos) end = s.size();
        std::string_view line = s.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only the first "=" splits, so "description = a=b" keeps "a=b" as its value. A line
        // without one is skipped.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        out.emplace_back(text::lower(text::trim(line.substr(0, eq))), std::string(text::trim(line.substr(eq + 1))));
    }
    return out;
}

Status write_patient_card(const fs::path& dir, std::string_view name, std::string_view id) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(Error(ec.message()).context("create {}", text::lossy_utf8(dir)));
    const fs::path card = dir / kPatientCard;
    // Each value must stay on its own line, since read_sidecar splits at newlines. import_files
    // compares a card with the same one_line form to tell whether it needs rewriting.
    return fsio::write_atomic(card, fmt::format("name = {}\nid = {}\n", detail::one_line(name), detail::one_line(id)));
}

std::string StudyEntry::describe() const {
    std::string mods;
    for (std::size_t i = 0; i < modalities.size(); ++i) {
        if (i) mods += ", ";
        mods += modalities[i];
    }
    // With nothing known and a single file this reads "undated · ? · 1 file".
    return fmt::format("{}{} \u00b7 {} \u00b7 {} file{}", date.empty() ? "undated" : date,
                       description.empty() ? std::string() : " - " + description, mods.empty() ? "?" : mods, files,
                       files == 1 ? "" : "s");
}

std::string PatientEntry::title() const {
    if (name.empty()) return id.empty() ? std::string("Unknown patient") : fmt::format("Patient {}", id);
    // Works on a copy, so the stored name keeps its "^" separators.
    std::string shown = name;
    std::replace(shown.begin(), shown.end(), '^', ' ');
    return id.empty() ? shown : fmt::format("{} ({})", shown, id);
}

// Study folders are not looked for, so this can be true while scan returns nothing. A root that
// cannot be listed counts as having none.
bool Archive::has_patients() const {
    auto entries = store_files::list_dir(root);
    if (!entries) return false;
    return std::any_of(entries->begin(), entries->end(), [](const auto& e) { return e.type == EntryType::Dir; });
}

namespace {

std::uint64_t count_of(std::string_view v) {
    // from_chars takes no plus sign, so one is dropped first. The whole text must then be a number
    // that fits: "+12" gives 12, while "12 files", "-1" and an overflow give 0.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return 0;
    return n;
}

// Whether a study sidecar says what its folder holds: the folder's name is its study UID's and
// its file count is the folder's number of archived copies.
bool sidecar_agrees(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& pairs) {
    // The folder was named by sanitize, so the UID must pass through it before comparing. A
    // sidecar without a UID becomes "unknown" here and so fails for any folder not called that.
    if (sanitize(detail::lookup(pairs, "uid")) != dir.filename().native()) return false;
    const auto entries = store_files::list_dir(dir);
    if (!entries) return true;  // nothing to compare with; the listing shows what it has
    const auto copies = std::count_if(entries->begin(), entries->end(), [](const store_files::DirEntry& e) {
        return e.type == EntryType::Regular && !store_files::is_temp_name(e.name) && e.name.ends_with(".dcm");
    });
    return count_of(detail::lookup(pairs, "files")) == static_cast<std::uint64_t>(copies);
}

StudyEntry study_of(const fs::path& dir) {
    const fs::path sidecar = dir / kStudySidecar;
    if (!store_files::exists(sidecar)) (void)Archive::rebuild_sidecars(dir);
    auto pairs = read_sidecar(sidecar);
    // A sidecar that disagrees with the files (edited, or left by an older copy) is written again
    // from them before it is shown.
    if (!sidecar_agrees(dir, pairs) && Archive::rebuild_sidecars(dir)) pairs = read_sidecar(sidecar);
    StudyEntry s;
    s.dir = dir;
    s.uid = detail::lookup(pairs, "uid");
    s.date = detail::lookup(pairs, "date");
    s.description = detail::lookup(pairs, "description");
    const std::string mods = detail::lookup(pairs, "modalities");
    std::size_t start = 0;
    // With "<=" an empty text runs once and yields an empty part, which is dropped, as are the
    // gaps in "CT,,MR".
    while (start <= mods.size()) {
        std::size_t end = mods.find(',', start);
        if (end == std::string::npos) end = mods.size();
        auto part = text::trim(std::string_view(mods).substr(start, end - start));
        if (!part.empty()) s.modalities.emplace_back(part);
        start = end + 1;
    }
    s.files = count_of(detail::lookup(pairs, "files"));
    return s;
}

}  // namespace

// Although const, this can write to disk: stale or missing sidecars and cards are rebuilt along
// the way.
std::vector<PatientEntry> Archive::scan() const {
    std::vector<PatientEntry> out;
    auto patients = store_files::list_dir(root);
    if (!patients) return out;
    for (const auto& p : *patients) {
        if (p.type != EntryType::Dir) continue;
        PatientEntry patient;
        patient.dir = root / p.name;
        auto studies = store_files::list_dir(patient.dir);
        if (!studies) continue;
        for (const auto& s : *studies)
            if (s.type == EntryType::Dir) patient.studies.push_back(study_of(patient.dir / s.name));
        // The card repair below takes the first study, so the list must not be empty from here on.
        if (patient.studies.empty()) continue;
        // Read after the studies, so that a card written by a rebuild above is shown at once.
        auto card = read_sidecar(patient.dir / kPatientCard);
        // A card that is missing or names a patient this folder is not for (edited, or left by an
        // older copy) is written again from the files of the folder's first study.
        const auto card_fits = [&] {
            // The key is chosen as the import does it, the ID first and the name only without one.
            // A card with neither never fits.
            const std::string id = detail::lookup(card, "id"), name = detail::lookup(card, "name");
            const std::string& key = !id.empty() ? id : name;
            return !key.empty() && patient_folder(key) == p.name;
        };
        if (!card_fits()) {
            // Set aside while the files are asked; put back when they give no card (no DICOM).
            const fs::path path = patient.dir / kPatientCard, aside = patient.dir / ".PATIENT.txt.false";
            std::error_code ec;
            const bool had = store_files::exists(path);
            // rebuild_sidecars writes a card only where none exists, so the old one has to be out
            // of the way. If this rename fails, the repair is skipped and the card is shown as
            // read.
            if (had) fs::rename(path, aside, ec);
            if (!ec) {
                (void)Archive::rebuild_sidecars(patient.studies.front().dir);
                if (store_files::exists(path)) {
                    card = read_sidecar(path);
                    if (had) fs::remove(aside, ec);
                } else if (had) {
                    // The card variable still holds the old contents, so the listing shows what is
                    // back on disk.
                    fs::rename(aside, path, ec);
                }
            }
        }
        patient.name = detail::lookup(card, "name");
        patient.id = detail::lookup(card, "id");
        // Dates are compared as text, which puts 20240102 ahead of 20231231 and undated studies
        // last. Equal dates keep their listing order.
        std::stable_sort(patient.studies.begin(), patient.studies.end(),
                         [](const StudyEntry& a, const StudyEntry& b) { return a.date > b.date; });
        out.push_back(std::move(patient));
    }
    // Each title is built and lower-cased once, paired with its index in out, instead of at every
    // comparison.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(text::lower(out[i].title()), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<PatientEntry> sorted;
    sorted.reserve(out.size());
    // Each index occurs once, so every patient is moved exactly once, and out is not read again.
    for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
    return sorted;
}

}  // namespace qrv::archive
