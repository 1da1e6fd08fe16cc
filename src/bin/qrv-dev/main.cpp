// qrv-dev: a small command-line driver over the library, for black-box tests and for looking at
// results by hand. Every command prints stable JSON on standard output.
#include <bit>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <span>

#include "base/hash.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "base/wait_policy.hpp"
#include "bin/qrv-dev/command.hpp"
#include "dicom/dcmtk_setup.hpp"

namespace qrv::dev {

std::map<std::string, Command>& registry() {
    static std::map<std::string, Command> r;
    return r;
}

// DICOM texts and file names need not be UTF-8: invalid bytes are printed as U+FFFD rather than
// ending the program with an exception.
void print_json(const nlohmann::ordered_json& j) {
    std::cout << j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

int fail_with(const std::string& message) {
    nlohmann::ordered_json j;
    j["error"] = message;
    std::cerr << j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    return 1;
}

int usage_error(const std::string& name) {
    auto it = registry().find(name);
    std::cerr << "usage: qrv-dev " << (it == registry().end() ? name : it->second.usage) << "\n";
    return 2;
}

nlohmann::ordered_json vec_json(const geometry::Vec3& v) {
    return {text::plain(v.x), text::plain(v.y), text::plain(v.z)};
}

std::string utf8(std::string_view s) { return text::lossy_utf8(s); }

std::vector<std::string> comma_list(std::string_view s) {
    std::vector<std::string> out;
    while (true) {
        const std::size_t comma = s.find(',');
        const std::string_view item = text::trim(s.substr(0, comma));
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
    return out;
}

// SHA-256 of the voxels as little-endian 16-bit values: on a little-endian host the block is
// hashed where it lies, without a copy (a fresh copy of a large volume costs more than the hash).
std::string voxels_sha256(const volume::Voxels& voxels) {
    if constexpr (std::endian::native == std::endian::little)
        return hash::sha256(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(voxels.data()), voxels.size() * 2));
    std::vector<std::uint8_t> bytes(voxels.size() * 2);
    for (std::size_t i = 0; i < voxels.size(); ++i) {
        const auto u = static_cast<std::uint16_t>(voxels[i]);
        bytes[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    return hash::sha256(bytes);
}

nlohmann::ordered_json volume_json(const volume::Volume& v) {
    nlohmann::ordered_json j;
    j["dims"] = v.dims;
    j["spacing"] = vec_json(v.spacing);
    j["origin"] = vec_json(v.origin);
    j["row_dir"] = vec_json(v.row_dir);
    j["col_dir"] = vec_json(v.col_dir);
    j["normal"] = vec_json(v.normal);
    j["frame_of_reference_uid"] = utf8(v.frame_of_reference_uid);
    j["value_range"] = {v.min_value, v.max_value};
    j["voxels_sha256"] = voxels_sha256(v.voxels);
    return j;
}

}  // namespace qrv::dev

int main(int argc, char** argv) {
    using namespace qrv::dev;
    qrv::wait_policy::park_at_start();  // first: before any thread starts
    // A file-size limit (ulimit -f) is met like a full disk: the write fails with EFBIG, named,
    // and what was half-written is removed, instead of the process being killed unannounced.
    std::signal(SIGXFSZ, SIG_IGN);
    auto& reg = registry();
    if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "help") {
        std::cout << "usage: qrv-dev COMMAND [ARGS...]\n\ncommands:\n";
        for (auto& [name, c] : reg) std::cout << "  " << c.usage << "\n      " << c.summary << "\n";
        return argc < 2 ? 2 : 0;
    }
    auto it = reg.find(argv[1]);
    if (it == reg.end()) {
        std::cerr << "qrv-dev: unknown command '" << argv[1] << "' (try qrv-dev help)\n";
        return 2;
    }
    // The toolkit's dictionary is set up before any thread starts: making it sets an environment
    // variable for a moment, which a thread reading the environment at that time must not see.
    qrv::dcmtk_setup::ensure();
    Args args(argv + 2, argv + argc);
    const int status = it->second.run(args);
    // Standard output keeps the command's own JSON; the note goes beside it on standard error.
    if (auto note = qrv::par::fewer_threads_note()) {
        nlohmann::ordered_json j;
        j["note"] = *note;
        std::cerr << j.dump() << "\n";
    }
    return status;
}
