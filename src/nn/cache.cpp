/*
 * Converts a PyTorch checkpoint into a safetensors file and later reads that file back as a map of
 * float tensors. ensure_converted drives it: load an existing cache, or else take the lock, look
 * again, obtain the checkpoint and convert it. convert_checkpoint filters and renames tensors as
 * the spec says, then passes the map through save_tensor_map to save_safetensors. Reading runs
 * through read_whole, then parse_layout, which checks the header against the data area, then
 * convert_entries, which decodes the tensors in parallel. Tensors are written as F32; reading also
 * accepts F16.
 */
#include "nn/cache.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/par.hpp"
#include "base/text.hpp"

namespace qrv::nn::cache {

namespace fs = std::filesystem;

namespace {

// Strips the prefix once at most: with "module.", the name "module.module.x" becomes "module.x",
// and a name without the prefix comes back whole. The result views the caller's characters.
std::string_view strip_prefix(std::string_view s, std::string_view prefix) {
    return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

// stat follows symbolic links, so a link to a regular file counts. A failed stat, for whatever
// reason, reads as no file.
bool is_regular(const fs::path& p) {
    struct stat sb;
    return ::stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

Error errno_error(int e) { return Error(std::strerror(e)); }

// An advisory lock on "{target}.lock", held until destruction.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(int fd) : fd_(fd) {}
    // The source is left at -1, so exactly one object closes the descriptor. Without that, the
    // moved-from lock would release the lock early when destroyed.
    FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }

private:
    int fd_ = -1;
};

// Waits for the lock by polling rather than blocking, so that a cancel is noticed within about 50
// ms while another process converts. The lock file is left on disk after release: if it were
// deleted, a waiter could hold a lock on the removed file while a newcomer locks a fresh one of
// the same name.
Result<FileLock> lock_beside(const fs::path& target, progress::ProgressSink& progress) {
    fs::path lock = target;
    lock += ".lock";
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) return std::unexpected(errno_error(errno).context("lock {}", text::lossy_utf8(lock)));
    // Owns the descriptor from here on, so the error and cancel returns below close it too.
    FileLock held(fd);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return held;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return std::unexpected(errno_error(errno).context("lock {}", text::lossy_utf8(lock)));
        if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// ---- reading ---------------------------------------------------------------------------------

struct Entry {
    std::string name;
    std::string dtype;
    std::vector<std::size_t> shape;
    // Product of the shape, 1 for an empty shape. Its byte count has been checked against begin
    // and end only when safetensors_dtype_size knows the dtype.
    std::size_t numel = 0;
    std::size_t begin = 0, end = 0;  // within the data area
};

std::size_t safetensors_dtype_size(std::string_view d) {
    static constexpr std::pair<std::string_view, std::size_t> table[] = {
        {"F64", 8}, {"F32", 4}, {"F16", 2}, {"BF16", 2}, {"I64", 8},  {"I32", 4},     {"I16", 2},     {"I8", 1},
        {"U64", 8}, {"U32", 4}, {"U16", 2}, {"U8", 1},   {"BOOL", 1}, {"F8_E4M3", 1}, {"F8_E5M2", 1},
    };
    for (auto& [n, s] : table)
        if (n == d) return s;
    // Zero marks an unknown dtype. parse_layout then skips the size comparison, and convert_entry
    // refuses the tensor by its dtype.
    return 0;
}

// Deepest bracket nesting outside strings (the header is checked before it is parsed).
std::size_t json_depth(std::string_view s) {
    // One pass without recursion, so its own stack use does not grow with the nesting. The header
    // {"a":{"shape":[2]}} gives 3. Brackets inside strings are skipped, and an escaped quote does
    // not end a string, so tensor names cannot change the count.
    std::size_t depth = 0, most = 0;
    bool in_str = false, esc = false;
    for (char c : s) {
        if (in_str) {
            if (esc)
                esc = false;
            else if (c == '\\')
                esc = true;
            else if (c == '"')
                in_str = false;
        } else if (c == '"') {
            in_str = true;
        } else if (c == '{' || c == '[') {
            most = std::max(most, ++depth);
        } else if ((c == '}' || c == ']') && depth > 0) {
            // Guarded by depth > 0 above, since a stray closing bracket would otherwise wrap the
            // unsigned count. Malformed text is left for the parser to reject.
            --depth;
        }
    }
    return most;
}

// Accepts integers from zero up; -1, 2.0 and "2" all fail. The check comes before the conversion
// because get would turn a negative number into a huge unsigned one.
Result<std::size_t> json_size(const nlohmann::json& j, std::string_view what, std::string_view name) {
    if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<std::int64_t>() >= 0))
        return fail("tensor {}: {} is not a non-negative integer", name, what);
    return static_cast<std::size_t>(j.get<std::uint64_t>());
}

