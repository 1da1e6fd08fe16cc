/*
 * Lets the user walk the file system in an ImGui window and pick a file, several files, a folder
 * or a save target. `open` sets up the state and reads the first folder; after that `show` draws
 * one frame per call and returns an Outcome that stays Pending until something is chosen or
 * cancelled. Clicks on files change the picked list, and the action button turns that state into a
 * result. The kind of `ask` decides at each step what a click, the button and the listing do.
 * `entries` holds the listing of `folder` or an error text, so a change of folder has to go
 * through `navigate`, which reads it again.
 */
#include "app/widgets/browser.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <imgui.h>

#include "app/widgets/glyphs.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"
#include "base/text.hpp"

namespace qrv::app::pick {

namespace fs = std::filesystem;

namespace {

const ImVec4 kWarning(1.0f, 0.65f, 0.2f, 1.0f);

// Only the part after the last dot is compared, ignoring ASCII case: "scan.tar.gz" is tested as
// "gz", and a name without a dot fails any filter. A null filter admits everything.
bool admitted(const std::string& name, const Filter* filter) {
    if (!filter) return true;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    return std::any_of(filter->extensions.begin(), filter->extensions.end(),
                       [&](const std::string& e) { return text::iequals_ascii(ext, e); });
}

// Pure ASCII names are lowered in place; a name with any byte from 0x80 up goes through
// `text::lower` instead. Keys are compared as plain strings, so "10" sorts before "2".
std::string sort_key(const std::string& name) {
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string k = name;
        for (char& c : k)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return k;
    }
    return text::lower(name);
}

// Component-wise equality of two paths.
bool same_path(const fs::path& a, const fs::path& b) { return a.compare(b) == 0; }

// Compares whole components rather than characters, so "/home/anna" is not inside "/home/ann". The
// root "/" contains every absolute folder.
bool inside(const fs::path& folder, const fs::path& root) {
    auto f = folder.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f) {
        if (r->empty()) continue;  // a trailing separator
        if (f == folder.end() || *f != *r) return false;
    }
    return true;
}

}  // namespace

Listing list_dir(const fs::path& folder, const Ask& ask) {
    const Filter* filter = nullptr;
    // A null pointer and an empty optional both leave `filter` null, which admits every file.
    if (const auto* f = ask.filter(); f && *f) filter = &**f;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        // errno is saved first because the calls that build the message may overwrite it.
        const int err = errno;
        return fmt::format("Could not list {}: {}", text::lossy_utf8(folder), std::strerror(err));
    }
    // The descriptor belongs to `dir` and is closed with it, so it must not be closed separately.
    const int fd = ::dirfd(dir);
    struct Item {
        Entry e;
        std::string key;
    };
    std::vector<Item> items;
    while (const dirent* d = ::readdir(dir)) {
        const char* raw = d->d_name;
        // Skips hidden entries along with "." and "..".
        if (raw[0] == '.') continue;
        struct stat st{};
        // The name is looked up relative to the open directory, and an entry that vanished since
        // it was read is skipped. Links are not followed: a link to a folder is listed as a file,
        // has to pass the filter, and shows the size of the link itself.
        if (::fstatat(fd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const bool is_dir = S_ISDIR(st.st_mode);
        std::string name = text::lossy_utf8(std::string_view(raw));
        if (!is_dir && !admitted(name, filter)) continue;
        Item it;
        // The path keeps the raw bytes while `name` is a lossy UTF-8 form for display, so a file
        // whose name is not valid UTF-8 still has a usable path.
        it.e.path = folder / raw;
        it.e.is_dir = is_dir;
        it.e.size = is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
        // Computed once per entry rather than in each comparison, and before `name` is moved away
        // on the next line.
        it.key = sort_key(name);
        it.e.name = std::move(name);
        items.push_back(std::move(it));
    }
    ::closedir(dir);
    // Folders come first, then names without regard to case. Names with equal keys, such as
    // "A.txt" and "a.txt", keep the order in which the directory returned them.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.e.is_dir != b.e.is_dir) return a.e.is_dir;
        return a.key < b.key;
    });
    std::vector<Entry> out;
    out.reserve(items.size());
    for (auto& it : items) out.push_back(std::move(it.e));
    return out;
}

// Units step by 1024: 1023 gives "1023 B", 2048 gives "2 kB" and 1572864 gives "1.5 MB".
std::string human_size(std::uint64_t n) {
    const double v = static_cast<double>(n);
    if (n < 1024) return fmt::format("{} B", n);
    if (n < 1048576) return fmt::format("{:.0f} kB", v / 1024.0);
    if (n < 1073741824) return fmt::format("{:.1f} MB", v / 1048576.0);
    return fmt::format("{:.2f} GB", v / 1073741824.0);
}

