// Sizes that a ZIP archive's directory declares for an entry, checked against the bytes that can
// really hold them before anything is allocated or written for the entry.
#pragma once

#include <cstdint>

#include <zip.h>

#include "base/error.hpp"

namespace qrv::nn::zip_entry {

// Deflate's best case: 1032 output bytes per input byte (a run of one byte value), plus the
// stream's own few bytes.
constexpr std::uint64_t kMaxInflateRatio = 1032;

// What the directory says about one entry, checked.
struct Sizes {
    std::uint64_t size = 0;       // inflated
    std::uint64_t comp_size = 0;  // as stored in the archive
    bool stored = false;          // not compressed
};

// The entry's declared sizes, refused with a sentence naming the entry when they cannot be true:
// compressed bytes beyond the archive's `archive_bytes`, a stored entry whose two sizes differ,
// or more inflated bytes than its compressed bytes can hold.
Result<Sizes> checked_sizes(zip_t* z, zip_uint64_t index, std::uint64_t archive_bytes);

}  // namespace qrv::nn::zip_entry
