/*
 * Turns a request for files or a folder into a command line for zenity or kdialog, runs it and
 * reads the chosen paths from its standard output. run_dialog takes the programs in the desktop's
 * order; for each, dialog_argv builds the arguments, run_child starts it and collects the output,
 * and parse_reply judges the exit status. A program that does not start, or exits with something
 * other than 0 or 1, passes the request to the next one, while a cancel ends the search. The
 * calling thread blocks until the child has closed its output and exited.
 */
#include "app/platform/dialogs.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/text.hpp"

extern char** environ;

namespace qrv::app::pick {

namespace fs = std::filesystem;

namespace {

// More than any list of chosen paths; the rest of a larger output is read and dropped.
constexpr std::size_t kMaxOutput = std::size_t{1} << 20;

std::string path_text(const fs::path& p) { return p.string(); }

// Folds three cases into nullopt: a kind of request without a start field (null pointer), a field
// left unset and an empty path.
std::optional<fs::path> usable_start(const std::optional<fs::path>* start) {
    if (!start || !*start || (*start)->empty()) return std::nullopt;
    return *start;
}

std::string patterns(const Filter& f, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < f.extensions.size(); ++i) {
        if (i) out += sep;
        out += "*." + f.extensions[i];
    }
    return out;
}

// Without `started` the other fields mean nothing. A status of -1 also stands for a child ended by
// a signal, which parse_reply takes as not served.
struct Child {
    bool started = false;
    int status = -1;
    std::string output;
};

Child run_child(const std::vector<std::string>& argv) {
    Child c;
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy made on descriptor 1 below is
    // the one it writes to.
    if (::pipe2(fds, O_CLOEXEC) != 0) return c;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The pointers borrow from `argv`, which outlives the spawn; the list must end with a null
    // pointer.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // The program is searched for in PATH. One that is not installed shows as a nonzero result
    // here or as exit status 127, and either way run_dialog moves on.
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return c;
    }
    c.started = true;
    char buf[4096];
    // End of file comes only once every write end is closed, hence the parent's own copy is closed
    // before this loop. Reading also has to come before waitpid: a child stuck on a full pipe
    // would never exit.
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past the limit the loop still reads, so the child can finish writing. With 1048000 bytes
        // held and 4096 read, 576 are kept.
        if (c.output.size() < kMaxOutput)
            c.output.append(buf, static_cast<std::size_t>(
                                     std::min<ssize_t>(n, static_cast<ssize_t>(kMaxOutput - c.output.size()))));
    }
    ::close(fds[0]);
    int st = 0;
    // A signal can interrupt the wait; giving up then would lose the status and leave the child
    // unreaped.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return c;
}

}  // namespace

// Null means that this kind of request has no filter at all, a pointer to an empty optional that
// none was given. The pointer looks into this Ask and lasts only while `kind` keeps its
// alternative.
const std::optional<Filter>* Ask::filter() const {
    if (const auto* f = std::get_if<File>(&kind)) return &f->filter;
    if (const auto* s = std::get_if<Save>(&kind)) return &s->filter;
    return nullptr;
}

const std::optional<fs::path>* Ask::start() const {
    if (const auto* f = std::get_if<File>(&kind)) return &f->start;
    if (const auto* s = std::get_if<Save>(&kind)) return &s->start;
    return nullptr;
}

Filter csv_filter() { return {"CSV", {"csv"}}; }
Filter protocol_filter() { return {"protocol", {"txt", "csv", "protocol"}}; }
Filter axis_filter() { return {"Axis", {"axis"}}; }

std::vector<Program> programs() {
    // The variable can hold several names separated by colons, so the text is searched, not
    // compared.
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (desktop && std::string_view(desktop).find("KDE") != std::string_view::npos)
        return {Program::Kdialog, Program::Zenity};
    return {Program::Zenity, Program::Kdialog};
}

// Keeps a suggested name from changing the folder it is joined to: "a/b" becomes "a_b". An empty
// name stays empty.
std::string one_component(std::string_view name) {
    std::string out(name);
    for (char& ch : out)
        if (ch == '/' || ch == '\0') ch = '_';
    if (out == "." || out == "..") out = "_";
    return out;
}

