// The viewer tests' fixture: fresh per-user folders for every test, the phantom written once per
// process, and the headless harness.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/fsio.hpp"
#include "qrv-ui/harness.hpp"
#include "rt/gen_test_data.hpp"
#include "store/settings.hpp"
#include "support/dicom_testing.hpp"

namespace qrv::app::testing {

namespace fs = std::filesystem;

// Both data sets are generated on the first call, whichever one is asked for, because control
// passes through both static initialisers; extras merely picks the path returned. A failed
// generation throws, and the next call tries that data set again.
inline const fs::path& phantom_dir(bool extras = true) {
    static qrv::testing::TempDir dir;
    static const fs::path with = [] {
        auto p = dir / "phantom";
        gen_test_data::GenParams params;
        if (!gen_test_data::generate(p, params, [](std::string_view) {})) throw std::runtime_error("phantom");
        return p;
    }();
    static const fs::path without = [] {
        auto p = dir / "phantom_b";
        gen_test_data::GenParams params;
        params.extras = false;
        params.phantom_shift_x = 10.0;
        if (!gen_test_data::generate(p, params, [](std::string_view) {})) throw std::runtime_error("phantom");
        return p;
    }();
    return extras ? with : without;
}

inline PlanarWindow planar(int ws, std::size_t image) {
    PlanarWindow w;
    w.workspace = ws;
    w.image = image;
    return w;
}

class ViewerTest : public ::testing::Test {
protected:
    // Runs before the test body, so a later h.start() sees the per-test folders. The last
    // argument, 1, overwrites what the previous test left in the environment.
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (tmp / "cfg").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
    }
    fs::path settings_file() const { return settings::file_path(); }
    // A settings file that cannot be read gives an empty string, the same as an empty file.
    std::string settings_text() const {
        auto t = fsio::read_all(settings_file());
        return t ? *t : std::string();
    }

    // Declared before the harness, so it is destroyed after it.
    qrv::testing::TempDir tmp;
    qrv::ui::Harness h;
};

}  // namespace qrv::app::testing
