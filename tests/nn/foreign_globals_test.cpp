// Checkpoints whose pickle names a program's functions beside a real tensor, written by python's
// own pickle module (no torch: stand-in modules named as torch's), and tensors laid outside their
// storage: what the reader lists, what the conversion refuses, and what `pth` reports.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nn/cache.hpp"
#include "nn/pickle.hpp"
#include "support/child_run.hpp"
#include "support/dicom_testing.hpp"
#include "support/nn_testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qrv;
using namespace qrv::testing;

// Writes OUT (a zip checkpoint as torch lays it out) whose root dictionary holds the float tensor
// "w" = [1, 2, 3, 4] and, unless CALLEE is "none", an entry "x" whose unpickling would call
// CALLEE to create the file MARKER.
constexpr const char* kMake = R"PY(
import builtins, collections, os, pickle, struct, subprocess, sys, types, zipfile, io
out, proto, callee, marker = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
torch, utils = types.ModuleType('torch'), types.ModuleType('torch._utils')
class FloatStorage: pass
def _rebuild_tensor_v2(*args): pass
FloatStorage.__module__, _rebuild_tensor_v2.__module__ = 'torch', 'torch._utils'
torch.FloatStorage, utils._rebuild_tensor_v2 = FloatStorage, _rebuild_tensor_v2
sys.modules['torch'], sys.modules['torch._utils'] = torch, utils
class Storage: pass
storage = Storage()
class Tensor:
    def __reduce__(self):
        return (_rebuild_tensor_v2, (storage, 0, (4,), (1,), False, collections.OrderedDict()))
class Call:
    def __init__(self, f, args): self.f, self.args = f, args
    def __reduce__(self): return (self.f, self.args)
calls = {'os.system': Call(os.system, ('touch ' + marker,)),
         'eval': Call(builtins.eval, ("open(%r, 'w')" % marker,)),
         'subprocess': Call(subprocess.call, (['touch', marker],))}
class Writer(pickle.Pickler):
    def persistent_id(self, obj):
        return ('storage', FloatStorage, '0', 'cpu', 4) if obj is storage else None
root = collections.OrderedDict()
if callee in calls: root['x'] = calls[callee]
root['w'] = Tensor()
buf = io.BytesIO()
Writer(buf, protocol=proto, fix_imports=False).dump(root)
with zipfile.ZipFile(out, 'w', zipfile.ZIP_STORED) as z:
    z.writestr('archive/data.pkl', buf.getvalue())
    z.writestr('archive/data/0', struct.pack('<4f', 1, 2, 3, 4))
    z.writestr('archive/version', '3\n')
)PY";

