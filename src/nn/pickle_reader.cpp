// The checkpoint reader: the ZIP archive, the state dictionary and the storages.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include "base/par.hpp"
#include "base/text.hpp"
#include "nn/pickle.hpp"
#include "nn/zip_entry.hpp"

namespace qrv::nn::pickle {

namespace {

// The pickle stream describes the tensors and is small (well under a megabyte for the largest
// models); each of its bytes can make a container, so a stream inflated from a tiny archive is
// refused before it is interpreted.
constexpr std::size_t kMaxStream = std::size_t{64} << 20;

std::string zip_message(zip_error_t* e) { return zip_error_strerror(e); }

// Closes an entry; libzip reports a failure here (such as a CRC mismatch) as an error code.
Status close_entry(zip_file_t* f) {
    const int rc = zip_fclose(f);
    if (rc == 0) return {};
    zip_error_t e;
    zip_error_init_with_code(&e, rc);
    std::string msg = zip_error_strerror(&e);
    zip_error_fini(&e);
    return fail("{}", msg);
}

// Reads an entry to its very end: libzip reports a CRC mismatch only on the read after the last
// byte. The buffer grows with what really arrives; the declared size is only a hint, capped.
Result<std::string> read_entry(zip_t* z, zip_uint64_t index, std::size_t limit) {
    zip_stat_t st;
    zip_stat_init(&st);
    std::size_t hint = 0;
    if (zip_stat_index(z, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && (st.valid & ZIP_STAT_COMP_SIZE)) {
        // A stored entry holds exactly its compressed bytes, which the archive itself bounds.
        const bool stored = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE;
        const zip_uint64_t cap = stored ? st.comp_size : std::min<zip_uint64_t>(st.comp_size, zip_uint64_t{1} << 26);
        hint = static_cast<std::size_t>(std::min<zip_uint64_t>({st.size, cap, zip_uint64_t{limit}}));
    }
    zip_file_t* f = zip_fopen_index(z, index, 0);
    if (!f) return fail("{}", zip_message(zip_get_error(z)));
    std::string out;
    out.resize(hint);
    std::size_t have = 0;
    char probe[1 << 16];
    for (;;) {
        // Into the buffer while it has room, else into a small probe that is appended: reading
        // past a correctly declared size costs no extra allocation.
        const bool room = have < out.size();
        char* dst = room ? out.data() + have : probe;
        const std::size_t cap = room ? out.size() - have : sizeof probe;
        const zip_int64_t n = zip_fread(f, dst, cap);
        if (n < 0) {
            std::string msg = zip_message(zip_file_get_error(f));
            zip_fclose(f);
            return fail("{}", msg);
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > limit - have) {
            zip_fclose(f);
            return fail("entry is larger than {} bytes", limit);
        }
        if (!room) {
            out.resize(have);
            out.append(probe, static_cast<std::size_t>(n));
            out.resize(std::max(out.size(), out.size() + out.size() / 2));
        }
        have += static_cast<std::size_t>(n);
    }
    QRV_CHECK(close_entry(f));
    out.resize(have);
    return out;
}

// CRC-32 of a large buffer, in parallel: fixed chunks, combined in order.
std::uint32_t crc32_parallel(const char* p, std::size_t n) {
    struct Part {
        uLong crc = 0;
        std::size_t len = 0;
    };
    constexpr std::size_t kChunk = std::size_t{4} << 20;
    const Part all = par::reduce(
        n, kChunk, Part{},
        [&](std::size_t b, std::size_t e) {
            uLong c = crc32(0L, Z_NULL, 0);
            for (std::size_t i = b; i < e;) {  // zlib takes 32-bit lengths
                const std::size_t len = std::min<std::size_t>(e - i, std::size_t{1} << 30);
                c = crc32(c, reinterpret_cast<const Bytef*>(p + i), static_cast<uInt>(len));
                i += len;
            }
            return Part{c, e - b};
        },
        [](Part a, Part b) { return Part{crc32_combine(a.crc, b.crc, static_cast<z_off_t>(b.len)), a.len + b.len}; });
    return static_cast<std::uint32_t>(all.crc);
}

// Reads an entry to its end straight into `dst`, keeping its first `cap` bytes; returns the
// entry's real length. An unencrypted stored entry is read raw and its checksum computed here in
// parallel (the archive's own check runs on one core and dominates the read).
Result<std::uint64_t> read_entry_into(zip_t* z, zip_uint64_t index, char* dst, std::size_t cap) {
    zip_stat_t st;
    zip_stat_init(&st);
    const bool raw = zip_stat_index(z, index, 0, &st) == 0 &&
                     (st.valid & (ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_CRC | ZIP_STAT_SIZE |
                                  ZIP_STAT_COMP_SIZE)) == (ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD |
                                                           ZIP_STAT_CRC | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE) &&
                     st.comp_method == ZIP_CM_STORE && st.encryption_method == ZIP_EM_NONE && st.size == st.comp_size;
    zip_file_t* f = zip_fopen_index(z, index, raw ? ZIP_FL_COMPRESSED : 0);
    if (!f) return fail("{}", zip_message(zip_get_error(z)));
    std::uint64_t total = 0;
    uLong tail_crc = crc32(0L, Z_NULL, 0);  // of the bytes past `cap`
    std::size_t tail = 0;
    char probe[1 << 12];
    for (;;) {
        const bool room = total < cap;
        const zip_int64_t n = room ? zip_fread(f, dst + total, cap - total) : zip_fread(f, probe, sizeof probe);
        if (n < 0) {
            std::string msg = zip_message(zip_file_get_error(f));
            zip_fclose(f);
            return fail("{}", msg);
        }
        if (n == 0) break;
        if (!room && raw) {
            tail_crc = crc32(tail_crc, reinterpret_cast<const Bytef*>(probe), static_cast<uInt>(n));
            tail += static_cast<std::size_t>(n);
        }
        total += static_cast<std::uint64_t>(n);
    }
    QRV_CHECK(close_entry(f));
    if (raw) {
        const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(total, cap));
        std::uint32_t crc = crc32_parallel(dst, head);
        if (tail) crc = static_cast<std::uint32_t>(crc32_combine(crc, tail_crc, static_cast<z_off_t>(tail)));
        if (total != st.size || crc != st.crc) {
            zip_error_t e;
            zip_error_init_with_code(&e, total != st.size ? ZIP_ER_INCONS : ZIP_ER_CRC);
            std::string msg = zip_error_strerror(&e);
            zip_error_fini(&e);
            return fail("{}", msg);
        }
    }
    return total;
}

bool mul_ok(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace

PthReader::PthReader(PthReader&& o) noexcept
    : root(std::move(o.root)),
      tensors(std::move(o.tensors)),
      foreign_globals(std::move(o.foreign_globals)),
      zip_(o.zip_),
      archive_bytes_(o.archive_bytes_) {
    o.zip_ = nullptr;
}

PthReader& PthReader::operator=(PthReader&& o) noexcept {
    if (this != &o) {
        if (zip_) zip_discard(zip_);
        root = std::move(o.root);
        tensors = std::move(o.tensors);
        foreign_globals = std::move(o.foreign_globals);
        zip_ = o.zip_;
        archive_bytes_ = o.archive_bytes_;
        o.zip_ = nullptr;
    }
    return *this;
}

PthReader::~PthReader() {
    if (zip_) zip_discard(zip_);
}

Result<PthReader> PthReader::open(const std::filesystem::path& path, std::string_view state_key) {
    const std::string shown = text::lossy_utf8(path);
    // Non-blocking open, so a FIFO or device never stalls us; only regular files are read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(Error(std::strerror(errno)).context("open checkpoint {}", shown));
    struct stat sb;
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        ::close(fd);
        return std::unexpected(Error("not a regular file").context("open checkpoint {}", shown));
    }
    FILE* fp = ::fdopen(fd, "rb");
    if (!fp) {
        int e = errno;
        ::close(fd);
        return std::unexpected(Error(std::strerror(e)).context("open checkpoint {}", shown));
    }
    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_source_t* src = zip_source_filep_create(fp, 0, -1, &zerr);
    if (!src) {
        std::fclose(fp);
        Error e(zip_message(&zerr));
        zip_error_fini(&zerr);
        return std::unexpected(std::move(e).context("checkpoint is not a zip archive"));
    }
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &zerr);
    if (!z) {
        zip_source_free(src);  // also closes the file
        Error e(zip_message(&zerr));
        zip_error_fini(&zerr);
        return std::unexpected(std::move(e).context("checkpoint is not a zip archive"));
    }
    zip_error_fini(&zerr);

