// The pieces of an organ-run test: the generated phantom and the fixture network served on
// loopback under a catalogue entry's archive name.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "autoseg/autoseg_testing.hpp"
#include "rt/gen_test_data.hpp"
#include "store/store_testing.hpp"
#include "study/loader.hpp"

namespace qrv::testing {

inline constexpr const char* kTotal3mmArchive = "/v2.0.0-weights/Dataset297_TotalSegmentator_total_3mm_1559subj.zip";
inline constexpr const char* kBody6mmArchive = "/v2.0.0-weights/Dataset300_body_6mm_1559subj.zip";

// The phantom study written to `folder` and its image volume.
inline volume::Volume phantom_volume(const std::filesystem::path& folder) {
    if (!gen_test_data::generate(folder, {}, [](std::string_view) {})) throw std::runtime_error("gen-test-data failed");
    progress::Progress p;
    auto study = loader::load_directory(folder, p);
    if (!study) throw std::runtime_error(fmt::format("{:#}", study.error()));
    return *study->volume;
}

// Serves the fixture archive at `archive_path` (404 elsewhere) and points the model downloads at
// it while alive. `on_request` runs on the server thread before each answer.
class ServedFixture {
public:
    explicit ServedFixture(std::string archive_path, std::function<void()> on_request = {}, int pause_ms = 0)
        : archive_(read_file(autoseg_data() / "archive.zip")),
          server_([this, path = std::move(archive_path), on_request, pause_ms](const std::string& asked,
                                                                               const std::string&) {
              LoopbackServer::Reply r;
              if (on_request) on_request();
              if (asked == path) {
                  r.body = archive_;
                  r.pause_ms = pause_ms;
              } else {
                  r.status = 404;
              }
              return r;
          }) {
        ::setenv("QRV_MODEL_BASE_URL", server_.base().c_str(), 1);
    }
    ~ServedFixture() { ::unsetenv("QRV_MODEL_BASE_URL"); }
    ServedFixture(const ServedFixture&) = delete;
    ServedFixture& operator=(const ServedFixture&) = delete;

    int requests() const { return server_.requests(); }

private:
    std::string archive_;
    LoopbackServer server_;
};

}  // namespace qrv::testing
