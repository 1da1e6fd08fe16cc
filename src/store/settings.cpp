// The settings file: reading (lenient, key by key) and writing (whole, crash-safe).
#include "store/settings.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/fsio.hpp"
#include "base/text.hpp"

namespace qrv::settings {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "viewer_settings.txt";

// The text of a file when it reads whole as UTF-8.
std::optional<std::string> read_utf8(const fs::path& path) {
    std::error_code ec;
    // The error_code overload reports a missing or unreachable file as false instead of throwing.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;  // never block on a pipe or device
    auto data = fsio::read_all(path);
    if (!data) return std::nullopt;
    // The comparison holds only if nothing had to be replaced, so one invalid byte makes the whole
    // file count as unreadable and none of its keys are applied.
    if (text::lossy_utf8(std::string_view(*data)) != *data) return std::nullopt;
    return std::move(*data);
}

// Pieces of `value` between `sep`, each trimmed; empty pieces dropped.
std::vector<std::string> pieces(std::string_view value, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = value.find(sep, start);
        // A separator at the very end leaves start equal to the length, which substr accepts and
        // answers with empty text. So "a,, b," gives "a" and "b", and an empty value gives an
        // empty list.
        auto piece =
            text::trim(value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!piece.empty()) out.emplace_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// Matches lower-case words only; parse_row folds the case first. The words have to stay those that
// pane_key writes, or saved rows would not read back.
std::optional<PaneKind> pane_from(std::string_view s) {
    if (s == "axial") return PaneKind::Axial;
    if (s == "sagittal") return PaneKind::Sagittal;
    if (s == "coronal") return PaneKind::Coronal;
    if (s == "3d") return PaneKind::ThreeD;
    return std::nullopt;
}

// Unknown words and repeats are dropped without spoiling the rest: "axial, foo, AXIAL, 3d" gives
// Axial and ThreeD. The result is never empty unless the default row itself is.
std::vector<PaneKind> parse_row(std::string_view value) {
    std::vector<PaneKind> row;
    for (const auto& piece : pieces(value, ',')) {
        auto kind = pane_from(text::lower(piece));
        if (!kind || row.size() >= 4) continue;
        if (std::find(row.begin(), row.end(), *kind) != row.end()) continue;
        row.push_back(*kind);
    }
    if (row.empty()) return Settings::default_row();
    return row;
}

// Changes just A to Z, independent of the locale, so the bytes of multi-byte UTF-8 characters pass
// through unaltered.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Returns a pointer into s, valid as long as that object lives. The null result for other keys is
// what lets apply go on to its remaining branches. A new on/off setting needs its key both here
// and in render.
bool* switch_of(Settings& s, std::string_view key) {
    if (key == "module_image_registration") return &s.module_image_registration;
    if (key == "module_image_simulation") return &s.module_image_simulation;
    if (key == "module_structures_propagation") return &s.module_structures_propagation;
    if (key == "module_structure_editor") return &s.module_structure_editor;
    if (key == "module_structure_auto_tools") return &s.module_structure_auto_tools;
    if (key == "module_dose_estimation") return &s.module_dose_estimation;
    if (key == "module_image_information") return &s.module_image_information;
    if (key == "module_playback") return &s.module_playback;
    if (key == "pane_buttons") return &s.pane_buttons;
    return nullptr;
}

// Sets the one field a key names. An unknown key, or a value its field can't take, leaves s as it
// was, and this is what lets earlier layers and built-in defaults show through.
void apply(Settings& s, std::string_view key_text, std::string_view raw) {
    const std::string key = ascii_lower(key_text);
    const std::string_view value = text::trim(raw);
    if (key == "theme") {
        const std::string v = ascii_lower(value);
        if (v == "dark")
            s.theme = Theme::Dark;
        else if (v == "light" || v == "white")
            s.theme = Theme::Light;
        else if (v == "system" || v == "auto")
            s.theme = Theme::System;
    } else if (key == "models_dir") {
        // A blank value does not clear the path; one set by the defaults file stays in force.
        if (!value.empty()) s.models_dir = fs::path(std::string(value));
    } else if (key == "archive_dir") {
        if (!value.empty()) s.archive_dir = fs::path(std::string(value));
    } else if (bool* sw = switch_of(s, key)) {
        if (auto b = bool_from_str(value)) *sw = *b;
    } else if (key == "graphics_backend") {
        // Here a blank value does count, because from_key reads empty text as Automatic; an
        // unknown name keeps the current backend.
        if (auto b = gfx::from_key(value)) s.graphics_backend = *b;
    } else if (key == "anonymizer_alias_key") {
        if (auto k = anonymize::alias_key_from_hex(value)) s.anonymizer_alias_key = *k;
    } else if (key == "modules_open") {
        // The line replaces the list and does not add to it. render writes this key even when
        // nothing is open, so a user's empty list overrides one from the defaults file.
        s.modules_open.clear();
        for (const auto& piece : pieces(value, ',')) {
            std::string id = text::lower(piece);
            if (!id.empty()) s.modules_open.push_back(std::move(id));
        }
    } else if (key.size() == 10 && key.starts_with("view_row_") && key[9] >= 'a' && key[9] <= 'd') {
        s.view_row(key[9] - 'a') = parse_row(value);
    } else if (key.size() == 9 && key.starts_with("session_") && key[8] >= 'a' && key[8] <= 'd') {
        // Works like the rows with an eight-character prefix: "session_b" is workspace 1. An empty
        // value leaves that workspace with no paths.
        auto& list = s.session(key[8] - 'a');
        list.clear();
        for (auto& piece : pieces(value, '|')) list.emplace_back(std::move(piece));
    }
}

std::string_view on_off(bool b) { return b ? "on" : "off"; }

bool writable(const fs::path& p) { return p.native().find_first_of("\r\n") == std::string::npos; }

// Puts the separator between items only, so Axial and ThreeD become "axial,3d" and an empty list
// becomes empty text. The separator must match the one that apply passes to pieces for the same
// key.
template <class T, class F>
std::string joined(const std::vector<T>& items, std::string_view sep, F&& text_of) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += text_of(items[i]);
    }
    return out;
}

}  // namespace

