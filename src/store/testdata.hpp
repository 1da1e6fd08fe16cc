// The public test data: a 4D CT study kept under the folder "data-test" of a public repository
// on the code-hosting service. Lists the folder through the service's API (falling back to a
// built-in list when the listing is rate-limited) and downloads every file not yet present.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/progress.hpp"

namespace qrv::testdata {

inline constexpr std::string_view kFolder = "data-test";
inline constexpr std::string_view kBranch = "main";

// Where the listing and the files come from; settings, so tests can point them at a local server.
struct Service {
    std::string repository = "quorvia/quorvia";  // owner/name
    std::string api = "https://api.github.com";  // REST API base
    std::string raw = "https://raw.githubusercontent.com";  // raw-content base
    std::string version = "0.1.0";  // in the User-Agent
};

struct RemoteEntry {
    std::string path;        // below "data-test", "/"-separated
    std::uint64_t size = 0;  // 0 when unknown

    std::filesystem::path path_in(const std::filesystem::path& dest) const;
    // A regular file there (links followed) of the listed size, or of any non-zero size when
    // the size is unknown.
    bool is_present(const std::filesystem::path& dest) const;
    bool operator==(const RemoteEntry&) const = default;
};

struct Summary {
    std::filesystem::path folder;
    std::vector<std::filesystem::path> datasets;
    std::uint64_t downloaded = 0;
    std::uint64_t present = 0;
    std::uint64_t bytes = 0;
};

// The sink one file's download reports through: it shows its own message and maps the file's
// fraction into the file's share of the whole.
class Window final : public progress::ProgressSink {
public:
    Window(std::string message, progress::ProgressSink& inner, float base, float span)
        : message(std::move(message)), inner(inner), base(base), span(span) {}
    void report(std::string_view text, float fraction) override;
    bool cancelled() const override { return inner.cancelled(); }

    std::string message;
    progress::ProgressSink& inner;
    float base;
    float span;
};

Result<Summary> download(const std::filesystem::path& dest, progress::ProgressSink& sink, const Service& service = {});
Result<std::vector<RemoteEntry>> list(progress::ProgressSink& sink, const Service& service = {});
Result<std::vector<RemoteEntry>> parse_tree(std::string_view body, const Service& service = {});
bool is_rate_limit(const Error& e);
std::vector<RemoteEntry> builtin_listing();
Result<Summary> download_entries(const std::vector<RemoteEntry>& entries, const std::filesystem::path& dest,
                                 progress::ProgressSink& sink, const Service& service = {});
std::vector<std::filesystem::path> subfolders(const std::filesystem::path& dir);
std::vector<std::filesystem::path> datasets_in(const std::filesystem::path& dir);

}  // namespace qrv::testdata