// The layout: header length, header object, each tensor's offsets against the data area.
Result<std::pair<std::vector<Entry>, std::size_t>> parse_layout(std::string_view bytes) {
    if (bytes.size() < 8) return fail("file of {} bytes has no header length", bytes.size());
    std::uint64_t n = 0;
    // The length is little-endian, so the bytes are taken from the last to the first: 10 01 00 00
    // 00 00 00 00 in hex gives 0x110, or 272. Building it by shifts works on hosts of either byte
    // order.
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    // The subtraction cannot wrap because shorter files were refused above. Comparing n + 8 with
    // the size instead could overflow for a huge n.
    if (n > bytes.size() - 8)
        return fail("header length {} exceeds the file's {} bytes after the length", n, bytes.size() - 8);
    const std::string_view header = bytes.substr(8, static_cast<std::size_t>(n));
    if (json_depth(header) > 8) return fail("header nested too deeply");
    // With exceptions switched off, a syntax error yields a discarded value, tested on the next
    // line.
    const nlohmann::json j = nlohmann::json::parse(header, nullptr, false);
    if (j.is_discarded()) return fail("header is not valid JSON");
    if (!j.is_object()) return fail("header is not a JSON object");
    const std::size_t data_size = bytes.size() - 8 - static_cast<std::size_t>(n);

    std::vector<Entry> out;
    out.reserve(j.size());
    for (const auto& [key, v] : j.items()) {
        if (key == "__metadata__") continue;
        Entry e;
        e.name = key;
        if (!v.is_object()) return fail("tensor {}: not an object", key);
        auto dt = v.find("dtype");
        auto sh = v.find("shape");
        auto off = v.find("data_offsets");
        if (dt == v.end() || !dt->is_string()) return fail("tensor {}: no dtype", key);
        if (sh == v.end() || !sh->is_array()) return fail("tensor {}: no shape", key);
        if (off == v.end() || !off->is_array() || off->size() != 2) return fail("tensor {}: no data_offsets pair", key);
        e.dtype = dt->get<std::string>();
        // Starts at 1 so that an empty shape means a single value. For F32 with shape [2,3] numel
        // becomes 6 and want 24, so the offsets must span 24 bytes. An overflow is remembered even
        // if a later dimension is zero, so a wrapped product is never taken for a real size.
        std::size_t numel = 1;
        bool overflow = false;
        for (const auto& d : *sh) {
            QRV_TRY(const std::size_t s, json_size(d, "shape entry", key));
            e.shape.push_back(s);
            overflow = overflow || __builtin_mul_overflow(numel, s, &numel);
        }
        QRV_TRY(e.begin, json_size((*off)[0], "data offset", key));
        QRV_TRY(e.end, json_size((*off)[1], "data offset", key));
        // With begin <= end <= data_size established, the subtraction below cannot wrap and
        // convert_entry can read the range without a bounds check.
        if (e.begin > e.end || e.end > data_size)
            return fail("tensor {}: data offsets [{}, {}] outside the data area of {} bytes", key, e.begin, e.end,
                        data_size);
        const std::size_t esize = safetensors_dtype_size(e.dtype);
        std::size_t want = 0;
        const bool too_many = overflow || __builtin_mul_overflow(numel, esize, &want);
        if (esize != 0 && (too_many || want != e.end - e.begin))
            return fail("tensor {}: {} bytes for its shape, but data offsets span {}", key,
                        too_many ? std::string("too many") : fmt::format("{}", want), e.end - e.begin);
        e.numel = numel;
        out.push_back(std::move(e));
    }
    // The ranges, taken in order, tile the data area exactly: no overlap, no gap, nothing after.
    std::vector<const Entry*> order;
    // These pointers refer to elements of out, which must not grow or move until the tiling check
    // is done.
    order.reserve(out.size());
    for (const Entry& e : out) order.push_back(&e);
    // Ties on begin are ordered by end so that empty tensors come first: [0,0] then [0,16] tile,
    // while the reverse order would be reported as an overlap.
    std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
        return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
    });
    // Where the next range must begin. Ranges [0,24] and [24,32] bring it to 32, which must equal
    // data_size; a second range starting at 20 overlaps and one starting at 28 leaves a gap.
    std::size_t at = 0;
    for (const Entry* e : order) {
        if (e->begin != at)
            return fail("tensor {}: data offsets [{}, {}] {} the previous tensor's end at {}", e->name, e->begin,
                        e->end, e->begin < at ? "overlap" : "leave a gap after", at);
        at = e->end;
    }
    if (at != data_size) return fail("{} bytes after the last tensor's data", data_size - at);
    return std::pair{std::move(out), data_size};
}