// Takes each callee under both protocols through PthReader::open, convert_checkpoint and the
// driver's convert and pth commands. The "none" row is the control: it names nothing foreign and
// must convert without the switch. All cases share one marker path, so the single check after the
// loops covers every reader, including the runs where foreign names are allowed.
TEST(ForeignGlobals, AreListedAndRefusedByTheConversionUnlessAllowedAndNeverRun) {
    TempDir dir;
    const fs::path script = dir / "make.py";
    write_file(script, kMake);
    const fs::path marker = dir / "ran";
    struct Case {
        const char* callee;
        std::vector<std::string> listed;  // what the reader names, whatever the protocol
    };
    // Python records a function under its own module, so os.system appears as posix.system. The
    // script pickles with fix_imports=False, which keeps builtins.eval from turning into
    // __builtin__.eval under protocol 2. The names a tensor needs, such as
    // torch._utils._rebuild_tensor_v2 and collections.OrderedDict, are in every file but must not
    // be listed, as the empty "none" row shows.
    const std::vector<Case> cases = {
        {"none", {}},
        {"os.system", {"posix.system"}},
        {"eval", {"builtins.eval"}},
        {"subprocess", {"subprocess.call"}},
    };
    // GLOBAL carries module and name inside the opcode, while STACK_GLOBAL takes them as two
    // strings from the stack, so the reader has to find the same name in two ways.
    for (int proto : {2, 4})  // GLOBAL and STACK_GLOBAL
        for (const Case& c : cases) {
            const std::string what = fmt::format("{} (protocol {})", c.callee, proto);
            const fs::path ckpt = dir / fmt::format("{}_{}.pth", c.callee, proto);
            // The arguments follow the order in which the script reads sys.argv. Pickling stores
            // only a reference to the callee and its arguments without calling it, so making the
            // file does not create the marker.
            const auto made = run_command(fmt::format("python3 '{}' '{}' {} {} '{}'", script.string(), ckpt.string(),
                                                      proto, c.callee, marker.string()));
            ASSERT_EQ(made.status, 0) << what << ": " << made.output;

            auto reader = nn::pickle::PthReader::open(ckpt, "");
            // Opening succeeds even with foreign names present; the reader reports them and leaves
            // the refusal to the conversion.
            ASSERT_TRUE(reader.has_value()) << what << ": " << reader.error().chain();
            EXPECT_EQ(reader->foreign_globals, c.listed) << what;
            // The root dictionary also holds "x" when there is a callee, and that entry must not
            // show up as a tensor.
            ASSERT_EQ(reader->tensors.size(), 1u) << what;
            EXPECT_EQ(reader->tensors[0].first, "w") << what;

            // The library's conversion: refused with the names, no cache written; allowed, the
            // tensor is converted as it is.
            progress::Quiet quiet;
            const fs::path cache = dir / fmt::format("{}_{}", c.callee, proto) / "model.safetensors";
            auto refused = nn::cache::convert_checkpoint(ckpt, cache, nn::cache::segvol_spec(), quiet);
            if (c.listed.empty()) {
                ASSERT_TRUE(refused.has_value()) << what << ": " << refused.error().chain();
                EXPECT_EQ(refused->at("w").data, (std::vector<float>{1, 2, 3, 4}));
                // Clears the way for the second conversion, which uses the same cache path and
                // should not meet a file left by this one.
                fs::remove(cache);
            } else {
                ASSERT_FALSE(refused.has_value()) << what;
                EXPECT_NE(refused.error().chain().find(c.listed[0]), std::string::npos) << refused.error().chain();
                EXPECT_NE(refused.error().chain().find("refused"), std::string::npos) << refused.error().chain();
                EXPECT_FALSE(fs::exists(cache)) << what;
            }
            auto spec = nn::cache::segvol_spec();
            // The only difference from the refused attempt: checkpoint and cache path are the
            // same, so the flag alone accounts for the other outcome.
            spec.allow_foreign_globals = true;
            auto allowed = nn::cache::convert_checkpoint(ckpt, cache, spec, quiet);
            ASSERT_TRUE(allowed.has_value()) << what << ": " << allowed.error().chain();
            EXPECT_EQ(allowed->at("w").data, (std::vector<float>{1, 2, 3, 4})) << what;

            // The driver: the same refusal in words, and the switch that lets it through says what
            // it let through.
            const fs::path out = dir / fmt::format("cli_{}_{}", c.callee, proto) / "model.safetensors";
            fs::create_directories(out.parent_path());
            const auto plain = child::run_driver({"convert", ckpt.string(), out.string(), "--family", "segvol"});
            EXPECT_EQ(plain.status, c.listed.empty() ? 0 : 1) << what << ": " << plain.output;
            if (!c.listed.empty()) {
                EXPECT_NE(plain.output.find(c.listed[0]), std::string::npos) << plain.output;
                // Has to be checked before the forced run, which writes to the same path.
                EXPECT_FALSE(fs::exists(out)) << what;
            }
            const auto forced = child::run_driver(
                {"convert", ckpt.string(), out.string(), "--family", "segvol", "--allow-foreign-globals"});
            ASSERT_EQ(forced.status, 0) << what << ": " << forced.output;
            const auto j = nlohmann::json::parse(forced.output);
            // A missing field counts as an empty list here, so the "none" row accepts output with
            // or without it.
            EXPECT_EQ(j.value("foreign_globals", std::vector<std::string>{}), c.listed) << forced.output;
            EXPECT_EQ(j.contains("note"), !c.listed.empty()) << forced.output;
            const auto listing = child::run_driver({"pth", ckpt.string()});
            ASSERT_EQ(listing.status, 0) << what << ": " << listing.output;
            // Stricter than the check on convert: a missing field would be null and get would
            // throw, so pth has to print the array even when it is empty.
            EXPECT_EQ(nlohmann::json::parse(listing.output)["foreign_globals"].get<std::vector<std::string>>(),
                      c.listed);
        }
    // Nothing the files name was called by any reader.
    EXPECT_FALSE(fs::exists(marker));
}

