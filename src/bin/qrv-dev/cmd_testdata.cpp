// `qrv-dev testdata list|download DEST [--api URL] [--raw URL] [--repo OWNER/NAME]`: the public
// test-data listing, and its download into DEST, with the service addresses overridable.
#include <fmt/format.h>

#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "store/testdata.hpp"

namespace qrv::dev {
namespace {

namespace fs = std::filesystem;

// Keeps every distinct message in order, for the JSON.
class Recorder final : public progress::ProgressSink {
public:
    void report(std::string_view message, float) override {
        // A message is compared with the one just before it only, so A, A, B, A is kept as A, B,
        // A. This folds together reports in which only the fraction moved on, and the fraction
        // itself is not recorded.
        if (!message.empty() && (messages.empty() || messages.back() != message)) messages.emplace_back(message);
    }
    std::vector<std::string> messages;
};

int run_testdata(const Args& args) {
    std::string verb, dest;
    testdata::Service service;
    // Options may stand before, between or after the plain arguments. The first plain argument is
    // the verb, the second is DEST, and a third is a usage error.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--api" && i + 1 < args.size())
            service.api = args[++i];
        else if (args[i] == "--raw" && i + 1 < args.size())
            service.raw = args[++i];
        else if (args[i] == "--repo" && i + 1 < args.size())
            service.repository = args[++i];
        else if (verb.empty())
            verb = args[i];
        else if (dest.empty())
            dest = args[i];
        else
            return usage_error("testdata");
    }
    // The same recorder is handed to whichever library call runs. Its messages reach the output
    // only on success, since a failure returns early with just the error.
    Recorder rec;
    nlohmann::ordered_json j;
    // The verb and the presence of DEST are checked together: "list" with a folder and "download"
    // without one both end at the usage line, before the service is asked for anything.
    if (verb == "list" && dest.empty()) {
        auto entries = testdata::list(rec, service);
        if (!entries) return fail_with(fmt::format("{:#}", entries.error()));
        auto list = nlohmann::ordered_json::array();
        for (const auto& e : *entries) list.push_back({{"path", e.path}, {"size", e.size}});
        j["entries"] = std::move(list);
    } else if (verb == "download" && !dest.empty()) {
        auto summary = testdata::download(fs::path(dest), rec, service);
        if (!summary) return fail_with(fmt::format("{:#}", summary.error()));
        // Folder and dataset names are turned into valid UTF-8 first, because paths may hold other
        // bytes and JSON text may not.
        j["folder"] = text::lossy_utf8(summary->folder);
        auto sets = nlohmann::ordered_json::array();
        for (const auto& d : summary->datasets) sets.push_back(text::lossy_utf8(d));
        j["datasets"] = std::move(sets);
        j["downloaded"] = summary->downloaded;
        j["present"] = summary->present;
        j["bytes"] = summary->bytes;
    } else {
        return usage_error("testdata");
    }
    // Added after both branches have finished, so it holds the messages of the whole call and
    // comes last in the insertion-ordered output.
    j["progress"] = rec.messages;
    print_json(j);
    return 0;
}

Register reg("testdata", {"testdata list|download DEST [--api URL] [--raw URL] [--repo OWNER/NAME]",
                          "list the public test data, or download what is missing of it into DEST", run_testdata});

}  // namespace
}  // namespace qrv::dev