    PthReader r;
    r.zip_ = z;
    r.archive_bytes_ = static_cast<std::uint64_t>(sb.st_size);

    const zip_int64_t count = zip_get_num_entries(z, 0);
    zip_int64_t pkl = -1;
    for (zip_int64_t i = 0; i < count && pkl < 0; ++i) {
        const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!name) continue;
        std::string_view n(name);
        if (n == "data.pkl" || n.ends_with("/data.pkl")) {
            pkl = i;
            std::string_view prefix = n.substr(0, n.size() - 8);
            while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
            r.root = std::string(prefix);
        }
    }
    if (pkl < 0) return fail("no data.pkl inside checkpoint");
    QRV_CHECK_CTX(zip_entry::checked_sizes(z, static_cast<zip_uint64_t>(pkl), r.archive_bytes_), "read data.pkl");

    QRV_TRY_CTX(std::string bytes, read_entry(z, static_cast<zip_uint64_t>(pkl), kMaxStream), "read data.pkl");

    Machine m(bytes);
    QRV_TRY_CTX(Value rootv, m.run(), "unpickle checkpoint");
    r.foreign_globals = m.foreign_globals();

    const Value* state = &rootv;
    if (!state_key.empty()) {
        const auto* d = std::get_if<Value::DictV>(&rootv.v);
        if (!d) return fail("checkpoint root is not a dict");
        state = nullptr;
        for (const auto& [k, v] : d->p->items) {
            if (const std::string* s = k.str(); s && *s == state_key) {
                state = &v;
                break;
            }
        }
        if (!state) return fail("checkpoint has no '{}' entry", state_key);
    }
    const auto* sd = std::get_if<Value::DictV>(&state->v);
    if (!sd) return fail("state dict is not a dict");
    for (const auto& [k, v] : sd->p->items) {
        const std::string* s = k.str();
        const auto* t = std::get_if<Value::TensorV>(&v.v);
        if (s && t) r.tensors.emplace_back(*s, *t->meta);
    }
    if (r.tensors.empty()) return fail("state dict contains no tensors");
    return r;
}

