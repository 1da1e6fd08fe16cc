// File and folder choices through the desktop's dialog programs. A request is an `Ask`; the
// answer is the chosen paths or nothing. The dialog program (zenity, or kdialog) is started as a
// child with an argument vector, never through a shell, and the GUI thread waits for it.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qrv::app::pick {

// A named extension filter; extensions without the dot.
struct Filter {
    std::string name;
    std::vector<std::string> extensions;
};

struct Ask {
    struct Folder {};
    struct Files {};
    struct File {
        std::optional<std::filesystem::path> start;
        std::optional<Filter> filter;
    };
    struct Save {
        std::string name;
        std::optional<std::filesystem::path> start;
        std::optional<Filter> filter;
    };
    std::variant<Folder, Files, File, Save> kind;

    const std::optional<Filter>* filter() const;
    const std::optional<std::filesystem::path>* start() const;
};

// The program's filters.
Filter csv_filter();
Filter protocol_filter();
Filter axis_filter();

using Answer = std::optional<std::vector<std::filesystem::path>>;

// What a dialog service made of a request: an answer (absent when cancelled), or no service.
struct Reply {
    bool served = false;
    Answer answer;
};

// The dialog programs tried in order: zenity and kdialog (kdialog first on a KDE desktop).
enum class Program { Zenity, Kdialog };
std::vector<Program> programs();
// The argument vector for one program and request (the program's name first).
std::vector<std::string> dialog_argv(Program program, std::string_view title, const Ask& ask);
// The answer from a program's exit status and standard output: 0 gives the path or the
// newline-separated paths (an empty choice, or an opened path that does not exist, gives
// nothing; a save target that is an existing folder gives nothing); 1 gives nothing; anything
// else means the program did not serve the request.
Reply parse_reply(const Ask& ask, int exit_status, std::string_view output);
// Runs the dialog programs in turn until one serves the request.
Reply run_dialog(std::string_view title, const Ask& ask);
// `run_dialog`'s answer; absent as well when no dialog service could be shown.
Answer desktop_dialog(std::string_view title, const Ask& ask);

// The file name that a save writes: the typed name trimmed; with a filter that lists an
// extension and a name without any ".", the filter's first extension is added.
std::string save_name(std::string_view typed, const std::optional<Filter>& filter);
// A suggested name cut to one path component ('/' and NUL become '_', "." and ".." become "_").
std::string one_component(std::string_view name);

}  // namespace qrv::app::pick