Result<WTensor> convert_entry(const Entry& e, const char* data) {
    WTensor t;
    t.shape = e.shape;
    const char* p = data + e.begin;
    if (e.dtype == "F32") {
        t.data.resize(e.numel);
        // Copied bytewise, so the data area needs no particular alignment. The numel test keeps
        // memcpy from being handed the possibly null pointer of an empty vector.
        if (e.numel) std::memcpy(t.data.data(), p, e.numel * 4);
        if constexpr (std::endian::native == std::endian::big)
            for (float& f : t.data) f = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(f)));
    } else if (e.dtype == "F16") {
        t.data.resize(e.numel);
        for (std::size_t i = 0; i < e.numel; ++i) {
            std::uint16_t u;
            std::memcpy(&u, p + 2 * i, 2);
            if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
            t.data[i] = pickle::half_to_float(u);
        }
    } else {
        // Other dtypes, such as I64, can pass parse_layout and still stop here, which fails the
        // whole load.
        return fail("cached tensor {} has unsupported dtype {}", e.name, e.dtype);
    }
    return t;
}

Result<WeightMap> convert_entries(const std::vector<Entry>& entries, std::string_view bytes, std::size_t data_size) {
    // The data area is the tail of the file, and entry offsets count from its start. Entries are
    // decoded into separate results in parallel, then moved into the map by one thread; if several
    // fail, the error of the first in entry order is returned.
    const char* data = bytes.data() + (bytes.size() - data_size);
    auto results = par::map(entries, [&](const Entry& e) { return convert_entry(e, data); });
    WeightMap map;
    map.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!results[i]) return std::unexpected(std::move(results[i].error()));
        map.insert_or_assign(entries[i].name, std::move(*results[i]));
    }
    return map;
}

// The whole file in one read; only regular files, never blocking on anything else.
Result<std::string> read_whole(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(errno_error(errno));
    struct stat sb;
    // Type and size are taken from the open descriptor rather than the path, so they describe the
    // very file being read even if the path is replaced meanwhile.
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    std::string out;
    out.resize(static_cast<std::size_t>(sb.st_size));
    std::size_t have = 0;
    while (have < out.size()) {
        const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int e = errno;
            ::close(fd);
            return std::unexpected(errno_error(e));
        }
        if (n == 0) break;  // the file shrank meanwhile
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A file cut short is passed on at its real length; the layout checks of the caller then
    // reject it.
    out.resize(have);
    return out;
}

// ---- writing ---------------------------------------------------------------------------------