Status PthReader::check(const TensorMeta& meta) {
    QRV_CHECK(sized(meta));
    return {};
}

Result<PthReader::Sized> PthReader::sized(const TensorMeta& meta) {
    // 1. Contiguity, innermost dimension first.
    {
        std::uint64_t expected = 1;
        const std::size_t dims = std::min(meta.shape.size(), meta.stride.size());
        for (std::size_t k = 0; k < dims; ++k) {
            const std::uint64_t size = meta.shape[meta.shape.size() - 1 - k];
            const std::uint64_t stride = meta.stride[meta.stride.size() - 1 - k];
            if (size > 1 && stride != expected) return fail("non-contiguous tensor (storage {})", meta.storage_key);
            // Saturates: once past 64 bits no real stride can match, and the size check below fails.
            if (!mul_ok(expected, size, expected)) expected = std::numeric_limits<std::uint64_t>::max();
        }
    }
    // 2. The entry.
    const std::string entry = root.empty() ? "data/" + meta.storage_key : root + "/data/" + meta.storage_key;
    const zip_int64_t idx = zip_name_locate(zip_, entry.c_str(), ZIP_FL_ENC_RAW);
    if (idx < 0)
        return std::unexpected(Error(zip_error_strerror(zip_get_error(zip_))).context("storage entry {}", entry));

    // 3. Sizes, overflow-checked before anything is allocated. An overflowing count needs more
    // bytes than any entry can hold: it is reported with the largest count.
    const std::uint64_t esize = dtype_size(meta.dtype);
    std::uint64_t numel = 1;
    bool overflow = false;
    for (std::uint64_t s : meta.shape) overflow = overflow || !mul_ok(numel, s, numel);
    std::uint64_t off_bytes = 0, len_bytes = 0, needed = 0;
    overflow = overflow || !mul_ok(esize, meta.storage_offset, off_bytes) || !mul_ok(esize, numel, len_bytes) ||
               __builtin_add_overflow(off_bytes, len_bytes, &needed);
    if (overflow) needed = std::numeric_limits<std::uint64_t>::max();

    // The declared sizes are checked against the archive before they size anything.
    QRV_TRY_CTX(const zip_entry::Sizes st,
                zip_entry::checked_sizes(zip_, static_cast<zip_uint64_t>(idx), archive_bytes_), "read storage");
    if (st.size < needed) return fail("storage {} too small: {} < {}", meta.storage_key, st.size, needed);
    // The stream gives each storage's element count: an entry that inflates to more than those
    // elements holds bytes no tensor reads, and inflating them would cost their memory and time.
    std::uint64_t declared = 0;
    if (meta.storage_numel > 0 && mul_ok(esize, meta.storage_numel, declared) && st.size > declared)
        return fail(
            "storage {} (entry {}) inflates to {} bytes, more than the {} its {} element(s) take: refused before "
            "it is read",
            meta.storage_key, entry, st.size, declared, meta.storage_numel);
    return Sized{static_cast<std::uint64_t>(idx), st.size, numel, off_bytes, needed};
}

