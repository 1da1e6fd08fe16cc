/*
 * Prepares the organ models on disk and loads them. ensure_model drives the work: it hands
 * download_and_unpack to the weight cache as the way to obtain a checkpoint, then reads the plans
 * file that this step left beside the cache. The table of published archives is matched to the
 * model catalogue by position, and variant_specs picks its models by the same positions, so the
 * orders have to stay in step. Download addresses come from the environment each time the specs
 * are built. Failures travel back as error values with their context added on the way.
 */
#include "autoseg/weights.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include "base/fsio.hpp"
#include "base/text.hpp"
#include "nn/cache.hpp"
#include "nn/zip_entry.hpp"
#include "store/download.hpp"
#include "store/models.hpp"

namespace fs = std::filesystem;

namespace qrv::autoseg {
namespace {

// What the table adds to a catalogue entry. The release and the archive name become the last two
// parts of the download address. An offset of 24 turns label 1 of the vertebrae part into 25 in
// the merged map, while 0 leaves the labels as they are.
struct Published {
    std::size_t class_offset;
    std::string_view release;
    std::string_view archive;
};

// By catalogue position; the ids, labels and sizes are the model inventory's.
constexpr Published kPublished[] = {
    {0, "v2.0.0-weights", "Dataset297_TotalSegmentator_total_3mm_1559subj.zip"},
    {0, "v2.0.0-weights", "Dataset291_TotalSegmentator_part1_organs_1559subj.zip"},
    {24, "v2.0.0-weights", "Dataset292_TotalSegmentator_part2_vertebrae_1532subj.zip"},
    {50, "v2.0.0-weights", "Dataset293_TotalSegmentator_part3_cardiac_1559subj.zip"},
    {68, "v2.0.0-weights", "Dataset294_TotalSegmentator_part4_muscles_1559subj.zip"},
    {91, "v2.0.0-weights", "Dataset295_TotalSegmentator_part5_ribs_1559subj.zip"},
    {0, "v2.0.0-weights", "Dataset298_TotalSegmentator_total_6mm_1559subj.zip"},
    {0, "v2.0.0-weights", "Dataset299_body_1559subj.zip"},
    {0, "v2.0.0-weights", "Dataset300_body_6mm_1559subj.zip"},
    {0, "v2.5.0-weights", "Dataset597_mri_body_139subj.zip"},
};

// Unset and empty both come back as empty text, so a per-model address set to nothing counts as
// not set.
std::string env_text(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v == nullptr ? std::string() : std::string(v);
}

// The error_code overload does not throw; a missing or unreadable path simply counts as not
// regular.
bool regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The largest plans text read from an archive; published plans are a few tens of kB.
constexpr zip_uint64_t kPlansLimit = 16u << 20;
// Also the most that is unpacked between two looks at the cancel flag.
constexpr std::size_t kChunk = 1u << 20;

// Returns a copy, because the text libzip hands out belongs to the error object and is gone after
// zip_error_fini.
std::string zip_message(zip_error_t* e) { return zip_error_strerror(e); }

// Closes without writing anything back, which suits an archive that is opened for reading.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
// Drops the close result, so it serves the early returns; the checkpoint's success path releases
// the entry and closes it by hand to see a checksum error.
struct EntryCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
// Likewise for early returns, where an error is already on its way; a finished file is closed by
// hand so that a failed flush is noticed.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

Result<std::string> read_plans_entry(zip_t* z, zip_uint64_t index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, 0, &st) != 0) return fail("{}", zip_message(zip_get_error(z)));
    // The declared size may be absent or untrue, so this is just an early refusal; the count
    // inside the read loop is what bounds the memory.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kPlansLimit) return fail("entry of {} bytes is too large", st.size);
    std::unique_ptr<zip_file_t, EntryCloser> f(zip_fopen_index(z, index, 0));
    if (!f) return fail("{}", zip_message(zip_get_error(z)));
    std::string text;
    char buf[65536];
    for (;;) {
        const zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
        if (n < 0) return fail("{}", zip_message(zip_file_get_error(f.get())));
        if (n == 0) break;
        // Tested before the append, so text never grows past the limit.
        if (text.size() + static_cast<std::size_t>(n) > kPlansLimit) return fail("entry is too large");
        text.append(buf, static_cast<std::size_t>(n));
    }
    // Text that the lossy conversion would change contains bytes that are not UTF-8, and is
    // refused rather than altered.
    if (text::lossy_utf8(std::string_view(text)) != text) return fail("not UTF-8");
    return text;
}