std::vector<std::string> dialog_argv(Program program, std::string_view title, const Ask& ask) {
    const auto start = usable_start(ask.start());
    const std::optional<Filter>* filter = ask.filter();
    // Null for a missing, unset or extensionless filter, so both branches below test one pointer.
    const Filter* f = (filter && *filter && !(*filter)->extensions.empty()) ? &**filter : nullptr;
    std::vector<std::string> a;
    if (program == Program::Zenity) {
        a = {"zenity", "--file-selection"};
        if (!title.empty()) a.push_back("--title=" + std::string(title));
        if (std::holds_alternative<Ask::Folder>(ask.kind)) a.emplace_back("--directory");
        if (std::holds_alternative<Ask::Files>(ask.kind)) {
            a.emplace_back("--multiple");
            // parse_reply splits at newlines, whereas zenity's own default separator is "|".
            a.emplace_back("--separator=\n");
        }
        if (const auto* s = std::get_if<Ask::Save>(&ask.kind)) {
            a.emplace_back("--save");
            const std::string name = one_component(s->name);
            a.push_back("--filename=" + (start ? path_text(*start / name) : name));
        } else if (start) {
            // The trailing slash makes zenity open the folder itself instead of selecting it
            // inside its parent.
            a.push_back("--filename=" + path_text(*start) + "/");
        }
        if (f) a.push_back("--file-filter=" + f->name + " | " + patterns(*f, " "));
        return a;
    }
    a = {"kdialog"};
    if (!title.empty()) {
        a.emplace_back("--title");
        a.emplace_back(title);
    }
    // kdialog takes the filter by position, after the start path. That is why the callers push a
    // path first, "." when there is nothing better.
    auto filter_arg = [&] {
        if (f) a.push_back(f->name + " (" + patterns(*f, " ") + ")");
    };
    if (std::holds_alternative<Ask::Folder>(ask.kind)) {
        a.emplace_back("--getexistingdirectory");
    } else if (std::holds_alternative<Ask::Files>(ask.kind)) {
        a.emplace_back("--getopenfilename");
        a.emplace_back("--multiple");
        a.emplace_back("--separate-output");
    } else if (std::holds_alternative<Ask::File>(ask.kind)) {
        a.emplace_back("--getopenfilename");
        a.push_back(start ? path_text(*start) : std::string("."));
        filter_arg();
    } else {
        const auto& s = std::get<Ask::Save>(ask.kind);
        a.emplace_back("--getsavefilename");
        const std::string name = one_component(s.name);
        a.push_back(start ? path_text(*start / name) : (name.empty() ? std::string(".") : name));
        filter_arg();
    }
    return a;
}

Reply parse_reply(const Ask& ask, int exit_status, std::string_view output) {
    // A cancel counts as served; otherwise run_dialog would open the second program's dialog right
    // after it.
    if (exit_status == 1) return {true, std::nullopt};
    if (exit_status != 0) return {false, std::nullopt};
    std::vector<fs::path> paths;
    std::size_t pos = 0;
    // For "/a\n/b\n" (6 bytes) the lines start at 0 and 3; at 6 an empty last line is skipped and
    // `pos` becomes 7, which ends the loop.
    while (pos <= output.size()) {
        std::size_t end = output.find('\n', pos);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) paths.emplace_back(std::string(line));
        pos = end + 1;
    }
    if (paths.empty()) return {true, std::nullopt};
    const bool many = std::holds_alternative<Ask::Files>(ask.kind);
    // A single choice is the last line, so anything printed before the path is dropped.
    if (!many) paths.erase(paths.begin(), paths.end() - 1);
    std::error_code ec;
    if (std::holds_alternative<Ask::Save>(ask.kind)) {
        if (fs::is_directory(paths.back(), ec)) return {true, std::nullopt};
    } else {
        // The link itself is checked, not its target, so a dangling link counts as existing. One
        // missing path voids the whole choice.
        for (const auto& p : paths)
            if (!fs::exists(fs::symlink_status(p, ec))) return {true, std::nullopt};
    }
    return {true, std::move(paths)};
}

Reply run_dialog(std::string_view title, const Ask& ask) {
    for (Program p : programs()) {
        const Child c = run_child(dialog_argv(p, title, ask));
        if (!c.started) continue;
        Reply r = parse_reply(ask, c.status, c.output);
        if (r.served) return r;
    }
    return {false, std::nullopt};
}

Answer desktop_dialog(std::string_view title, const Ask& ask) { return run_dialog(title, ask).answer; }

// With the CSV filter " report " gives "report.csv", while "report.v2" already has a dot and stays
// as typed.
std::string save_name(std::string_view typed, const std::optional<Filter>& filter) {
    std::string name(text::trim(typed));
    if (filter && !filter->extensions.empty() && name.find('.') == std::string::npos)
        return name + "." + filter->extensions.front();
    return name;
}

}  // namespace qrv::app::pick