Result<std::string> header_bytes(const std::vector<TensorView>& sorted) {
    // Needs its input from checked_sorted: equal names are then neighbours, so comparing each with
    // the one before finds every duplicate. Offsets run on from tensor to tensor, so the data must
    // be written in this same order. Two tensors of 24 and 8 bytes get [0,24] and [24,32].
    std::string h = "{";
    std::size_t offset = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const TensorView& t = sorted[i];
        if (i > 0 && sorted[i - 1].name == t.name) return fail("duplicate tensor name {}", t.name);
        std::string key;
        try {
            // dump quotes and escapes the name for use as a JSON key, and throws when it is not
            // valid UTF-8.
            key = nlohmann::json(std::string(t.name)).dump();
        } catch (const nlohmann::json::exception&) {
            return fail("tensor name is not valid UTF-8: {}", text::lossy_utf8(t.name));
        }
        if (i) h += ',';
        h += fmt::format(R"({}:{{"dtype":"F32","shape":[{}],"data_offsets":[{},{}]}})", key, fmt::join(t.shape, ","),
                         offset, offset + t.data.size());
        offset += t.data.size();
    }
    h += '}';
    // Pads with spaces, which JSON ignores, to a multiple of 8: 61 characters get 3 more, 64 get
    // none. After the 8 length bytes, the data then also starts at a multiple of 8. The length
    // written below includes the padding.
    h.append((8 - h.size() % 8) % 8, ' ');
    std::string out(8, '\0');
    std::uint64_t n = h.size();
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    out += h;
    return out;
}

Result<std::vector<TensorView>> checked_sorted(std::vector<TensorView> tensors) {
    for (const TensorView& t : tensors) {
        std::size_t numel = 1, bytes = 0;
        bool overflow = false;
        for (std::size_t s : t.shape) overflow = overflow || __builtin_mul_overflow(numel, s, &numel);
        // Four bytes per value, as header_bytes declares each tensor F32.
        if (overflow || __builtin_mul_overflow(numel, std::size_t{4}, &bytes) || bytes != t.data.size())
            return std::unexpected(Error::make("tensor {} has {} bytes, its shape needs {}", t.name, t.data.size(),
                                               overflow ? std::string("more") : fmt::format("{}", bytes))
                                       .context("safetensors view"));
    }
    // Sorting by name makes the file independent of the order in which the caller, or an unordered
    // map, supplies the tensors.
    std::sort(tensors.begin(), tensors.end(), [](const TensorView& a, const TensorView& b) { return a.name < b.name; });
    return tensors;
}

Status write_all(int fd, const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        // write may take only part of the buffer, so the loop goes on from where it stopped; an
        // interrupted call is repeated.
        const ssize_t w = ::write(fd, c, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error(errno));
        }
        c += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

}  // namespace

// ---- families --------------------------------------------------------------------------------

ConvertSpec organ_spec(std::string label) {
    ConvertSpec s;
    s.state_key = "network_weights";
    // Both tests look at the name as stored in the checkpoint. ".all_modules." is matched anywhere
    // in it, "decoder.encoder." only at the start.
    s.filter = [](std::string_view name, const pickle::TensorMeta&) {
        return !name.starts_with("decoder.encoder.") && name.find(".all_modules.") == std::string_view::npos;
    };
    s.rename = [](std::string_view name) { return std::string(name); };
    s.label = std::move(label);
    return s;
}

ConvertSpec medsam2_spec() {
    ConvertSpec s;
    s.state_key = "model";
    s.filter = [](std::string_view name, const pickle::TensorMeta&) {
        // convert_checkpoint filters before it renames, so the prefix has to be stripped here as
        // well. The match is on the whole name: "module.no_mem_pos_enc" is dropped, a longer name
        // containing it is kept.
        return strip_prefix(name, "module.") != "no_mem_pos_enc";
    };
    s.rename = [](std::string_view name) { return std::string(strip_prefix(name, "module.")); };
    s.label = "MedSAM2";
    return s;
}

ConvertSpec segvol_spec() {
    ConvertSpec s;
    s.state_key = "";
    s.filter = [](std::string_view name, const pickle::TensorMeta& m) {
        using pickle::Dtype;
        // Tensors that are not floating point are left out before their names are looked at.
        if (m.dtype != Dtype::F32 && m.dtype != Dtype::F64 && m.dtype != Dtype::F16) return false;
        return !strip_prefix(name, "model.").starts_with("prompt_encoder.mask_downscaling.");
    };
    s.rename = [](std::string_view name) { return std::string(strip_prefix(name, "model.")); };
    s.label = "SegVol";
    return s;
}