// `pth` applies the checks a conversion applies before it reads a tensor, and agrees with it.
TEST(ForeignGlobals, PthRefusesTheTensorsTheConversionRefuses) {
    TempDir dir;
    struct Case {
        const char* name;
        pk::T tensor;
        const char* error;  // empty: accepted
    };
    // Extents are counted in elements of a four-float storage. "inside" ends at 2 + 2 = 4 and
    // fits, "offset_past_the_end" ends at 3 + 4 = 7 and does not. A 2 × 2 tensor is contiguous
    // with strides {2, 1}; "transposed" stays in bounds, visiting 0, 2, 1, 3, and is still
    // refused. For "huge_offset" the end in bytes is (INT64_MAX / 2 + 1) × 4 = 2^64, which wraps
    // to 0 in 64 bits, so an unchecked product would seem to fit.
    const std::vector<Case> cases = {
        {"whole", {.name = "w", .numel = 4, .shape = {4}, .stride = {1}}, ""},
        {"inside", {.name = "w", .numel = 4, .offset = 2, .shape = {2}, .stride = {1}}, ""},
        {"offset_past_the_end", {.name = "w", .numel = 4, .offset = 3, .shape = {4}, .stride = {1}}, "too small"},
        {"more_than_stored", {.name = "w", .numel = 64, .shape = {64}, .stride = {1}}, "too small"},
        {"stride_past_the_end", {.name = "w", .numel = 4, .shape = {2, 2}, .stride = {1, 1000}}, "non-contiguous"},
        {"transposed", {.name = "w", .numel = 4, .shape = {2, 2}, .stride = {1, 2}}, "non-contiguous"},
        {"huge_offset", {.name = "w", .numel = 4, .offset = INT64_MAX / 2, .shape = {1}, .stride = {1}}, "too small"},
    };
    for (const Case& c : cases) {
        const fs::path ckpt = dir / (std::string(c.name) + ".pth");
        // The stored data is 16 bytes in every case, whatever numel claims: "more_than_stored"
        // asks for 64 × 4 = 256. The entries sit at the top of the zip, without the archive/
        // folder the python script writes, so both layouts have to be readable.
        write_zip(ckpt, {{"data.pkl", pk::state_dict({c.tensor})}, {"data/0", f32_bytes({1, 2, 3, 4})}}, false);
        const auto listing = child::run_driver({"pth", ckpt.string()});
        const fs::path out = dir / c.name / "model.safetensors";
        fs::create_directories(out.parent_path());
        const auto conversion = child::run_driver({"convert", ckpt.string(), out.string(), "--family", "segvol"});
        const bool good = std::string(c.error).empty();
        EXPECT_EQ(listing.status, good ? 0 : 1) << c.name << ": " << listing.output;
        EXPECT_EQ(conversion.status, good ? 0 : 1) << c.name << ": " << conversion.output;
        // pth is expected to print JSON even when it exits with 1, so the output is parsed for
        // refused tensors as well.
        const auto j = nlohmann::json::parse(listing.output, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << c.name << ": " << listing.output;
        // A refused tensor stays in the listing with its error beside it.
        ASSERT_EQ(j["tensors"].size(), 1u) << c.name;
        EXPECT_EQ(j["tensors"][0].contains("error"), !good) << c.name << ": " << listing.output;
        // The error also appears at the top level, so a caller can notice it without walking the
        // tensors.
        EXPECT_EQ(j.contains("error"), !good) << c.name << ": " << listing.output;
        if (!good) {
            EXPECT_NE(j["tensors"][0]["error"].get<std::string>().find(c.error), std::string::npos) << listing.output;
            // Both commands must give the same reason, not merely the same exit status.
            EXPECT_NE(conversion.output.find(c.error), std::string::npos) << conversion.output;
        }
    }
}

}  // namespace
