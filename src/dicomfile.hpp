// Opening DICOM files: ordinary Part-10 files through the toolkit, and bare data sets (no
// preamble, no "DICM", no file meta group) whose uncompressed encoding is found by walking the
// element headers under each candidate encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include "error.hpp"

class DcmFileFormat;

namespace qrv::dicomfile {

// The candidate encodings of a bare data set, in the order they are tried.
enum class Enc { ImplicitLe, ExplicitLe, ExplicitBe };

// The transfer syntax UID of an encoding.
std::string_view uid_of(Enc e);

// The result of one header walk.
struct Walk {
    std::optional<std::size_t> tag_at;  // byte offset where the sought element begins
    std::size_t elements = 0;           // complete elements walked before the walk stopped
    bool operator==(const Walk&) const = default;
};

using File = std::unique_ptr<DcmFileFormat>;

// Opens a DICOM file. With `until`, reading stops before the first element carrying that tag
// (header-only readers pass Pixel Data). A file with a file header that the toolkit cannot read
// fails with "open {path}: ..."; a file without one is read as a bare data set.
Result<File> open(const std::filesystem::path& path, std::optional<DcmTagKey> until = std::nullopt);

// Opens the whole file for the reader of one kind of object; its errors come under the context
// "open {kind} {path}", with the path as valid UTF-8.
Result<File> open_object(const std::filesystem::path& path, std::string_view kind);

// Reads a file without a file header as a bare data set and attaches file meta information.
Result<File> open_bare(const std::filesystem::path& path, std::optional<DcmTagKey> until = std::nullopt);

// The encoding a bare data set is most likely written in, with its walk up to Pixel Data.
std::optional<std::pair<Enc, Walk>> sniff(std::span<const std::uint8_t> bytes);

// Walks element headers from offset 0 without interpreting any value.
Walk walk(std::span<const std::uint8_t> bytes, Enc enc, std::optional<DcmTagKey> until);

}  // namespace qrv::dicomfile