// ---- conversion ------------------------------------------------------------------------------

fs::path temp_path(const fs::path& cache_path) {
    fs::path p = cache_path;
    // Appends to the extension in effect: "a.safetensors" becomes "a.safetensors.tmp" in the same
    // folder, which lets the final rename stay within one file system.
    p.replace_extension("safetensors.tmp");
    return p;
}

Result<WeightMap> ensure_converted(const fs::path& cache_path, const ConvertSpec& spec, const ObtainCheckpoint& obtain,
                                   progress::ProgressSink& progress) {
    auto load = [&]() {
        progress.report(fmt::format("Loading weights ({})", spec.label), 0.0f);
        return load_safetensors(cache_path);
    };
    // The common case takes no lock, which is sound because a cache gets its final name only once
    // complete. An existing file that fails to load returns its error; it is not converted again.
    if (is_regular(cache_path)) return load();

    const fs::path folder = cache_path.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return std::unexpected(Error(ec.message()).context("create {}", text::lossy_utf8(folder)));
    }
    // Held until this function returns, so it covers the download, the conversion and the write.
    // The folder must exist by now, since the lock file is created in it.
    QRV_TRY(FileLock lock, lock_beside(cache_path, progress));
    // Another process may have finished the cache while we waited.
    if (is_regular(cache_path)) return load();
    QRV_TRY(const fs::path checkpoint, obtain());
    return convert_checkpoint(checkpoint, cache_path, spec, progress);
}

// Takes no lock itself; ensure_converted holds it around the call. Two runs for one cache path at
// the same time would share the temporary file.
Result<WeightMap> convert_checkpoint(const fs::path& checkpoint, const fs::path& cache_path, const ConvertSpec& spec,
                                     progress::ProgressSink& progress) {
    const std::string shown = text::lossy_utf8(checkpoint);
    QRV_TRY_CTX(pickle::PthReader reader, pickle::PthReader::open(checkpoint, spec.state_key), "read checkpoint {}",
                shown);
    // Checked before any tensor is read.
    if (!reader.foreign_globals.empty() && !spec.allow_foreign_globals)
        return fail("checkpoint {} names code that weights do not need ({}): refused; nothing it names was run", shown,
                    fmt::join(reader.foreign_globals, ", "));

    // Points into reader.tensors, avoiding copies of names and metadata; the reader must outlive
    // the loop below.
    std::vector<const std::pair<std::string, pickle::TensorMeta>*> kept;
    for (const auto& t : reader.tensors)
        if (!spec.filter || spec.filter(t.first, t.second)) kept.push_back(&t);
    if (kept.empty()) return fail("checkpoint {}: no usable tensors", shown);

    WeightMap map;
    map.reserve(kept.size());
    const std::size_t n = kept.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
        // The fraction counts finished tensors: with n = 4 it goes 0, 0.25, 0.5, 0.75, and 1 is
        // reported once writing starts.
        progress.report(fmt::format("Converting weights ({}): {}/{}", spec.label, i + 1, n),
                        static_cast<float>(i) / static_cast<float>(n));
        const auto& [name, meta] = *kept[i];
        QRV_TRY_CTX(std::vector<float> data, reader.read_f32(meta), "read tensor {}", name);
        WTensor t;
        t.shape.assign(meta.shape.begin(), meta.shape.end());
        t.data = std::move(data);
        // If two kept names become equal after renaming, the later tensor replaces the earlier.
        map.insert_or_assign(spec.rename ? spec.rename(name) : name, std::move(t));
    }

    const fs::path folder = cache_path.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return std::unexpected(Error(ec.message()).context("create {}", text::lossy_utf8(folder)));
    }
    progress.report(fmt::format("Writing the weight cache ({})", spec.label), 1.0f);
    QRV_CHECK(with_context(save_tensor_map(cache_path, map), "write {}", text::lossy_utf8(cache_path)));
    // The map just built is returned without reading the cache back, but only after the write has
    // succeeded.
    return map;
}

