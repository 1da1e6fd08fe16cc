// What the tool-window dispatcher's own windows keep between frames (the synthetic test-study
// generator, the anonymiser, the save-image window and its armed picture), held by the application
// object, and the folder fields that keep a picked path's bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/model/job.hpp"
#include "base/error.hpp"
#include "export/anonymize.hpp"
#include "rt/gen_test_data.hpp"

namespace qrv::app::dispatch {

// The path a folder field stands for. A picked or proposed path is kept with its bytes while its
// display text (lossy where the bytes are not UTF-8) is what the field shows: as long as the field
// still reads that display text, the kept path is the folder used, so a folder whose name is not
// valid UTF-8 is the one written. A typed text is used as typed, trimmed at both ends.
struct PathField {
    std::string text;
    std::optional<std::filesystem::path> kept;

    // Shows `p` lossily and keeps its bytes.
    void set(std::filesystem::path p);
    // Replaces the text by typed text, forgetting the kept path.
    void set_text(std::string t);
    // The trimmed text is blank.
    bool blank() const;
    // The kept path while the trimmed text is its display text; else the trimmed text as a path.
    std::filesystem::path path() const;
};
// The same rule for a plain text field and the path it was filled from.
std::filesystem::path resolve(std::string_view text, const std::optional<std::filesystem::path>& kept);

// What the generator job hands back: the number of files and the folder written.
struct GenDone {
    std::size_t files = 0;
    std::filesystem::path folder;
};

// One workspace row of the central area, or every row together.
struct ImgWhat {
    bool all = false;
    std::size_t row = 0;  // 0 to 3 for one row
    bool operator==(const ImgWhat&) const = default;
};

// The save-image window's state; the window is open while it is present.
struct SaveImgDialog {
    ImgWhat what{};
    std::optional<std::string> message;
    std::uint32_t dpi = 300;
    std::uint8_t format = 0;  // 0 PNG, 1 JPEG
    std::uint8_t quality = 92;
};

// A picture armed by the save-image window and waiting for the screenshot that the picture step
// of the frame takes: the target, the rectangle in physical pixels and the output settings.
struct PendingSnapshot {
    std::filesystem::path path;
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::uint64_t width = 1;
    std::uint64_t height = 1;
    std::uint32_t dpi = 300;
    std::uint8_t format = 0;
    std::uint8_t quality = 92;
    bool requested = false;
    std::uint8_t countdown = 1;
};

// Everything the dispatcher's own windows keep between frames (held by `ViewerApp::dialogs`).
// The generator's open flag, label and folder text are `show_generator`, `gen_patient` and
// `gen_folder` of the application, the anonymiser's flag `show_anonymize`.
struct Dialogs {
    // ---- synthetic test-study generator ----
    gen_test_data::GenParams gen_params{};  // every value but the label, which is `gen_patient`
    std::optional<std::filesystem::path> gen_folder_kept;
    bool gen_load_when_done = true;
    std::optional<std::string> gen_status;

    // ---- anonymiser ----
    PathField anon_folder;
    PathField anon_output;
    bool anon_in_place = false;
    bool anon_remove_private = true;
    bool anon_regenerate_uids = true;
    bool anon_mark_deidentified = true;
    // Where the running rewrite writes, as its status will name it ("in place" or "into {}").
    std::string anon_apply_where;
    std::optional<anonymize::ScanResult> anon_scan;
    std::optional<std::string> anon_status;

    // ---- save image ----
    std::optional<SaveImgDialog> save_image;
    std::optional<PendingSnapshot> pending_snapshot;
    std::optional<std::string> snapshot_message;

    // The identifiers of the windows drawn in the last frame, in drawing order.
    std::vector<std::string> drawn;
};

// The dialogs' slots in the job table: the generator, the anonymiser's scan and its rewrite (the
// count of files written).
inline constexpr JobKind kGenerationKind{.rank = 40, .name = "Test data generation", .writes_files = true};
inline constexpr JobSlot<Result<GenDone>> kGenerationJob{kGenerationKind};
inline constexpr JobKind kScanKind{.rank = 230, .name = "Scan"};
inline constexpr JobSlot<Result<anonymize::ScanResult>> kScanJob{kScanKind};
inline constexpr JobKind kAnonymizeKind{.rank = 240, .name = "Anonymize", .writes_files = true};
inline constexpr JobSlot<Result<std::size_t>> kAnonymizeJob{kAnonymizeKind};

}  // namespace qrv::app::dispatch