// Indexes run from 0 to 3; any other value falls to the last row instead of failing. The reference
// points into this object, so writing through it changes the setting.
std::vector<PaneKind>& Settings::view_row(int i) {
    switch (i) {
        case 0: return view_row_a;
        case 1: return view_row_b;
        case 2: return view_row_c;
        default: return view_row_d;
    }
}
// Reuses the switch of the non-const overload. Casting const away is sound because that overload
// only selects a member and writes nothing, and the result is const again for the caller.
const std::vector<PaneKind>& Settings::view_row(int i) const { return const_cast<Settings*>(this)->view_row(i); }
std::vector<fs::path>& Settings::session(int i) {
    switch (i) {
        case 0: return session_a;
        case 1: return session_b;
        case 2: return session_c;
        default: return session_d;
    }
}
const std::vector<fs::path>& Settings::session(int i) const { return const_cast<Settings*>(this)->session(i); }

// Gives the word that apply accepts for the same theme, so a saved theme reads back unchanged. The
// return after the switch covers values outside the enumeration.
std::string_view theme_key(Theme t) {
    switch (t) {
        case Theme::Dark: return "dark";
        case Theme::Light: return "light";
        case Theme::System: return "system";
    }
    return "dark";
}

std::string_view pane_key(PaneKind k) {
    switch (k) {
        case PaneKind::Axial: return "axial";
        case PaneKind::Sagittal: return "sagittal";
        case PaneKind::Coronal: return "coronal";
        case PaneKind::ThreeD: return "3d";
    }
    return "axial";
}

// Text that is neither list's word, blank text included, gives nothing instead of false, so a
// mistyped switch keeps its current value.
std::optional<bool> bool_from_str(std::string_view text) {
    const std::string v = ascii_lower(text::trim(text));
    if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
    if (v == "0" || v == "off" || v == "no" || v == "false") return false;
    return std::nullopt;
}

// Applies the lines of a text on top of s and returns the result. Keys that don't occur keep what
// s already held, and when a key occurs twice the later line wins, except where its value is
// rejected.
Settings parse_into(Settings s, std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        // The last line may lack a line break. Setting end to the length makes start one larger
        // than the length below, which ends the loop.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Advanced before the checks that follow, because each continue would otherwise look at
        // the same line forever.
        start = end + 1;
        line = text::trim(line);
        // A "#" is special only at the start of a line. In "theme = dark # night" it belongs to
        // the value, which then matches no theme and is ignored.
        if (line.empty() || line.front() == '#') continue;
        // Splits at the first "=", so a value may contain more of them: "models_dir = /a=b" sets
        // the path "/a=b".
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        apply(s, text::trim(line.substr(0, eq)), line.substr(eq + 1));
    }
    return s;
}