// The plans file of a model folder: a regular file of at most kPlansLimit bytes, read without
// blocking on a FIFO. Errors read "read {path}: …".
Result<std::string> read_plans_file(const fs::path& path) { return fsio::read_regular(path, kPlansLimit); }

}  // namespace

std::string_view variant_label(Variant v) {
    switch (v) {
        case Variant::Fast: return "3 mm (fast)";
        case Variant::High: return "1.5 mm (high quality)";
        case Variant::Preview: return "6 mm (preview)";
    }
    // Reached when the stored byte matches none of the enumerators.
    return "3 mm (fast)";
}

// Relies on catalogue positions: 0 is the fast model, 6 the preview and 1 to 5 the parts in flag
// order, so all_specs must return at least seven entries. Flags {true, false, true, false, false}
// give entries 1 and 3, the organs and cardiac parts with offsets 0 and 50. With no flag set the
// high-quality list is empty.
std::vector<ModelSpec> variant_specs(Variant v, const PartFlags& parts) {
    const auto all = weights::all_specs();
    switch (v) {
        case Variant::Fast: return {all[0]};
        case Variant::Preview: return {all[6]};
        case Variant::High: break;
    }
    std::vector<ModelSpec> out;
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (parts[i]) out.push_back(all[1 + i]);
    return out;
}

