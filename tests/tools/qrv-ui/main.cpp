// `qrv-ui SCRIPT`: runs scripted frames of the real viewer without a window and prints its state
// as one JSON object per `print` line. Script lines (blank lines and lines starting with # skipped):
//   start [PATH [PATH]]        build the viewer with the start-up paths
//   frame [N]                  N frames of 50 ms (default 1)
//   settle                     frames until no load runs, none is parked and nothing is queued
//   load WS PATH | files WS PATH... | series WS INDEX
//   answer-folder PATH | answer-folder-cancel | answer-files PATH...
//   menu add-folder WS | menu add-files WS | menu close WS | menu close-all | menu theme KEY
//   close WS | clear WS | restore | models-dir TEXT | persist | modules on|off
//   print
// WS is a letter A to D. Exit status 0, or 2 on a script error (with a message on stderr).
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "qrv-ui/harness.hpp"

namespace {

int ws_of(const std::string& s) {
    if (s.size() == 1 && s[0] >= 'A' && s[0] <= 'D') return s[0] - 'A';
    throw std::runtime_error(fmt::format("not a workspace letter: {}", s));
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

std::string rest_after(const std::string& line, std::size_t n_words) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n_words; ++i) {
        pos = line.find_first_not_of(" \t", pos);
        pos = line.find_first_of(" \t", pos);
        if (pos == std::string::npos) return {};
    }
    pos = line.find_first_not_of(" \t", pos);
    return pos == std::string::npos ? std::string() : line.substr(pos);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qrv-ui SCRIPT\n";
        return 2;
    }
    std::ifstream file(argv[1]);
    if (!file) {
        std::cerr << "qrv-ui: cannot read " << argv[1] << "\n";
        return 2;
    }
    qrv::ui::Harness h;
    std::string line;
    int n = 0;
    try {
        while (std::getline(file, line)) {
            ++n;
            auto w = words(line);
            if (w.empty() || w[0].starts_with("#")) continue;
            const std::string& c = w[0];
            auto need = [&](std::size_t k) {
                if (w.size() < k) throw std::runtime_error("missing argument");
            };
            if (c == "start") {
                std::optional<std::filesystem::path> a, b;
                if (w.size() > 1) a = w[1];
                if (w.size() > 2) b = w[2];
                h.start(a, b);
            } else if (c == "frame") {
                const int k = w.size() > 1 ? std::stoi(w[1]) : 1;
                for (int i = 0; i < k; ++i) h.frame();
            } else if (c == "settle") {
                if (!h.settle()) throw std::runtime_error("the loads did not finish in time");
            } else if (c == "load") {
                need(3);
                h.app().start_load(ws_of(w[1]), rest_after(line, 2));
            } else if (c == "files") {
                need(3);
                h.app().start_load_files(ws_of(w[1]), {w.begin() + 2, w.end()});
            } else if (c == "series") {
                need(3);
                h.app().start_series_switch(ws_of(w[1]), std::stoul(w[2]));
            } else if (c == "answer-folder") {
                need(2);
                h.shell.folder_answers.emplace_back(rest_after(line, 1));
            } else if (c == "answer-folder-cancel") {
                h.shell.folder_answers.emplace_back(std::nullopt);
            } else if (c == "answer-files") {
                h.shell.files_answers.emplace_back(w.begin() + 1, w.end());
            } else if (c == "menu") {
                need(2);
                qrv::app::MenuRequests r;
                if (w[1] == "add-folder" && w.size() > 2) {
                    r.add = std::pair{qrv::app::MenuRequests::AddKind::Folder, ws_of(w[2])};
                } else if (w[1] == "add-files" && w.size() > 2) {
                    r.add = std::pair{qrv::app::MenuRequests::AddKind::Files, ws_of(w[2])};
                } else if (w[1] == "close" && w.size() > 2) {
                    r.close = ws_of(w[2]);
                } else if (w[1] == "close-all") {
                    r.close_all = true;
                } else if (w[1] == "theme" && w.size() > 2) {
                    r.theme = w[2] == "light"    ? qrv::settings::Theme::Light
                              : w[2] == "system" ? qrv::settings::Theme::System
                                                 : qrv::settings::Theme::Dark;
                } else {
                    throw std::runtime_error("unknown menu request");
                }
                h.app().scripted_menu = r;
            } else if (c == "close") {
                need(2);
                h.app().close_workspace(ws_of(w[1]));
            } else if (c == "clear") {
                need(2);
                h.app().clear_slot(ws_of(w[1]));
            } else if (c == "restore") {
                h.app().restore_last_session();
            } else if (c == "models-dir") {
                h.app().models_dir_text = rest_after(line, 1);
            } else if (c == "persist") {
                h.app().persist_settings();
            } else if (c == "modules") {
                need(2);
                h.app().module_switches.fill(w[1] == "on");
            } else if (c == "print") {
                std::cout << h.state().dump() << "\n";
            } else {
                throw std::runtime_error(fmt::format("unknown command {}", c));
            }
        }
    } catch (const std::exception& e) {
        std::cerr << fmt::format("qrv-ui: line {}: {}\n", n, e.what());
        return 2;
    }
    return 0;
}
