// A server session over temporary roots: the phantom study copied under a root, mcp.toml texts,
// and calls through Core::call_public as a client would make them.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/config.hpp"
#include "mcp/core.hpp"
#include "rt/gen_test_data.hpp"
#include "support/dicom_testing.hpp"

namespace qrv::testing {

// The phantom written once per test binary; copies are cheap.
inline const std::filesystem::path& phantom_master() {
    static TempDir dir;
    static const bool made = [] {
        auto n = gen_test_data::generate(dir / "study", {}, [](std::string_view) {});
        return bool(n);
    }();
    EXPECT_TRUE(made);
    static const std::filesystem::path p = dir / "study";
    return p;
}

inline void copy_phantom(const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy(phantom_master(), to, std::filesystem::copy_options::recursive);
}

// The regular files below a folder, sorted.
inline std::vector<std::filesystem::path> files_below(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// One call's outcome as the client sees it.
struct CallOutcome {
    bool ok = false;
    nlohmann::json result;
    std::string error;
};

inline CallOutcome call(mcp::Core& core, const std::string& tool, const nlohmann::json& args) {
    progress::Progress progress;
    auto out = core.call_public(tool, args, progress);
    if (out) return {true, std::move(*out), {}};
    return {false, nullptr, out.error().text};
}

// The per-user folders of the viewer (the archive among them) pointed into a temporary folder
// for one test.
class UserFolders {
public:
    explicit UserFolders(const std::filesystem::path& base) {
        for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            const char* old = std::getenv(v);
            saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
        }
        ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
    }
    UserFolders(const UserFolders&) = delete;
    UserFolders& operator=(const UserFolders&) = delete;
    ~UserFolders() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A server's configuration over `base`: its one readable folder base/r1 (root1) and its output
// folder base/out, under `policy`.
inline mcp::config::Config one_root(const std::filesystem::path& base, mcp::config::PhiPolicy policy) {
    mcp::config::Config c;
    c.roots = {base / "r1"};
    c.output_dir = base / "out";
    c.phi_policy = policy;
    return c;
}

inline mcp::Core core_with(mcp::config::Config c) { return mcp::Core(mcp::session::Session(std::move(c))); }

}  // namespace qrv::testing