fs::path file_path() { return config_dir() / kFileName; }

// Layers three sources: built-in values, then the defaults file, then the user's file, each
// overriding just the keys it names. The order decides precedence. A file that is missing or
// unreadable is passed over without an error.
Settings load() {
    Settings s;
    if (auto defaults = defaults_path())
        if (auto text = read_utf8(*defaults)) s = parse_into(std::move(s), *text);
    if (auto text = read_utf8(file_path())) s = parse_into(std::move(s), *text);
    return s;
}

// Writes the text that parse_into reads back, so key names and separators here and in apply must
// change together. Explanations start with "#" and are skipped on reading. Lines a user added by
// hand with unknown keys or remarks have no field in s and don't reappear.
std::string render(const Settings& s) {
    std::string out;
    auto line = [&out](std::string_view key, std::string_view value) { out += fmt::format("{} = {}\n", key, value); };
    out += "# quorvia user settings\n";
    out += "# theme = dark | light | system\n";
    line("theme", theme_key(s.theme));
    // A path holding a line break cannot be written as one value: it would end the line and
    // start another key. Such a path is left out rather than let it rewrite other settings.
    if (s.models_dir && writable(*s.models_dir)) line("models_dir", text::lossy_utf8(*s.models_dir));
    if (s.archive_dir && writable(*s.archive_dir)) line("archive_dir", text::lossy_utf8(*s.archive_dir));
    out += "# optional modules-panel sections (Modules menu) = on | off\n";
    line("module_image_registration", on_off(s.module_image_registration));
    line("module_image_simulation", on_off(s.module_image_simulation));
    line("module_structures_propagation", on_off(s.module_structures_propagation));
    line("module_structure_editor", on_off(s.module_structure_editor));
    line("module_structure_auto_tools", on_off(s.module_structure_auto_tools));
    line("module_dose_estimation", on_off(s.module_dose_estimation));
    line("module_image_information", on_off(s.module_image_information));
    line("module_playback", on_off(s.module_playback));
    out += "# the buttons on each pane (play, zoom, hand, reset) = on | off\n";
    line("pane_buttons", on_off(s.pane_buttons));
    out += "# module sections unfolded at the last run, for Restore the last session\n";
    line("modules_open", joined(s.modules_open, ",", [](const std::string& m) { return m; }));
    out += "# graphics backend = auto | vulkan | dx12 | metal | opengl\n";
    out += "# (the WGPU_BACKEND environment variable overrides this)\n";
    line("graphics_backend", gfx::key(s.graphics_backend));
    if (s.anonymizer_alias_key != anonymize::AliasKey{}) {
        out += "# key of the anonymiser's patient alias, 32 hex digits; all zero (the default) gives\n";
        out += "# the same alias for the same patient at every site\n";
        line("anonymizer_alias_key", anonymize::alias_key_hex(s.anonymizer_alias_key));
    }
    out += "# what each row of the central area shows, left to right:\n";
    out += "# up to three of axial, sagittal, coronal, 3d\n";
    static constexpr std::array<const char*, 4> rows{"view_row_a", "view_row_b", "view_row_c", "view_row_d"};
    // The position in rows is the index given to view_row, which ties each key to its own row.
    for (int i = 0; i < 4; ++i)
        line(rows[i], joined(s.view_row(i), ",", [](PaneKind k) { return std::string(pane_key(k)); }));
    static constexpr std::array<const char*, 4> sessions{"session_a", "session_b", "session_c", "session_d"};
    for (int i = 0; i < 4; ++i) {
        std::vector<fs::path> paths;
        // Filtering comes before the emptiness test, so a workspace whose paths are all unwritable
        // gets neither the heading nor a blank value.
        for (const auto& p : s.session(i))
            if (writable(p)) paths.push_back(p);
        if (paths.empty()) continue;
        out += "# what this workspace was last loaded from\n";
        line(sessions[i], joined(paths, "|", [](const fs::path& p) { return text::lossy_utf8(p); }));
    }
    return out;
}

// The folder is created first because on a first run it may not exist. If that fails, the function
// returns before touching the settings file.
Status save(const Settings& s) {
    const fs::path target = file_path();
    const fs::path dir = target.parent_path();
    std::error_code ec;
    // A bare file name has no parent, and there is then no folder to create.
    if (!dir.empty()) {
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(Error(ec.message()).context("create {}", text::lossy_utf8(dir)));
    }
    return fsio::write_atomic(target, render(s));
}

}  // namespace qrv::settings