Result<std::vector<float>> PthReader::read_f32(const TensorMeta& meta) {
    QRV_TRY(const Sized sz, sized(meta));
    const zip_uint64_t idx = sz.index;
    const std::uint64_t numel = sz.numel, off_bytes = sz.offset_bytes, needed = sz.needed;

    // The common case, a float storage holding exactly this tensor: read straight into the result.
    if constexpr (std::endian::native == std::endian::little) {
        if (meta.dtype == Dtype::F32 && off_bytes == 0 && needed > 0 && sz.entry_bytes == needed) {
            std::vector<float> out;
            try {
                out.resize(static_cast<std::size_t>(numel));
            } catch (const std::bad_alloc&) {
                return fail("not enough memory for the {} bytes of storage {}", needed, meta.storage_key);
            }
            QRV_TRY_CTX(
                const std::uint64_t total,
                read_entry_into(zip_, static_cast<zip_uint64_t>(idx), reinterpret_cast<char*>(out.data()), needed),
                "read storage");
            if (total < needed) return fail("storage {} too small: {} < {}", meta.storage_key, total, needed);
            return out;
        }
    }

    std::string data;
    std::vector<float> out;
    const std::size_t n = static_cast<std::size_t>(numel);
    try {
        QRV_TRY_CTX(data, read_entry(zip_, static_cast<zip_uint64_t>(idx), std::numeric_limits<std::size_t>::max()),
                    "read storage");
        if (data.size() < needed) return fail("storage {} too small: {} < {}", meta.storage_key, data.size(), needed);
        out.reserve(n);
    } catch (const std::bad_alloc&) {
        return fail("not enough memory for the {} bytes of storage {}", sz.entry_bytes, meta.storage_key);
    }

    // 4. Conversion.
    const char* p = data.data() + off_bytes;
    switch (meta.dtype) {
        case Dtype::F32:
            out.resize(n);
            if (n) std::memcpy(out.data(), p, n * 4);
            if constexpr (std::endian::native == std::endian::big)
                for (float& f : out) f = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(f)));
            break;
        case Dtype::F64:
            out.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                std::uint64_t u;
                std::memcpy(&u, p + 8 * i, 8);
                if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
                out[i] = static_cast<float>(std::bit_cast<double>(u));
            }
            break;
        case Dtype::F16:
            out.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                std::uint16_t u;
                std::memcpy(&u, p + 2 * i, 2);
                if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
                out[i] = half_to_float(u);
            }
            break;
        case Dtype::I64:
        case Dtype::I32:
        case Dtype::I16:
        case Dtype::U8:
        case Dtype::Bool: return fail("unsupported tensor dtype {}", dtype_name(meta.dtype));
    }
    return out;
}

}  // namespace qrv::nn::pickle
