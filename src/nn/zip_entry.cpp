/*
 * Reads one entry's directory record through libzip and lets its sizes out only after each test
 * passes, the first failure ending the call.
 */
#include "nn/zip_entry.hpp"

#include <string>

#include "base/text.hpp"

namespace qrv::nn::zip_entry {

Result<Sizes> checked_sizes(zip_t* z, zip_uint64_t index, std::uint64_t archive_bytes) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, 0, &st) != 0) return fail("{}", zip_error_strerror(zip_get_error(z)));
    const std::string name = st.valid & ZIP_STAT_NAME ? text::lossy_utf8(std::string_view(st.name)) : "?";
    // libzip sets a bit in `valid` for each field it filled in, so the three fields are read only
    // after their bits are checked.
    if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE) || !(st.valid & ZIP_STAT_COMP_METHOD))
        return fail("entry {} has no declared sizes", name);
    Sizes s{st.size, st.comp_size, st.comp_method == ZIP_CM_STORE};
    if (s.comp_size > archive_bytes)
        return fail("entry {} declares {} compressed bytes in an archive of {} bytes", name, s.comp_size,
                    archive_bytes);
    if (s.stored && s.size != s.comp_size)
        return fail("stored entry {} declares {} bytes but holds {}", name, s.size, s.comp_size);
    // The division keeps the product from wrapping; 10 compressed bytes allow 10 · 1032 + 64 =
    // 10384 inflated, and 0 still allow 64.
    const std::uint64_t most =
        s.comp_size > UINT64_MAX / kMaxInflateRatio ? UINT64_MAX : s.comp_size * kMaxInflateRatio + 64;
    if (!s.stored && s.size > most)
        return fail("entry {} declares {} bytes, more than its {} compressed bytes can inflate to", name, s.size,
                    s.comp_size);
    return s;
}

}  // namespace qrv::nn::zip_entry