Browser Browser::open(std::string title, Ask ask, std::optional<fs::path> start, Then then) {
    Browser b;
    b.title = std::move(title);
    b.ask = std::move(ask);
    fs::path home = "/";
    // HOME counts only when it is an absolute path; otherwise "/" stands in for it.
    if (const char* h = std::getenv("HOME"); h && *h == '/') home = h;
    b.roots = {{"Home", home}, {"/", "/"}};
    // The start folder is not checked here. If it cannot be read, `entries` holds the error text
    // and the roots and path buttons still lead elsewhere.
    b.folder = start && !start->empty() ? *start : home;
    if (const auto* s = std::get_if<Ask::Save>(&b.ask.kind)) b.name = one_component(s->name);
    b.then = std::move(then);
    // Has to come after `folder` and `ask` are set, since the listing is read from both.
    b.refresh();
    return b;
}

void Browser::refresh() { entries = list_dir(folder, ask); }

// Drops the picks and the pending overwrite question, which belonged to the old folder, but keeps
// `name`, so a typed file name survives a move to another folder. The refresh comes last because
// it reads the new `folder`.
void Browser::navigate(fs::path to) {
    folder = std::move(to);
    picked.clear();
    confirm_overwrite = false;
    folder_target.reset();
    refresh();
}

// The parent of "/" is "/" itself, so the second test is what stops the climb at the root.
bool Browser::can_go_up() const { return folder.has_parent_path() && !same_path(folder.parent_path(), folder); }

bool Browser::is_picked(const fs::path& p) const {
    return std::any_of(picked.begin(), picked.end(), [&](const fs::path& q) { return same_path(p, q); });
}

// With several files allowed, a click toggles the entry; otherwise it replaces the pick. For a
// save it also copies the name into the text field and withdraws an earlier confirmation, which
// was given for another target.
void Browser::click_file(const Entry& e) {
    if (std::holds_alternative<Ask::Folder>(ask.kind) || e.is_dir) return;
    if (std::holds_alternative<Ask::Files>(ask.kind)) {
        if (is_picked(e.path)) {
            std::erase_if(picked, [&](const fs::path& q) { return same_path(e.path, q); });
        } else {
            picked.push_back(e.path);
        }
        return;
    }
    picked = {e.path};
    if (std::holds_alternative<Ask::Save>(ask.kind)) {
        name = e.name;
        confirm_overwrite = false;
        folder_target.reset();
    }
}

// A folder request needs a readable listing, a save also needs a name that is not just blanks, and
// the open requests need at least one pick.
bool Browser::action_enabled() const {
    return std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Ask::Folder>) return listed();
            if constexpr (std::is_same_v<K, Ask::Save>) return listed() && !text::trim(name).empty();
            return !picked.empty();
        },
        ask.kind);
}

std::string Browser::action_label() const {
    if (std::holds_alternative<Ask::Folder>(ask.kind)) return "Select this folder";
    if (std::holds_alternative<Ask::Save>(ask.kind)) return "Save";
    if (std::holds_alternative<Ask::Files>(ask.kind) && picked.size() >= 2)
        return fmt::format("Open {} files", picked.size());
    return "Open";
}

// An empty Outcome means the browser stays open. Saving over an existing file takes two calls: the
// first only sets `confirm_overwrite`, and the second returns the target unless typing, picking or
// navigating has cleared the flag in between.
Outcome Browser::action() {
    if (!action_enabled()) return {};
    if (std::holds_alternative<Ask::Folder>(ask.kind)) return {Outcome::Kind::Chosen, {folder}};
    if (const auto* s = std::get_if<Ask::Save>(&ask.kind)) {
        const fs::path target = folder / save_name(name, s->filter);
        std::error_code ec;
        // The link itself is examined here, so even a dangling link counts as existing and asks
        // for confirmation. The folder test below follows links, so a link to a folder is refused
        // like a folder.
        const auto st = fs::symlink_status(target, ec);
        if (fs::is_directory(fs::status(target, ec))) {
            // A folder is never a save target.
            folder_target = target;
            confirm_overwrite = false;
            return {};
        }
        if (fs::exists(st) && !confirm_overwrite) {
            confirm_overwrite = true;
            return {};
        }
        return {Outcome::Kind::Chosen, {target}};
    }
    return {Outcome::Kind::Chosen, picked};
}