namespace weights {

// Finds the id's position in the catalogue and uses it as the row of the table. The model's own
// variable wins over the base address; for total_3mm that is QRV_MODEL_URL_TOTAL_3MM.
std::string model_url(std::string_view id) {
    const auto& catalogue = models::organ_catalogue();
    for (std::size_t i = 0; i < catalogue.size() && i < std::size(kPublished); ++i) {
        if (catalogue[i].name != id) continue;
        std::string upper(id);
        // Converts ASCII letters by hand, so the variable name does not depend on the locale.
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
        std::string own = env_text("QRV_MODEL_URL_" + upper);
        if (!own.empty()) return own;
        // Read directly and not through env_text, because here unset and empty differ: unset
        // selects the default base, empty turns the downloads off.
        const char* set = std::getenv(std::string(kBaseUrlVariable).c_str());
        std::string base = set == nullptr ? std::string(kDefaultBaseUrl) : std::string(set);
        while (base.ends_with('/')) base.pop_back();
        // Tested after the trailing slashes are removed, so a base made up of slashes alone also
        // counts as empty.
        if (base.empty()) return {};
        return fmt::format("{}/{}/{}", base, kPublished[i].release, kPublished[i].archive);
    }
    return {};
}

std::vector<ModelSpec> all_specs() {
    const auto& catalogue = models::organ_catalogue();
    std::vector<ModelSpec> out;
    out.reserve(catalogue.size());
    // Stops at the shorter of the two lists, so a catalogue entry without a table row yields no
    // spec.
    for (std::size_t i = 0; i < catalogue.size() && i < std::size(kPublished); ++i) {
        const auto& c = catalogue[i];
        // The values are matched to ModelSpec by position and must follow the order of its fields.
        out.push_back({c.name, c.label, model_url(c.name), c.size, kPublished[i].class_offset});
    }
    return out;
}

// A quick look that takes no lock. ensure_model does not depend on it and leaves the decision to
// the weight cache.
bool is_cached(const ModelSpec& spec, const fs::path& root) {
    const fs::path folder = root / spec.id;
    return regular(folder / kCacheFile) && regular(folder / kPlansFile);
}

Result<fs::path> download_and_unpack(const ModelSpec& spec, const fs::path& folder, progress::ProgressSink& progress) {
    {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec)
            return std::unexpected(Error(ec.message(), ErrorKind::Io).context("create {}", text::lossy_utf8(folder)));
    }
    // The doubled braces in the message print a literal {ID}.
    if (spec.url.empty())
        return fail(ErrorKind::NotFound,
                    "no download address is set for the organ models (set {} to where the published weight "
                    "releases are kept, or QRV_MODEL_URL_{{ID}} for one model)",
                    kBaseUrlVariable);
    const fs::path archive = folder / kArchiveFile;
    QRV_CHECK(nn::cache::download_to_file(spec.url, archive, spec.size_bytes, fmt::format("weights ({})", spec.label),
                                          progress));
    // An archive from the published release is the catalogue's file, of the catalogue's size; a
    // mirror or a test server named in the settings is trusted for its own size.
    if (spec.size_bytes > 0 && spec.url.starts_with(kDefaultBaseUrl)) {
        std::error_code ec;
        const std::uint64_t got = fs::file_size(archive, ec);
        // Either a failed size query or a wrong size rejects the file, and it is removed so that a
        // wrong archive does not stay in the folder. A spec with size 0 skips this check.
        if (ec || got != spec.size_bytes) {
            fs::remove(archive, ec);
            return fail("download {}: the archive has {} bytes, not the {} of the published release", spec.url, got,
                        spec.size_bytes);
        }
    }
    const std::string unpacking = fmt::format("Unpacking weights ({})", spec.label);
    progress.report(unpacking, 0.0f);

    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY, &code));
    // A failed open leaves no archive handle to ask, just a number, so an error object is built
    // from that number to get the text.
    if (!z) {
        zip_error_t e;
        zip_error_init_with_code(&e, code);
        std::string msg = zip_message(&e);
        zip_error_fini(&e);
        // These codes mean the file could not be opened or read and are reported as I/O errors;
        // the others concern the archive's contents and get the "weights zip" context.
        if (code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_NOENT)
            return std::unexpected(Error(msg, ErrorKind::Io));
        return std::unexpected(Error(msg).context("weights zip"));
    }

    const zip_int64_t count = zip_get_num_entries(z.get(), 0);
    // Entries are remembered by index, so their names are compared but never used as paths. If
    // several entries match, the last one wins.
    std::optional<zip_uint64_t> plans, checkpoint;
    for (zip_int64_t i = 0; i < count; ++i) {
        // The raw flag returns the stored bytes without converting their encoding, which is enough
        // for comparing ASCII suffixes.
        const char* raw = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (raw == nullptr) return fail("{}", zip_message(zip_get_error(z.get())));
        const std::string_view name(raw);
        // "/plans.json" is 11 characters long and the other suffix is longer, so a shorter name
        // cannot match. The __MACOSX folder holds metadata that macOS adds when it makes an
        // archive.
        if (name.find("__MACOSX") != std::string_view::npos || name.size() < 11) continue;
        // The leading slash demands a parent folder and a complete file name: "a/plans.json"
        // matches, "a/myplans.json" does not.
        if (name.ends_with("/plans.json"))
            plans = static_cast<zip_uint64_t>(i);
        else if (name.ends_with("fold_0/checkpoint_final.pth"))
            checkpoint = static_cast<zip_uint64_t>(i);
    }
    if (!plans) return fail("weights zip: no plans.json");
    if (!checkpoint) return fail("weights zip: no fold_0/checkpoint_final.pth");

    std::error_code size_ec;
    const std::uint64_t archive_bytes = fs::file_size(archive, size_ec);
    if (size_ec)
        return std::unexpected(Error(size_ec.message(), ErrorKind::Io).context("read {}", text::lossy_utf8(archive)));
    // Both entries are checked against the archive's size on disk before either is unpacked or
    // anything is written from them.
    QRV_CHECK_CTX(nn::zip_entry::checked_sizes(z.get(), *plans, archive_bytes), "read plans.json");
    QRV_TRY_CTX(const nn::zip_entry::Sizes sizes, nn::zip_entry::checked_sizes(z.get(), *checkpoint, archive_bytes),
                "unpack checkpoint");
    QRV_TRY_CTX(const std::string text, read_plans_entry(z.get(), *plans), "read plans.json");
    // The parsed result is dropped; the call is there to refuse unusable plans before they are
    // stored. ensure_model parses the stored text again.
    QRV_CHECK(ModelConfig::from_plans_json(text));
    QRV_CHECK(fsio::write_atomic(folder / kPlansFile, text));

    // The declared size bounds the unpacking below and is the whole against which progress is
    // measured.
    const zip_uint64_t total = sizes.size;
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(z.get(), *checkpoint, 0));
    if (!entry) return std::unexpected(Error(zip_message(zip_get_error(z.get()))).context("unpack checkpoint"));

    fs::path out_path = folder / kCheckpointFile;
    std::unique_ptr<std::FILE, FileCloser> out(std::fopen(out_path.c_str(), "wb"));
    if (!out)
        return std::unexpected(
            Error(std::strerror(errno), ErrorKind::Io).context("create {}", text::lossy_utf8(out_path)));
    // setvbuf must be called before any other operation on the stream.
    std::setvbuf(out.get(), nullptr, _IOFBF, 8192);
    std::vector<char> chunk(kChunk);
    zip_uint64_t written = 0;
    for (;;) {
        // Asked before every read, so a cancel takes effect within one chunk. The owning pointers
        // close the entry, the output file and the archive on this and the other early returns.
        if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
        const zip_int64_t n = zip_fread(entry.get(), chunk.data(), chunk.size());
        if (n < 0)
            return std::unexpected(Error(zip_message(zip_file_get_error(entry.get()))).context("unpack checkpoint"));
        if (n == 0) break;
        // written never exceeds total, so the subtraction cannot wrap. With 1,500,000 bytes
        // declared and a first read of 1,048,576, the next read may bring at most 451,424. The
        // test comes before the write, so no excess byte reaches the disk.
        if (static_cast<zip_uint64_t>(n) > total - written)
            return fail("unpack checkpoint: the entry inflates to more than the {} bytes it declares", total);
        if (std::fwrite(chunk.data(), 1, static_cast<std::size_t>(n), out.get()) != static_cast<std::size_t>(n))
            return std::unexpected(
                Error(std::strerror(errno), ErrorKind::Io).context("write {}", text::lossy_utf8(out_path)));
        written += static_cast<zip_uint64_t>(n);
        const float denom = total == 0 ? 1.0f : static_cast<float>(total);
        progress.report(unpacking, static_cast<float>(written) / denom);
    }
    // Closing the entry reports a checksum mismatch that the last read did not.
    const int closed = zip_fclose(entry.release());
    // zip_fclose has already freed the entry, so the text has to be built from the code it
    // returned.
    if (closed != 0) {
        zip_error_t e;
        zip_error_init_with_code(&e, closed);
        Error err(zip_message(&e));
        zip_error_fini(&e);
        return std::unexpected(std::move(err).context("unpack checkpoint"));
    }
    // fclose writes out what is still buffered, so a full disk may show up here first. release()
    // keeps the deleter from closing the file a second time.
    if (std::fclose(out.release()) != 0)
        return std::unexpected(
            Error(std::strerror(errno), ErrorKind::Io).context("write {}", text::lossy_utf8(out_path)));
    // The archive is closed before its file is deleted, and that happens last, when the checkpoint
    // is complete. A failed delete is ignored because the result no longer depends on the archive.
    z.reset();
    std::error_code ec;
    fs::remove(archive, ec);
    return out_path;
}

