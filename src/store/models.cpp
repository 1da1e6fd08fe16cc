/*
 * Builds the list of downloadable model assets and works on their files below a models root. Each
 * asset from inventory carries its engine, subfolder key, file names and source; status, remove
 * and free_spare find the files through ModelAsset::folder, while ensure uses the source to pick a
 * loader and hands it the engine folder. No state is kept between calls, so what is installed is
 * read from the disk each time. migrate_legacy_layout renames older engine folders to the names
 * that folder_of gives, so it has to run before anything creates those folders under the root.
 */
#include "store/models.hpp"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "store/files_internal.hpp"
#include "store/settings.hpp"

namespace qrv::models {

namespace fs = std::filesystem;

// These names are part of the layout on disk and also the prefix of every asset id, so changing
// one would leave existing downloads unfound.
std::string_view folder_of(Engine e) {
    switch (e) {
        case Engine::TotalSegmentator: return "totalsegmentator";
        case Engine::SegVol: return "segvol";
        case Engine::Medsam2: return "medsam2";
    }
    return "totalsegmentator";
}

std::string_view legacy_folder_of(Engine e) {
    switch (e) {
        case Engine::TotalSegmentator: return "autoseg_models";
        case Engine::SegVol: return "segvol_model";
        case Engine::Medsam2: return "medsam2_model";
    }
    return "autoseg_models";
}

// The list is built on the first call and shared by reference afterwards. The name of an entry
// becomes the asset's key, and with it the folder that status and remove look in.
const std::vector<OrganSpec>& organ_catalogue() {
    static const std::vector<OrganSpec> specs{
        {"total_3mm", "total 3 mm", 135386075},
        {"total_part1_organs", "1.5 mm organs (1/5)", 233742255},
        {"total_part2_vertebrae", "1.5 mm vertebrae (2/5)", 234050721},
        {"total_part3_cardiac", "1.5 mm cardiac (3/5)", 234190318},
        {"total_part4_muscles", "1.5 mm muscles (4/5)", 233625081},
        {"total_part5_ribs", "1.5 mm ribs (5/5)", 234016576},
        {"total_6mm", "total 6 mm", 134827240},
        {"body_1_5mm", "body 1.5 mm", 233211222},
        {"body_6mm", "body 6 mm", 124286256},
        {"body_mr", "body MR", 229810326},
    };
    return specs;
}

namespace {

// Names not tested here get the last sentence, which is written for the five total_part models; a
// new catalogue entry of another kind needs its own line.
std::string organ_description(std::string_view name) {
    if (name == "total_3mm") return "All 117 structures at 3 mm - the fast default.";
    if (name == "total_6mm") return "Coarse preview quality - the quickest look.";
    if (name == "body_1_5mm") return "Patient outline at full resolution; slower, for the same decision.";
    if (name == "body_6mm")
        return "Patient outline, 6 mm - what the body-contour tool's model-assisted method uses. Plenty, because it "
               "only decides which side of the skin a voxel is on.";
    if (name == "body_mr") return "Patient outline on MR - the body-contour tool's model for MR series.";
    return "Full-resolution sub-model; the five together are the reference quality.";
}

struct Medsam2Variant {
    const char* short_name;
    const char* variant;
    const char* checkpoint;
};
// The position in this table is the index stored in Medsam2Checkpoint and passed to the medsam2
// loader, so reordering the rows would make an asset fetch a different checkpoint.
constexpr Medsam2Variant kMedsam2[] = {
    {"latest", "General (recommended)", "MedSAM2_latest.pt"},
    {"ct-lesion", "CT lesions", "MedSAM2_CTLesion.pt"},
    {"mri-liver", "MRI liver lesions", "MedSAM2_MRI_LiverLesion.pt"},
    {"2411", "Base (2024-11)", "MedSAM2_2411.pt"},
};

// Strips the ending repeatedly, so "x.pt.pt" becomes "x"; a name without it comes back unchanged.
// "MedSAM2_latest.pt" thus leads to the file "MedSAM2_latest.safetensors".
std::string without_pt(std::string name) {
    while (name.size() >= 3 && name.ends_with(".pt")) name.resize(name.size() - 3);
    return name;
}

// Deletes the named files of a folder that exist as regular files; stops at the first failure.
Result<std::uint64_t> delete_files(const fs::path& folder, const std::vector<std::string>& names) {
    std::uint64_t freed = 0;
    for (const auto& name : names) {
        const fs::path p = folder / name;
        const auto size = store_files::regular_size(p);
        // An absent file is skipped, not an error, so deleting an asset that is only partly there,
        // or not there at all, succeeds.
        if (!size) continue;
        // The size was taken before the unlink because it can't be asked for afterwards. On
        // failure, files removed earlier in the loop stay removed and their byte count is not
        // returned.
        if (::unlink(p.c_str()) != 0)
            return std::unexpected(Error(std::strerror(errno)).context("remove {}", text::lossy_utf8(p)));
        freed += *size;
    }
    return freed;
}

}  // namespace

fs::path ModelAsset::folder(const fs::path& root) const {
    fs::path f = root / folder_of(engine);
    // Appending an empty path would add a trailing separator, hence the test. With root "/m",
    // total_3mm lies in "/m/totalsegmentator/total_3mm", while both SegVol assets share
    // "/m/segvol".
    if (!key.empty()) f /= key;
    return f;
}

std::vector<ModelAsset> inventory() {
    std::vector<ModelAsset> out;
    for (const auto& spec : organ_catalogue()) {
        ModelAsset a;
        a.id = fmt::format("{}/{}", folder_of(Engine::TotalSegmentator), spec.name);
        a.label = spec.label;
        a.files = {"model.safetensors", "plans.json"};
        // Leftovers listed here count as partial progress while the asset is incomplete, and as
        // spare bytes once both files above exist.
        a.intermediate_files = {"checkpoint.tmp.pth", "download.zip.tmp"};
        a.source = OrganModel{spec};
        a.description = organ_description(spec.name);
        a.key = spec.name;
        a.size = spec.size;
        a.engine = Engine::TotalSegmentator;
        out.push_back(std::move(a));
    }
    {
        ModelAsset a;
        a.id = fmt::format("{}/weights", folder_of(Engine::SegVol));
        a.label = "SegVol - network weights";
        a.files = {"segvol.safetensors"};
        a.intermediate_files = {"pytorch_model.bin"};
        a.source = SegVolWeights{};
        a.description = "3-D ViT image encoder, SAM-style prompt encoder and mask decoder (box and point prompts).";
        a.size = 723565480;
        a.engine = Engine::SegVol;
        out.push_back(std::move(a));
    }
    {
        ModelAsset a;
        a.id = fmt::format("{}/tokenizer", folder_of(Engine::SegVol));
        a.label = "SegVol - CLIP tokenizer";
        a.files = {"vocab.json", "merges.txt"};
        a.source = SegVolTokenizer{};
        a.description = "Byte-pair vocabulary and merge table; only *text* prompts need it.";
        // The asset is two files, so its size is a sum: 1386947 bytes, which human_bytes shows as
        // "1.39 MB".
        a.size = 862328 + 524619;
        a.engine = Engine::SegVol;
        out.push_back(std::move(a));
    }
    // The bound has to match the number of rows in kMedsam2.
    for (int i = 0; i < 4; ++i) {
        const auto& v = kMedsam2[i];
        ModelAsset a;
        a.id = fmt::format("{}/{}", folder_of(Engine::Medsam2), v.short_name);
        a.label = fmt::format("MedSAM2 - {}", v.variant);
        a.files = {fmt::format("{}.safetensors", without_pt(v.checkpoint))};
        a.intermediate_files = {v.checkpoint};
        a.source = Medsam2Checkpoint{i};
        a.description =
            "SAM 2.1-T fine-tune with the memory bank; one architecture, one loader, a choice of training data.";
        a.size = 155851016;
        a.engine = Engine::Medsam2;
        out.push_back(std::move(a));
    }
    return out;
}

// Completeness rests on presence alone: sizes are added up but not compared with asset.size. With
// only vocab.json on disk, the tokenizer has one file of two and is partial.
AssetStatus status(const ModelAsset& asset, const fs::path& root) {
    const fs::path folder = asset.folder(root);
    AssetStatus s;
    std::size_t have = 0, have_spare = 0;
    std::uint64_t spare = 0;
    for (const auto& f : asset.files)
        if (auto size = store_files::regular_size(folder / f)) {
            ++have;
            s.bytes += *size;
        }
    for (const auto& f : asset.intermediate_files)
        if (auto size = store_files::regular_size(folder / f)) {
            ++have_spare;
            spare += *size;
        }
    s.bytes += spare;
    // The first test keeps an asset that lists no files from counting as complete, since zero
    // found would equal zero wanted.
    s.complete = !asset.files.empty() && have == asset.files.size();
    s.partial = !s.complete && (have > 0 || have_spare > 0);
    // While the asset is incomplete its intermediate files are not offered as spare; their bytes
    // still show in s.bytes.
    s.spare_bytes = s.complete ? spare : 0;
    return s;
}

// Dispatches on the type held by asset.source. Loaders get the engine folder, not
// asset.folder(root), so the organ loader receives the spec as well to tell its models apart.
Status ensure(const ModelAsset& asset, const fs::path& root, progress::ProgressSink& sink, const Loaders& loaders) {
    const fs::path engine_folder = root / folder_of(asset.engine);
    auto missing = [&](std::string_view what) { return fail("the {} loader is not part of this program", what); };
    return std::visit(
        [&](const auto& src) -> Status {
            using T = std::decay_t<decltype(src)>;
            // The branches must be resolved at compile time, because src.spec and src.index each
            // exist in one alternative only. The final else takes whatever is left, so a new kind
            // of source needs its own branch before it.
            if constexpr (std::is_same_v<T, OrganModel>) {
                // Calling an empty std::function would throw; testing it first turns an absent
                // loader into an ordinary error.
                if (!loaders.organ) return missing("organ-model");
                return loaders.organ(src.spec, engine_folder, sink);
            } else if constexpr (std::is_same_v<T, SegVolWeights>) {
                if (!loaders.segvol_weights) return missing("SegVol weights");
                return loaders.segvol_weights(engine_folder, sink);
            } else if constexpr (std::is_same_v<T, SegVolTokenizer>) {
                for (const auto& file : {nn::cache::segvol_vocab(loaders.hub), nn::cache::segvol_merges(loaders.hub)}) {
                    auto r = file.ensure(engine_folder, sink);
                    // A failure on the vocabulary returns at once, so the merge table is not
                    // attempted.
                    if (!r) return std::unexpected(std::move(r.error()));
                }
                return {};
            } else {
                if (!loaders.medsam2) return missing("MedSAM2");
                return loaders.medsam2(src.index, engine_folder, sink);
            }
        },
        asset.source);
}

// The final files go first, then the intermediate ones; an error in the first group leaves the
// second untouched.
Result<std::uint64_t> remove(const ModelAsset& asset, const fs::path& root) {
    const fs::path folder = asset.folder(root);
    QRV_TRY(std::uint64_t freed, delete_files(folder, asset.files));
    QRV_TRY(const std::uint64_t intermediate, delete_files(folder, asset.intermediate_files));
    freed += intermediate;
    // Assets without a key share the engine folder with others, such as the four MedSAM2
    // checkpoints, so that folder is left in place.
    if (!asset.key.empty()) ::rmdir(folder.c_str());  // only when empty; anything else is left alone
    return freed;
}

Result<std::uint64_t> free_spare(const ModelAsset& asset, const fs::path& root) {
    // Intermediate files of an incomplete asset are kept, and the answer is 0, not an error.
    if (!status(asset, root).complete) return std::uint64_t{0};
    return delete_files(asset.folder(root), asset.intermediate_files);
}

std::string human_bytes(std::uint64_t n) {
    if (n < 1000) return fmt::format("{} B", n);
    static constexpr const char* units[] = {"kB", "MB", "GB", "TB"};
    double v = double(n) / 1000.0;
    int u = 0;
    // The bound on u keeps the index inside units, so very large values stay in TB. For 135386075
    // the first division gives 135386.075 and one pass gives 135.386 MB, printed as "135 MB".
    while (v >= 1000.0 && u < 3) {
        v /= 1000.0;
        ++u;
    }
    if (v < 10.0) return fmt::format("{:.2f} {}", v, units[u]);
    if (v < 100.0) return fmt::format("{:.1f} {}", v, units[u]);
    return fmt::format("{:.0f} {}", v, units[u]);
}

fs::path root_from_setting(std::string_view setting) {
    const std::string_view t = text::trim(setting);
    if (t.empty()) return settings::data_dir() / "models";
    // The text is taken literally: a relative path stays relative, and "~" is not expanded.
    return fs::path(std::string(t));
}

std::vector<Engine> migrate_legacy_layout(const fs::path& root) {
    return migrate_legacy_layout(root, settings::app_dir());
}

std::vector<Engine> migrate_legacy_layout(const fs::path& root, const fs::path& app_dir) {
    std::vector<Engine> moved;
    for (Engine e : {Engine::TotalSegmentator, Engine::SegVol, Engine::Medsam2}) {
        const fs::path old_dir = app_dir / legacy_folder_of(e);
        const fs::path new_dir = root / folder_of(e);
        struct stat st{};
        // stat follows links, so a link to a folder qualifies as the old folder; the rename below
        // then moves the link itself.
        if (::stat(old_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // lstat also sees a dangling link at the new place. Without this test, rename could
        // silently replace an empty folder there.
        if (::lstat(new_dir.c_str(), &st) == 0) continue;
        std::error_code ec;
        fs::create_directories(root, ec);
        // Each failure skips just this engine and leaves its old folder where it was, so a later
        // call can try again.
        if (ec) continue;
        // rename doesn't work across file systems; in that case nothing is copied and the engine
        // is not reported as moved.
        if (::rename(old_dir.c_str(), new_dir.c_str()) != 0) continue;
        moved.push_back(e);
    }
    return moved;
}

}  // namespace qrv::models