// The name goes through `save_name` just as in `action`, so the warning shows the name that would
// be written, not the raw text of the field.
std::optional<std::string> Browser::overwrite_warning() const {
    if (folder_target) return fmt::format("{} is a folder here.", text::file_name(*folder_target));
    if (!confirm_overwrite) return std::nullopt;
    const auto* s = std::get_if<Ask::Save>(&ask.kind);
    return fmt::format("{} exists here. Save again to replace it.", save_name(name, s ? s->filter : std::nullopt));
}

Outcome Browser::show(ImGuiContext& ctx) {
    // The caller's context is put back at the end, so an early return added in between would leave
    // the wrong one current.
    ImGuiContext* const previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(&ctx);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const float w = std::min(0.9f * vp->WorkSize.x, 820.0f);
    const float h = std::min(0.85f * vp->WorkSize.y, 640.0f);
    ImGui::SetNextWindowSize(ImVec2(w, h), ImGuiCond_Always);
    ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x * 0.5f, vp->WorkPos.y + vp->WorkSize.y * 0.5f),
                            ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // ImGui takes the window's identity from the part starting at "###", so a different title
    // still refers to the same window.
    const std::string window = glyphs::map(title) + "###qrv_file_browser";
    Outcome out;
    // Navigation is only noted while drawing and carried out after the window ends: the loops
    // below walk `folder` and `entries`, which `navigate` replaces.
    std::optional<fs::path> go;
    if (ImGui::Begin(window.c_str(), nullptr,
                     ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoSavedSettings)) {
        // Call it just before drawing an item: it measures from the right edge of the previous one
        // and stays on that row only if the next fits. With that edge at 300, spacing 8, a label
        // 50 wide and padding 4 on each side, the row must reach 366.
        auto wrap = [](const std::string& label, bool first) {
            if (first) return;
            const float next = ImGui::CalcTextSize(label.c_str()).x + 2.0f * ImGui::GetStyle().FramePadding.x;
            const float right = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + next;
            if (right <= ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x) ImGui::SameLine();
        };
        // Roots.
        for (std::size_t i = 0; i < roots.size(); ++i) {
            const std::string label = glyphs::map(roots[i].label);
            wrap(label, i == 0);
            ImGui::PushID(static_cast<int>(i));
            // The explicit width keeps the selectable from stretching across the row, which would
            // leave no room for the next root.
            if (ImGui::Selectable(label.c_str(), inside(folder, roots[i].path), 0,
                                  ImVec2(ImGui::CalcTextSize(label.c_str()).x, 0.0f)))
                go = roots[i].path;
            ImGui::PopID();
        }
        // Path row.
        rects.clear();
        const widgets::RectScope scope(rects);
        const widgets::ItemNames names("");  // the controls below record under their labels
        if (widgets::enabled_tip_button(can_go_up(), "⬆ Up", "")) go = folder.parent_path();
        ImGui::SameLine();
        // Reading again at once is fine here, as `entries` is first used further down and `folder`
        // does not change.
        if (widgets::tip_button("⟳", "List the folder again")) refresh();
        fs::path acc;
        int k = 0;
        // `acc` grows by one component per button: "/home/ann" gives buttons for "/", "/home" and
        // "/home/ann". The pushed index keeps equal names apart, as in "/data/data".
        for (const auto& part : folder) {
            if (part.empty()) continue;
            acc /= part;
            const std::string label = part == "/" ? std::string("/") : text::lossy_utf8(part);
            wrap(label, false);
            ImGui::PushID(k++);
            if (ImGui::SmallButton(label.c_str())) go = acc;
            ImGui::PopID();
        }
        ImGui::Separator();
        // Listing.
        const float list_h = std::max(h - 150.0f, 1.0f);
        ImGui::BeginChild("##listing", ImVec2(0.0f, list_h), false);
        if (const auto* err = std::get_if<std::string>(&entries)) {
            ImGui::Dummy(ImVec2(0.0f, 8.0f));
            ImGui::PushStyleColor(ImGuiCol_Text, kWarning);
            ImGui::TextWrapped("%s", err->c_str());
            ImGui::PopStyleColor();
#ifdef __ANDROID__
            if (err->find("denied") != std::string::npos)
                widgets::text(
                    "The program can only browse here once it has been allowed to manage all files: Android Settings "
                    "> Apps > Quorvia > All files access.");
#endif
        } else {
            const auto& list = std::get<std::vector<Entry>>(entries);
            if (list.empty()) {
                ImGui::Dummy(ImVec2(0.0f, 8.0f));
                ImGui::TextDisabled("Empty folder");
            }
            const bool folder_ask = std::holds_alternative<Ask::Folder>(ask.kind);
            // The click is applied after the loop, so all rows of a frame are drawn against the
            // same picks.
            std::optional<Entry> clicked;
            // Only the rows in view are laid out (every row is one text line high): a folder of
            // ten thousand files costs a frame no more than a short one.
            ImGuiListClipper clipper;
            // The clipper counts in int, hence the cap on the size.
            clipper.Begin(static_cast<int>(std::min<std::size_t>(list.size(), INT_MAX)));
            while (clipper.Step()) {
                const auto first = static_cast<std::size_t>(clipper.DisplayStart);
                const auto last = static_cast<std::size_t>(clipper.DisplayEnd);
                for (std::size_t i = first; i < last; ++i) {
                    const Entry& e = list[i];
                    ImGui::PushID(static_cast<int>(i));
                    if (e.is_dir) {
                        if (widgets::selectable(fmt::format("📁 {}", e.name), false, e.name)) go = e.path;
                    } else {
                        const std::string label = fmt::format("📄 {}   {}", e.name, human_size(e.size));
                        // For a folder request files are shown for orientation only and cannot be
                        // clicked.
                        if (folder_ask) {
                            widgets::weak_text(label, e.name);
                        } else if (widgets::selectable(label, is_picked(e.path), e.name,
                                                       ImGuiSelectableFlags_AllowDoubleClick)) {
                            // A double click finishes at once only when a single file is asked
                            // for; it returns the path directly, without going through `action`.
                            if (std::holds_alternative<Ask::File>(ask.kind) && ImGui::IsMouseDoubleClicked(0)) {
                                out = {Outcome::Kind::Chosen, {e.path}};
                            } else {
                                clicked = e;
                            }
                        }
                    }
                    ImGui::PopID();
                }
            }
            clipper.End();
            if (clicked) click_file(*clicked);
        }
        ImGui::EndChild();
        ImGui::Separator();
        const std::optional<Filter>* filter = ask.filter();
        if (filter && *filter) {
            std::string pats;
            for (std::size_t i = 0; i < (*filter)->extensions.size(); ++i)
                pats += (i ? ", *." : "*.") + (*filter)->extensions[i];
            ImGui::TextDisabled("%s", fmt::format("{} files ({})", (*filter)->name, pats).c_str());
        }
        if (std::holds_alternative<Ask::Save>(ask.kind)) {
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted("File name");
            ImGui::SameLine();
            ImGui::SetNextItemWidth(-1.0f);
            char buf[1024];
            // The field holds at most 1023 bytes plus the terminator. A longer name is cut in the
            // buffer only; `name` itself changes just when the user edits the field.
            const std::size_t n = std::min(name.size(), sizeof buf - 1);
            std::memcpy(buf, name.data(), n);
            buf[n] = '\0';
            if (ImGui::InputText("##name", buf, sizeof buf)) {
                name = buf;
                confirm_overwrite = false;
                folder_target.reset();
            }
            // Drawn before the button is handled, so a warning raised by `action` appears on the
            // next frame.
            if (auto warn = overwrite_warning()) {
                ImGui::PushStyleColor(ImGuiCol_Text, kWarning);
                widgets::text(*warn);
                ImGui::PopStyleColor();
            }
        } else if (std::holds_alternative<Ask::Folder>(ask.kind)) {
            ImGui::TextDisabled("%s", text::lossy_utf8(folder).c_str());
        } else if (std::holds_alternative<Ask::Files>(ask.kind) && !picked.empty()) {
            ImGui::TextDisabled("%s", fmt::format("{} file(s) selected", picked.size()).c_str());
        }
        // Kept in a local so that BeginDisabled and EndDisabled stay paired even though `action`
        // may change the state between them.
        const bool enabled = action_enabled();
        if (!enabled) ImGui::BeginDisabled();
        const std::string act = action_label();
        if (widgets::button(act) && enabled) {
            Outcome a = action();
            // A Pending result, such as a first click on an existing save target, must not replace
            // a choice already made in this frame.
            if (a.kind != Outcome::Kind::Pending) out = std::move(a);
        }
        if (!enabled) ImGui::EndDisabled();
        ImGui::SameLine();
        if (widgets::button("Cancel")) out = {Outcome::Kind::Cancelled, {}};
    }
    // ImGui requires End even when Begin returned false, so it stands outside the block.
    ImGui::End();
    // A choice or a cancel in the same frame wins over navigation.
    if (go && out.kind == Outcome::Kind::Pending) navigate(*go);
    ImGui::SetCurrentContext(previous);
    return out;
}

}  // namespace qrv::app::pick
