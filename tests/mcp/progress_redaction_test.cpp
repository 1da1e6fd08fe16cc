// Progress texts leave through the session's redactor. The real session's options (its tool table,
// its redactor, its calls) serve a study named after the patient over pipes; a held call then
// reports texts as the export, the structure tools and the propagation write them, with a series
// description or a structure name that holds the patient's name or ID, and keeps each text until
// the client has read it: the progress notification and the job listing show it redacted.
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "base/text_fold.hpp"
#include "mcp/config.hpp"
#include "mcp/server.hpp"
#include "mcp/session.hpp"
#include "mcp_testing.hpp"
#include "support/dicom_testing.hpp"
#include "support/mcp_fixture.hpp"

namespace qrv::mcp {
namespace {

namespace fs = std::filesystem;
using testing::json;
using namespace std::chrono_literals;

// The forms of Müller^Jürgen and MRN7731902 that must not leave, compared case-folded.
bool holds_identity(const std::string& line) {
    const std::string low = text::lower(text::nfc(line));
    for (const char* form : {"m\u00fcller", "mueller", "muller", "j\u00fcrgen", "juergen", "jurgen", "7731902"})
        if (low.find(form) != std::string::npos) return true;
    return false;
}

TEST(ProgressRedaction, ATextFromTheFilesInAProgressLineLeavesRedacted) {
    qrv::testing::TempDir tmp;
    const fs::path base = fs::canonical(tmp.path());
    const fs::path study = base / "r1" / "p";
    qrv::testing::copy_phantom(study);
    for (const auto& f : qrv::testing::files_below(study)) {
        auto ff = qrv::testing::load(f);
        if (!ff) continue;
        ff->loadAllDataIntoMemory();
        DcmDataset& ds = *ff->getDataset();
        ds.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
        ds.putAndInsertString(DCM_PatientName, "M\u00fcller^J\u00fcrgen");
        ds.putAndInsertString(DCM_PatientID, "MRN7731902");
        ASSERT_TRUE(ff->saveFile(f.c_str()).good()) << f;
    }
    config::Config c;
    c.roots = {base / "r1"};
    c.output_dir = base / "out";
    c.phi_policy = config::PhiPolicy::Redact;
    fs::create_directories(*c.output_dir);

    // The held call reports its text and keeps it until released; every other call is the real one.
    auto hold = std::make_shared<testing::Gate>();
    testing::ServerPipe pipe([&](server::Options& o) {
        server::Options real = server::session_options(session::Session(c));
        auto tools = std::make_shared<std::vector<ToolSpec>>(*real.tools);
        tools->push_back({{{"type", "object"}}, "held", "Reports its text until released.", true});
        o.tools = std::move(tools);
        o.redact = real.redact;
        o.while_busy = real.while_busy;
        o.audit = real.audit;
        o.call = [call = real.call, hold](const std::string& tool, json args,
                                          progress::Progress& p) -> server::ToolResult {
            if (tool != "held") return call(tool, std::move(args), p);
            p.report(args.value("text", std::string()), 0.5f);
            std::unique_lock l(hold->m);
            while (!hold->open && !p.cancelled()) hold->cv.wait_for(l, 5ms);
            hold->open = false;
            return json{{"released", true}};
        };
    });
    pipe.initialize();
    const json opened = pipe.call_result(1, "open_dataset", {{"path", "root1/p"}});
    ASSERT_FALSE(opened.value("isError", true)) << opened.dump();

    struct Line {
        std::string text;   // as the library writes it, with what the files hold
        std::string shown;  // what is left beside the marker
    };
    const std::vector<Line> lines{
        {"Series 1/2: CT Thorax M\u00fcller", "Series 1/2: CT Thorax "},
        {"Writing \u25a0 RS MUELLER JUERGEN", "Writing \u25a0 RS "},
        {"Preparing 'GTV_M\u00fcller'", "Preparing 'GTV_"},
        {"Propagating PTV_7731902 (1/1)", "Propagating PTV_"},
        {"DVH of 2 structures on Dose J\u00fcrgenM\u00fcller", "DVH of 2 structures on Dose "},
    };
    int id = 10;
    for (const Line& line : lines) {
        SCOPED_TRACE(line.text);
        const int call_id = ++id;
        pipe.call(call_id, "held", {{"text", line.text}}, {{"progressToken", call_id}});
        // The notification that carries the held text (after "starting"), read as the client reads it.
        std::string notified;
        while (notified.empty()) {
            const json m = pipe.next();
            ASSERT_FALSE(m.is_null()) << "no progress notification";
            if (m.value("method", "") != "notifications/progress") continue;
            const std::string msg = m["params"].value("message", "");
            if (msg != "starting") notified = msg;
        }
        EXPECT_NE(notified.find(line.shown), std::string::npos) << notified;
        EXPECT_NE(notified.find("[redacted]"), std::string::npos) << notified;
        EXPECT_FALSE(holds_identity(notified)) << notified;
        // The job listing shows the running call's text through the same redactor.
        const json jobs = pipe.call_result(++id, "list_jobs");
        const std::string listed = jobs.dump();
        EXPECT_NE(listed.find("[redacted]"), std::string::npos) << listed;
        EXPECT_FALSE(holds_identity(listed)) << listed;
        hold->release();
        const json answer = pipe.response(call_id);
        ASSERT_TRUE(answer.contains("result")) << answer.dump();
    }
    for (const auto& l : pipe.lines()) EXPECT_FALSE(holds_identity(l)) << l;
    pipe.close_input();
    (void)pipe.wait_end();
}

}  // namespace
}  // namespace qrv::mcp