// Brings a model's folder into its ready state if needed, then loads weights and plans together.
// The plans are read and parsed on every call, so a damaged plans file fails the load even when
// the weights are already converted.
Result<LoadedModel> ensure_model(const ModelSpec& spec, const fs::path& root, progress::ProgressSink& progress) {
    const fs::path folder = root / spec.id;
    const fs::path cache = folder / kCacheFile;
    const fs::path plans = folder / kPlansFile;
    // Captures the arguments and locals by reference, so it must not outlive this call.
    nn::cache::ObtainCheckpoint obtain = [&]() -> Result<fs::path> {
        return with_context(download_and_unpack(spec, folder, progress), "prepare model '{}'", spec.label);
    };
    const nn::cache::ConvertSpec convert = nn::cache::organ_spec(spec.label);
    auto weights = nn::cache::ensure_converted(cache, convert, obtain, progress);
    if (!weights) return std::unexpected(std::move(weights.error()));
    auto text = read_plans_file(plans);
    if (!text) return std::unexpected(std::move(text.error()));
    auto config = ModelConfig::from_plans_json(*text);
    if (!config) return std::unexpected(std::move(config.error()));
    LoadedModel m;
    m.weights = std::move(*weights);
    m.config = std::move(*config);
    std::error_code ec;
    // Removed after the weights and the plans have both loaded, so an earlier failure leaves the
    // checkpoint in place. When there is none to remove, this does nothing.
    fs::remove(folder / kCheckpointFile, ec);
    m.spec = spec;
    return m;
}

// Looks the organ up by name in freshly built specs, so the current address settings apply. The
// model is loaded in full and then dropped; what remains is the prepared folder. An unknown name
// is reported as not found.
Status fetch_for_inventory(const models::OrganSpec& organ, const fs::path& engine_folder,
                           progress::ProgressSink& progress) {
    const auto all = all_specs();
    auto it = std::find_if(all.begin(), all.end(), [&](const ModelSpec& s) { return s.id == organ.name; });
    if (it == all.end()) return fail(ErrorKind::NotFound, "no organ model named '{}'", organ.name);
    auto m = ensure_model(*it, engine_folder, progress);
    if (!m) return std::unexpected(std::move(m.error()));
    return {};
}

}  // namespace weights
}  // namespace qrv::autoseg
