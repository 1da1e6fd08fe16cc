// The in-app file and folder picker: the same requests as the desktop's dialogs, drawn by the
// viewer itself frame by frame where no dialog program serves them. It lives in the application
// object; the dialog pass draws it and hands the chosen paths to the request's own work.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/platform/dialogs.hpp"

struct ImGuiContext;

namespace qrv::app {
class ViewerApp;
}

namespace qrv::app::pick {

struct Entry {
    std::string name;  // invalid UTF-8 replaced
    std::filesystem::path path;
    std::uint64_t size = 0;  // 0 for a folder
    bool is_dir = false;
};

struct Root {
    std::string label;
    std::filesystem::path path;
};

// A folder's listing in display order, or the text of the error that prevented it.
using Listing = std::variant<std::vector<Entry>, std::string>;

// Lists a folder for a request: hidden items left out, files filtered by the request's filter
// (folders always kept; a symbolic link is never a folder), folders first, then by lower-cased
// name (a stable sort); "Could not list {}: {}" when the folder cannot be read.
Listing list_dir(const std::filesystem::path& folder, const Ask& ask);
// "{} B", "{} kB", "{:.1} MB" or "{:.2} GB" (1 kB = 1024 bytes, ties to even).
std::string human_size(std::uint64_t n);

// The work a request does with the chosen paths.
using Then = std::function<void(ViewerApp&, std::vector<std::filesystem::path>)>;

struct Outcome {
    enum class Kind { Pending, Cancelled, Chosen };
    Kind kind = Kind::Pending;
    std::vector<std::filesystem::path> paths;
};

class Browser {
public:
    std::string title;
    Ask ask;
    std::vector<Root> roots;
    std::filesystem::path folder;
    Listing entries;
    std::vector<std::filesystem::path> picked;
    std::string name;
    bool confirm_overwrite = false;
    // The target of the last "Save" that named an existing folder (it is never answered).
    std::optional<std::filesystem::path> folder_target;
    Then then;
    // Screen rectangles of the buttons drawn in the last frame, by label (for scripted clicks).
    std::map<std::string, std::array<float, 4>> rects;

    // A browser for a request, opened at `start` (else the home folder, else "/"), listed once.
    static Browser open(std::string title, Ask ask, std::optional<std::filesystem::path> start, Then then);

    // Draws the window once, applies the frame's navigation and reports the answer.
    Outcome show(ImGuiContext& ctx);
    void refresh();

    // What the window's controls do (also used by the tests).
    void navigate(std::filesystem::path to);
    void click_file(const Entry& e);
    // Enabled state and text of the action button.
    bool action_enabled() const;
    std::string action_label() const;
    Outcome action();
    // "{} exists here. Save again to replace it." while an overwrite waits for confirmation.
    std::optional<std::string> overwrite_warning() const;
    bool listed() const { return std::holds_alternative<std::vector<Entry>>(entries); }
    bool is_picked(const std::filesystem::path& p) const;
    // Whether "⬆ Up" is enabled: the folder has a parent.
    bool can_go_up() const;
};

// The `picker` of the application object.
struct Picker {
    std::optional<Browser> browser;
    std::optional<std::filesystem::path> last_folder;
};

}  // namespace qrv::app::pick
