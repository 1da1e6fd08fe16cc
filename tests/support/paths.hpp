// Where the tests find this checkout's files and the programs they run.
//
// The paths are compiled into one unit generated when the build is configured
// (generated/checkout_paths.cpp in the build tree), not written into every test's compile line: a
// test unit then compiles to the same object in any checkout, so the compiler cache serves a fresh
// clone's tests from another clone's builds.
#pragma once

namespace qrv::testing {

const char* source_dir();     // the checkout's root
const char* real_data_dir();  // the real files written by other software
const char* dev_exe();        // the driver, qrv-dev
const char* ui_exe();         // the viewer's headless harness, qrv-ui
const char* viewer_exe();     // the viewer, quorvia

}  // namespace qrv::testing
