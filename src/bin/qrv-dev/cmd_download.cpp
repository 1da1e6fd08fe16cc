// `qrv-dev download URL DIR`: one model file fetched as the networks fetch theirs (into a ".part"
// file renamed when complete, nothing fetched when the file is there), progress on standard error.
#include <cstdio>
#include <filesystem>

#include "base/fsio.hpp"
#include "base/hash.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "store/download.hpp"

namespace qrv::dev {
namespace {

using J = nlohmann::ordered_json;

// Prints each new message on standard error, so standard output carries only the JSON.
class StderrSink final : public progress::ProgressSink {
public:
    void report(std::string_view message, float) override {
        if (message.empty() || message == last_) return;
        last_ = std::string(message);
        std::fprintf(stderr, "%s\n", last_.c_str());
    }

private:
    std::string last_;
};

int run_download(const Args& args) {
    if (args.size() != 2) return usage_error("download");
    const std::string& url = args[0];
    // The file's name is the address's last path component, without its query.
    std::string_view path = url;
    path = path.substr(0, path.find_first_of("?#"));
    const std::string_view name = path.substr(path.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..") return fail_with(fmt::format("{} names no file to download", url));
    const nn::cache::RemoteFile file{std::string(name), url, 0};
    StderrSink sink;
    auto got = file.ensure(args[1], sink);
    if (!got) return fail_with(fmt::format("{:#}", got.error()));
    auto bytes = fsio::read_all(*got);
    if (!bytes) return fail_with(fmt::format("{:#}", bytes.error()));
    J j;
    j["path"] = utf8(text::lossy_utf8(*got));
    j["bytes"] = bytes->size();
    j["sha256"] = hash::sha256(*bytes);
    print_json(j);
    return 0;
}

Register reg("download", {"download URL DIR",
                          "fetch one model file into DIR (kept when present; progress on standard error) and print "
                          "its path, size and SHA-256",
                          run_download});

}  // namespace
}  // namespace qrv::dev
