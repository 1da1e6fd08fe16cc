// `qrv-dev pth`, `convert` and `tensors`: what the checkpoint reader sees in a checkpoint, a
// conversion into the weight cache, and what a weight cache holds.
#include <algorithm>

#include <fmt/ranges.h>

#include "base/hash.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "nn/cache.hpp"
#include "nn/pickle.hpp"

namespace qrv::dev {
namespace {

// Lists every tensor of the state dictionary, refused ones included, and returns 1 when at least
// one is refused. The JSON still goes to standard output in that case, so a caller must look at
// the exit code or the "error" key as well.
int run_pth(const Args& args) {
    std::string file, key;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A --state-key without a value fails this test and also the next one, which turns away
        // anything starting with "--", so it ends as a usage error instead of being taken for the
        // file name.
        if (args[i] == "--state-key" && i + 1 < args.size())
            key = args[++i];
        else if (file.empty() && !args[i].starts_with("--"))
            file = args[i];
        else
            return usage_error("pth");
    }
    if (file.empty()) return usage_error("pth");
    auto r = nn::pickle::PthReader::open(file, key);
    if (!r) return fail_with(fmt::format("{:#}", r.error()));
    nlohmann::ordered_json out;
    out["file"] = utf8(file);
    out["root"] = utf8(r->root);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // The checks a conversion applies before it reads a tensor, so that what is listed here is
    // what a conversion would accept.
    std::vector<std::string> refused;
    for (const auto& [name, m] : r->tensors) {
        nlohmann::ordered_json t;
        t["name"] = utf8(name);
        t["dtype"] = nn::pickle::dtype_name(m.dtype);
        t["shape"] = m.shape;
        t["stride"] = m.stride;
        t["offset"] = m.storage_offset;
        t["storage"] = utf8(m.storage_key);
        // A refused tensor gets its reason here and is still listed below, so one bad entry does
        // not hide the others.
        if (auto ok = r->check(m); !ok) {
            t["error"] = utf8(fmt::format("{:#}", ok.error()));
            refused.push_back(name);
        }
        list.push_back(std::move(t));
    }
    out["tensors"] = std::move(list);
    out["foreign_globals"] = r->foreign_globals;
    // The summary key appears only when something was refused, for example "2 of 10 tensors fail"
    // followed by the two names, joined by commas.
    if (!refused.empty())
        out["error"] = utf8(fmt::format("{} of {} tensors fail the checks a conversion applies: {}", refused.size(),
                                        r->tensors.size(), fmt::join(refused, ", ")));
    print_json(out);
    return refused.empty() ? 0 : 1;
}

// Takes the checkpoint and the cache path in that order, with options anywhere among them. The
// family is required: without --family no branch below matches and the usage line is printed.
int run_convert(const Args& args) {
    std::vector<std::string> pos;
    std::string family;
    bool allow_foreign = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--family" && i + 1 < args.size())
            family = args[++i];
        else if (args[i] == "--allow-foreign-globals")
            allow_foreign = true;
        else if (!args[i].starts_with("--"))
            pos.push_back(args[i]);
        else
            return usage_error("convert");
    }
    if (pos.size() != 2) return usage_error("convert");
    nn::cache::ConvertSpec spec;
    // An organ conversion also depends on where the cache is to go: the name of the folder holding
    // CACHE is passed to organ_spec, so for "out/liver/weights" that is "liver". The other two
    // families ignore the path.
    if (family == "organ")
        spec = nn::cache::organ_spec(text::file_name(std::filesystem::path(pos[1]).parent_path()));
    else if (family == "medsam2")
        spec = nn::cache::medsam2_spec();
    else if (family == "segvol")
        spec = nn::cache::segvol_spec();
    else
        return usage_error("convert");
    // Must come after the family is chosen, because each branch above replaces the whole spec and
    // would overwrite the flag.
    spec.allow_foreign_globals = allow_foreign;
    // What the conversion was told to let through is said beside its result.
    std::vector<std::string> foreign;
    // The checkpoint is opened once more just to collect the names, with the spec's own state key
    // so that it looks at the same dictionary. A failure here is passed over, since the result of
    // the conversion below decides whether the command succeeds.
    if (allow_foreign) {
        auto r = nn::pickle::PthReader::open(pos[0], spec.state_key);
        if (r) foreign = r->foreign_globals;
    }
    progress::Quiet quiet;
    auto m = nn::cache::convert_checkpoint(pos[0], pos[1], spec, quiet);
    if (!m) return fail_with(fmt::format("{:#}", m.error()));
    nlohmann::ordered_json out;
    out["checkpoint"] = utf8(pos[0]);
    out["cache"] = utf8(pos[1]);
    out["family"] = family;
    out["tensors"] = m->size();
    // Both keys are left out when there is nothing to tell, so their presence means that the flag
    // was given and foreign names were found.
    if (!foreign.empty()) {
        std::vector<std::string> shown;
        shown.reserve(foreign.size());
        for (const auto& g : foreign) shown.push_back(utf8(g));
        out["foreign_globals"] = shown;
        out["note"] = "converted although the checkpoint names code that weights do not need (never run)";
    }
    print_json(out);
    return 0;
}

int run_tensors(const Args& args) {
    if (args.size() != 1) return usage_error("tensors");
    auto m = nn::cache::load_safetensors(args[0]);
    if (!m) return fail_with(fmt::format("{:#}", m.error()));
    // Holds pointers to the map's entries so that sorting moves no tensor data. They stay valid
    // only while the map in m is alive and its entries are not erased.
    std::vector<const std::pair<const std::string, nn::cache::WTensor>*> sorted;
    for (const auto& e : *m) sorted.push_back(&e);
    // Sorting by name makes the output independent of the map's own order, so the listings of two
    // caches can be compared line by line.
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto* e : sorted) {
        // A reference, so the floats are not copied before they are packed for hashing.
        const auto& d = e->second.data;
        nlohmann::ordered_json t;
        t["name"] = utf8(e->first);
        t["shape"] = e->second.shape;
        // Little-endian float bytes, as the file holds them.
        t["sha256"] = hash::sha256(nn::cache::pack_le(d));
        list.push_back(std::move(t));
    }
    nlohmann::ordered_json out;
    out["file"] = utf8(args[0]);
    out["tensors"] = std::move(list);
    print_json(out);
    return 0;
}

// The three registrations need distinct object names because they share this file's namespace; the
// text in quotes is what main looks up. A name already in the registry would keep its first entry,
// as emplace does not overwrite.
Register reg_pth("pth", {"pth FILE [--state-key K]",
                         "the tensors of a checkpoint's state dictionary, as the reader sees them", run_pth});
Register reg_convert("convert", {"convert CKPT CACHE --family organ|medsam2|segvol [--allow-foreign-globals]",
                                 "converts a checkpoint into a weight cache by a model family's rules", run_convert});
Register reg_tensors("tensors", {"tensors CACHE", "the tensors of a weight cache: name, shape, SHA-256 of the floats",
                                 run_tensors});

}  // namespace
}  // namespace qrv::dev