// ---- the file --------------------------------------------------------------------------------

std::vector<std::uint8_t> pack_le(std::span<const float> values) {
    std::vector<std::uint8_t> out(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Shifting the bit pattern gives the same bytes on any host: 1.0f is 0x3F800000 and is
        // stored as 00 00 80 3F.
        const std::uint32_t u = std::bit_cast<std::uint32_t>(values[i]);
        out[4 * i] = static_cast<std::uint8_t>(u);
        out[4 * i + 1] = static_cast<std::uint8_t>(u >> 8);
        out[4 * i + 2] = static_cast<std::uint8_t>(u >> 16);
        out[4 * i + 3] = static_cast<std::uint8_t>(u >> 24);
    }
    return out;
}

Result<std::string> serialize_safetensors(std::vector<TensorView> tensors) {
    QRV_TRY(auto sorted, checked_sorted(std::move(tensors)));
    QRV_TRY_CTX(std::string out, header_bytes(sorted), "safetensors serialize");
    // Same order as in the header, with nothing in between, as the offsets require.
    for (const TensorView& t : sorted) out.append(reinterpret_cast<const char*>(t.data.data()), t.data.size());
    return out;
}

Status save_safetensors(const fs::path& path, std::vector<TensorView> tensors) {
    QRV_TRY(auto sorted, checked_sorted(std::move(tensors)));
    QRV_TRY_CTX(const std::string head, header_bytes(sorted), "safetensors serialize");

    // Written under the temporary name, flushed to disk, then renamed: a cache under its final
    // name is always whole. A failed write removes its temporary file.
    const fs::path tmp = temp_path(path);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(errno_error(errno).context("create {}", text::lossy_utf8(tmp)));
    // Run at once as a lambda so that a failed write leaves only the lambda, and the close and
    // clean-up below still happen.
    auto written = [&]() -> Status {
        QRV_CHECK(write_all(fd, head.data(), head.size()));
        for (const TensorView& t : sorted) QRV_CHECK(write_all(fd, t.data.data(), t.data.size()));
        if (::fsync(fd) != 0) return std::unexpected(errno_error(errno));
        return {};
    }();
    const int close_rc = ::close(fd);
    // A failing close can report a late write error, so it too prevents the rename. An earlier
    // error is kept rather than overwritten.
    if (written && close_rc != 0) written = std::unexpected(errno_error(errno));
    if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = std::unexpected(errno_error(errno));
    if (!written) ::unlink(tmp.c_str());
    return written;
}

Status save_tensor_map(const fs::path& path, const WeightMap& map) {
    std::vector<TensorView> views;
    std::vector<std::vector<std::uint8_t>> packed;  // only on big-endian hosts
    views.reserve(map.size());
    packed.reserve(map.size());
    for (const auto& [name, t] : map) {
        std::span<const std::uint8_t> bytes;
        if constexpr (std::endian::native == std::endian::little) {
            // On little-endian hosts the floats already have the file's byte order and are viewed
            // in place, so the map must stay unchanged until the save returns.
            bytes = {reinterpret_cast<const std::uint8_t*>(t.data.data()), t.data.size() * 4};
        } else {
            packed.push_back(pack_le(t.data));
            bytes = packed.back();
        }
        views.push_back({name, t.shape, bytes});
    }
    return save_safetensors(path, std::move(views));
}

Result<WeightMap> parse_safetensors(std::string_view bytes) {
    QRV_TRY(const auto layout, parse_layout(bytes));
    return convert_entries(layout.first, bytes, layout.second);
}

Result<WeightMap> load_safetensors(const fs::path& path) {
    const std::string shown = text::lossy_utf8(path);
    QRV_TRY_CTX(const std::string bytes, read_whole(path), "read {}", shown);
    QRV_TRY_CTX(const auto layout, parse_layout(bytes), "parse {}", shown);
    return convert_entries(layout.first, bytes, layout.second);
}

}  // namespace qrv::nn::cache
