// Model-file downloads: one HTTPS GET streamed into a file with progress and cancellation
// (`download_to_file`), and `RemoteFile`, one downloadable file with the operation that makes
// sure it lies in a folder (`ensure`, through a ".part" file renamed when complete). The weights
// code and the test-data download build on these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/progress.hpp"

namespace qrv::nn::cache {

// Where the model files are published; a setting, so tests and mirrors can point elsewhere.
inline constexpr std::string_view kDefaultHub = "https://huggingface.co";

struct RemoteFile {
    std::string name;        // file name in its target folder
    std::string url;         // the address it is downloaded from
    std::uint64_t size = 0;  // expected bytes, for the progress when the server sends no length

    // folder/name, downloaded first when the folder holds no regular file of that name: into
    // the name with its last extension replaced by "part", renamed when complete. Errors:
    // "create {folder}", "download {url}" over the download's error, the rename's error.
    Result<std::filesystem::path> ensure(const std::filesystem::path& folder, progress::ProgressSink& sink) const;
    // Whether the folder holds a regular file of that name (links followed); size not compared.
    bool is_cached(const std::filesystem::path& folder) const;
};

// The SegVol tokenizer files, from the model repository under `hub`.
RemoteFile segvol_vocab(std::string_view hub = kDefaultHub);   // "vocab.json", 862,328 bytes
RemoteFile segvol_merges(std::string_view hub = kDefaultHub);  // "merges.txt", 524,619 bytes

// One GET of `url` (connect time-out 30 s, no progress for 60 s ends it, up to 5 redirects,
// status 400 and above a failure) written to `target` (created or truncated once the answer has
// arrived) in chunks of up to 256 KiB. Reports "Downloading {label}" first, then
// "Downloading {label}: {MB done} / {MB total} MB" after each chunk; the total is the
// Content-Length, else `expected`. On cancellation the target is deleted and the error is
// "cancelled". Other errors: "download {url}" (request), "create {target}", "download read",
// "write download"; after those a partial target stays for the next attempt to overwrite.
Status download_to_file(std::string_view url, const std::filesystem::path& target, std::uint64_t expected,
                        std::string_view label, progress::ProgressSink& sink);

}  // namespace qrv::nn::cache
