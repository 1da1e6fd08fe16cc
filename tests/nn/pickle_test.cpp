#include "nn/pickle.hpp"

#include <bit>
#include <cmath>
#include <filesystem>
#include <map>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "support/dicom_testing.hpp"
#include "support/nn_testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qrv::nn::pickle;
using namespace qrv::testing;
using namespace std::string_literals;
using qrv::testing::pk::global;
using qrv::testing::pk::i64;
using qrv::testing::pk::persid;
using qrv::testing::pk::str;

std::string bin(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

// "ok: <debug of the result>" or "err: <error chain>".
std::string run(const std::string& bytes) {
    Machine m(bytes);
    auto r = m.run();
    if (!r) return "err: " + r.error().chain();
    return "ok: " + r->debug();
}

std::string sha_of(const std::vector<float>& v) {
    return qrv::hash::sha256(std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * 4));
}

TEST(PickleMachine, OpcodeTable) {
    const std::string rebuild = global("torch._utils", "_rebuild_tensor_v2");
    const std::string storage = persid("FloatStorage", "0", 6);
    struct Case {
        const char* what;
        std::string bytes;
        std::string expect;
    };
    const std::vector<Case> cases = {
        // values
        {"LONG1 without bytes", bin({0x8a, 0x00, '.'}), "ok: Int(0)"},
        {"LONG1 0xff", bin({0x8a, 0x01, 0xff, '.'}), "ok: Int(-1)"},
        {"LONG1 sign from last byte", bin({0x8a, 0x02, 0x00, 0x80, '.'}), "ok: Int(-32768)"},
        {"LONG1 eight bytes", "\x8a\x08" + pk::le(0x0123456789abcdefULL, 8) + ".", "ok: Int(81985529216486895)"},
        {"LONG1 eight bytes, top bit", "\x8a\x08" + pk::le(0x8000000000000000ULL, 8) + ".",
         "ok: Int(-9223372036854775808)"},
        {"LONG1 nine bytes use eight", "\x8a\x09" + pk::le(5, 8) + "\x01.", "ok: Int(5)"},
        {"BININT", bin({'J', 0xfe, 0xff, 0xff, 0xff, '.'}), "ok: Int(-2)"},
        {"BININT1", bin({'K', 0xff, '.'}), "ok: Int(255)"},
        {"BININT2", bin({'M', 0xff, 0xff, '.'}), "ok: Int(65535)"},
        {"BINFLOAT big-endian", bin({'G', 0x3f, 0xf8, 0, 0, 0, 0, 0, 0, '.'}), "ok: Float(1.5)"},
        {"NONE, NEWTRUE, NEWFALSE", "(N\x88\x89t.", "ok: Tuple(None, Bool(true), Bool(false))"},
        {"TUPLE1", "K\x01\x85.", "ok: Tuple(Int(1))"},
        {"TUPLE2 in stack order", "K\x01K\x02\x86.", "ok: Tuple(Int(1), Int(2))"},
        {"TUPLE3 in stack order", "K\x01K\x02K\x03\x87.", "ok: Tuple(Int(1), Int(2), Int(3))"},
        {"EMPTY_TUPLE", ").", "ok: Tuple()"},
        {"LIST", "(K\x01l.", "ok: List(Int(1))"},
        {"APPENDS",
         "](K\x01K\x02"
         "e.",
         "ok: List(Int(1), Int(2))"},
        {"DICT drops an odd last value",
         "(K\x01K\x02K\x03"
         "d.",
         "ok: Dict(Int(1): Int(2))"},
        {"duplicate keys are kept", "}(K\x01K\x02K\x01K\x03u.", "ok: Dict(Int(1): Int(2), Int(1): Int(3))"},
        {"SETITEM", "}K\x01K\x02s.", "ok: Dict(Int(1): Int(2))"},
        {"memo copy shares the list",
         "]q\x00h\x00K\x07"s
         "a0.",
         "ok: List(Int(7))"},
        {"DUP shares the list",
         "]2K\x07"
         "a0.",
         "ok: List(Int(7))"},
        {"memo store replaces",
         "K\x01q\x00K\x02q\x00"s
         "0h\x00."s,
         "ok: Int(2)"},
        {"LONG_BINPUT and LONG_BINGET",
         "K\x09r\x05\x01\x00\x00"s
         "0j\x05\x01\x00\x00."s,
         "ok: Int(9)"},
        {"POP_MARK",
         "K\x05(K\x01K\x02"
         "1.",
         "ok: Int(5)"},
        {"POP",
         "K\x05K\x06"
         "0.",
         "ok: Int(5)"},
        {"protocol 4 framing",
         "\x80\x04\x95" + pk::le(5, 8) +
             "]\x94h\x00K\x01"s
             "a0.",
         "ok: List(Int(1))"},
        {"MEMOIZE index is the memo count",
         "K\x01q\x05K\x02\x94"
         "0h\x01.",
         "ok: Int(2)"},
        {"Str quoting",
         "\x8c\x03"
         "a\"b.",
         "ok: Str(\"a\\\"b\")"},
        {"BINUNICODE8", "\x8d" + pk::le(2, 8) + "hi.", "ok: Str(\"hi\")"},
        {"SHORT_BINSTRING",
         "U\x02"
         "ab.",
         "ok: Bytes(\"ab\")"},
        {"BINSTRING",
         "T\x02\x00\x00\x00"s
         "ab.",
         "ok: Bytes(\"ab\")"},
        {"GLOBAL keeps a carriage return", "cmod\r\nn\n.", "ok: Global(\"mod\\x0d\", \"n\")"},
        {"STACK_GLOBAL", "\x8c\x01m\x8c\x01n\x93.", "ok: Global(\"m\", \"n\")"},
        {"OrderedDict filled by SETITEMS, BUILD dropped",
         global("collections", "OrderedDict") + ")R(" + str("a") + "K\x01u}b.", "ok: Dict(Str(\"a\"): Int(1))"},
        {"unknown object takes items silently", global("builtins", "set") + ")R(K\x01K\x02uK\x03K\x04s.", "ok: Opaque"},
        {"NEWOBJ of an unknown class", global("foo", "Bar") + ")\x81.", "ok: Opaque"},
        {"eval through STACK_GLOBAL is inert",
         "\x8c\x08"
         "builtins\x8c\x04"
         "eval\x93\x8c\x02"
         "1+\x85R.",
         "ok: Opaque"},
        {"persistent storage", storage + ".", "ok: Storage(\"0\", F32, 6)"},
        {"char storage is U8", persid("CharStorage", "k", 2) + ".", "ok: Storage(\"k\", U8, 2)"},
        {"tensor", rebuild + "(" + storage + i64(2) + pk::tuple_of({2, 3}) + pk::tuple_of({3, 1}) + "tR.",
         "ok: Tensor(\"0\", F32, offset 2, shape [2, 3])"},
        // failures: reading
        {"empty input", "", "err: pickle: eof"},
        {"no STOP", "N", "err: pickle: eof"},
        {"cut operand", "J\x01\x02", "err: pickle: eof"},
        {"cut payload",
         "X\x05\x00\x00\x00"s
         "ab",
         "err: pickle: eof"},
        {"length beyond 64 bits", "\x8d" + std::string(8, '\xff') + ".", "err: pickle: eof"},
        {"cut LONG1", "\x8a\x09\x01", "err: pickle: eof"},
        {"GLOBAL without newline", "cmod", "err: pickle: eof"},
        {"GLOBAL name without newline", "cmod\nname", "err: pickle: eof"},
        {"bad utf8 in SHORT_BINUNICODE", "\x8c\x01\xff.", "err: bad utf8: invalid UTF-8 at byte 0"},
        {"surrogate in BINUNICODE",
         "X\x04\x00\x00\x00"s
         "a\xed\xa0\x80.",
         "err: bad utf8: invalid UTF-8 at byte 1"},
        {"overlong in BINUNICODE8", "\x8d" + pk::le(2, 8) + "\xc0\x80.", "err: bad utf8: invalid UTF-8 at byte 0"},
        {"bad utf8 in GLOBAL", "c\xff\nn\n.", "err: pickle: bad utf8: invalid UTF-8 at byte 0"},
        {"bytes opcode of protocol 3",
         "\x80\x02"
         "B\x01\x00\x00\x00x."s,
         "err: unsupported pickle opcode 0x42 at offset 2"},
        {"short bytes opcode",
         "\x80\x04"
         "C\x01x.",
         "err: unsupported pickle opcode 0x43 at offset 2"},
        // failures: stack
        {"STOP on empty stack", ".", "err: pickle: stack underflow"},
        {"POP on empty stack", "0", "err: pickle: stack underflow"},
        {"TUPLE2 of one", "N\x86", "err: pickle: stack underflow"},
        {"REDUCE without callable", "NR", "err: pickle: stack underflow"},
        {"BUILD on empty stack", "b", "err: pickle: stack underflow"},
        {"TUPLE without mark", "t.", "err: pickle: no mark"},
        {"POP_MARK without mark", "N1", "err: pickle: no mark"},
        {"DUP", "2", "err: DUP: empty stack"},
        {"MEMOIZE", "\x94", "err: MEMOIZE: empty stack"},
        {"BINPUT", "q\x00"s, "err: BINPUT: empty stack"},
        {"LONG_BINPUT", "r\x00\x00\x00\x00"s, "err: LONG_BINPUT: empty stack"},
        {"BINGET", "h\x00"s, "err: BINGET: missing memo"},
        {"LONG_BINGET", "j\x01\x00\x00\x00"s, "err: LONG_BINGET: missing memo"},
        {"APPEND onto no list", "NNa", "err: APPEND: no list on stack"},
        {"APPEND onto empty stack", "Na", "err: APPEND: no list on stack"},
        {"APPENDS onto no list", "N(Ne", "err: APPENDS: no list on stack"},
        {"APPENDS onto empty stack", "(e", "err: APPENDS: no list on stack"},
        {"SETITEM onto no dict", "NNNs", "err: SETITEM: no dict on stack"},
        {"SETITEM onto empty stack", "NNs", "err: SETITEM: no dict on stack"},
        {"SETITEMS onto no dict", "N(u", "err: SETITEMS: no dict on stack"},
        {"SETITEMS onto empty stack", "(u", "err: SETITEMS: no dict on stack"},
        {"STACK_GLOBAL of None", "NN\x93", "err: STACK_GLOBAL: non-string operands"},
        // failures: storages and tensors
        {"persistent id not a storage tuple", "\x8c\x01x\x85Q", "err: unsupported persistent id: Tuple(Str(\"x\"))"},
        {"persistent id of another module",
         "(" + str("storage") + global("numpy", "FloatStorage") + str("0") + str("cpu") + "K\x01tQ",
         "err: unsupported persistent id: Tuple(Str(\"storage\"), Global(\"numpy\", \"FloatStorage\"), Str(\"0\"), "
         "Str(\"cpu\"), Int(1))"},
        {"storage class", persid("BFloat16Storage", "0", 1), "err: unsupported torch storage class BFloat16Storage"},
        {"negative storage size", persid("FloatStorage", "0", -1), "err: expected non-negative int, got Int(-1)"},
        {"rebuild args not a tuple", rebuild + "NR", "err: _rebuild_tensor_v2: args not a tuple"},
        {"rebuild with 3 args", rebuild + "(K\x01K\x02K\x03tR", "err: _rebuild_tensor_v2: expected >=4 args, got 3"},
        {"rebuild arg0", rebuild + "(K\x01K\x02K\x03K\x04tR", "err: _rebuild_tensor_v2: arg0 not a storage (Int(1))"},
        {"rebuild offset", rebuild + "(" + storage + i64(-1) + pk::tuple_of({1}) + pk::tuple_of({1}) + "tR",
         "err: expected non-negative int, got Int(-1)"},
        {"rebuild shape a list", rebuild + "(" + storage + i64(0) + "]" + pk::tuple_of({1}) + "tR",
         "err: expected tuple of ints, got List()"},
        {"rebuild stride negative", rebuild + "(" + storage + i64(0) + pk::tuple_of({2}) + pk::tuple_of({-3}) + "tR",
         "err: expected non-negative int, got Int(-3)"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.bytes), c.expect) << c.what;
}

TEST(PickleMachine, LineAndPopMark) {
    Machine m(std::string_view("abc\ndef"));
    EXPECT_EQ(m.line().value(), "abc");
    EXPECT_EQ(m.position(), 4u);
    EXPECT_EQ(m.line().error().chain(), "pickle: eof");

    Machine k(std::string_view("K\x01(K\x02(K\x03K\x04"));
    EXPECT_FALSE(k.run());  // runs to the end of the input, leaving its stack
    auto top = k.pop_mark();
    ASSERT_TRUE(top);
    ASSERT_EQ(top->size(), 2u);
    EXPECT_EQ((*top)[0].debug(), "Int(3)");
    EXPECT_EQ(k.stack().size(), 3u);  // 1, Mark, 2
}

TEST(PickleMachine, AsUsizeAndTupleUsizes) {
    Machine m(std::string_view("(K\x01K\x02t(K\x01J\xff\xff\xff\xfft]"));
    EXPECT_FALSE(m.run());
    const auto& s = m.stack();
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(tuple_usizes(s[0]).value(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(tuple_usizes(s[1]).error().chain(), "expected non-negative int, got Int(-1)");
    EXPECT_EQ(tuple_usizes(s[2]).error().chain(), "expected tuple of ints, got List()");
    EXPECT_EQ(s[2].as_usize().error().chain(), "expected non-negative int, got List()");
}

// Hostile streams: nothing runs, deep and cyclic trees end without recursion or leaks.
TEST(PickleMachine, HostileStreams) {
    TempDir dir;
    const fs::path marker = dir / "marker";
    const std::string cmd = "touch " + marker.string();
    EXPECT_EQ(run(global("posix", "system") + str(cmd) + "\x85R."), "ok: Opaque");
    EXPECT_EQ(run(global("os", "system") + str(cmd) + "\x85R."), "ok: Opaque");
    EXPECT_EQ(run(global("builtins", "eval") + str("__import__('os').system('" + cmd + "')") + "\x85R."), "ok: Opaque");
    EXPECT_FALSE(fs::exists(marker));

    // A million nested lists: built, rendered (cut), and dropped.
    const std::size_t depth = 1'000'000;
    std::string deep(depth, ']');
    deep.append(depth - 1, 'a');
    deep += '.';
    auto d = run(deep);
    EXPECT_TRUE(d.starts_with("ok: List(List(List(")) << d.substr(0, 80);
    EXPECT_LE(d.size(), 4u + 200u + 3u);
    // A million marks and tuples inside each other.
    std::string marks(depth, '(');
    marks.append(depth, 't');
    marks += '.';
    EXPECT_TRUE(run(marks).starts_with("ok: Tuple(Tuple("));

    // A list that contains itself, and two lists that contain each other.
    const std::string self =
        run("]q\x00h\x00"s
            "a.");
    EXPECT_TRUE(self.starts_with("ok: List(List(List(")) << self;
    EXPECT_TRUE(self.ends_with("...")) << self;
    EXPECT_TRUE(run("]q\x00]q\x01h\x00"s
                    "a0h\x01"
                    "a.")
                    .starts_with("ok: List(List(List("));

    // A dict holding itself as a key and a value.
    EXPECT_TRUE(run("}q\x00h\x00h\x00s."s).starts_with("ok: Dict(Dict("));
}

TEST(PickleMachine, HalfWidening) {
    struct Case {
        std::uint16_t h;
        float f;
    };
    const Case cases[] = {
        {0x0000, 0.0f},
        {0x3C00, 1.0f},
        {0xC000, -2.0f},
        {0x0001, std::ldexp(1.0f, -24)},
        {0x03FF, 1023 * std::ldexp(1.0f, -24)},
        {0x0200, std::ldexp(1.0f, -15)},
        {0x8001, -std::ldexp(1.0f, -24)},
        {0x7BFF, 65504.0f},
        {0x0400, std::ldexp(1.0f, -14)},
        {0x7C00, INFINITY},
        {0xFC00, -INFINITY},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(half_to_float(c.h)), std::bit_cast<std::uint32_t>(c.f))
            << std::hex << c.h;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(half_to_float(0x8000)), 0x80000000u);
    // NaN payload shifted by 13, quiet bit not forced.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(half_to_float(0x7E00)), 0x7FC00000u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(half_to_float(0xFC01)), 0xFF802000u);
}

// ---- checkpoints written by torch ------------------------------------------------------------

nlohmann::ordered_json load_json(const fs::path& p) { return nlohmann::ordered_json::parse(read_file(p)); }

TEST(PthReader, OrganCheckpointFromTorch) {
    const fs::path ckpt = nn_data() / "organ" / "checkpoint_final.pth";
    const auto ref = load_json(nn_data() / "organ" / "checkpoint_final.json");
    auto r = PthReader::open(ckpt, "network_weights");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->root, "checkpoint_final");
    ASSERT_EQ(r->tensors.size(), 188u);
    std::size_t i = 0;
    std::map<std::string, std::string> key_of;
    for (const auto& [name, ent] : ref["tensors"].items()) {
        const auto& [got_name, meta] = r->tensors[i++];
        ASSERT_EQ(got_name, name);
        EXPECT_EQ(meta.shape, ent["shape"].get<std::vector<std::uint64_t>>()) << name;
        EXPECT_EQ(meta.dtype, Dtype::F32);
        key_of[name] = meta.storage_key;
        auto v = r->read_f32(meta);
        ASSERT_TRUE(v) << name << ": " << v.error().chain();
        EXPECT_EQ(sha_of(*v), ent["sha256"].get<std::string>()) << name;
    }
    // The decoder's view of the encoder and the blocks' module lists share their storages.
    EXPECT_EQ(key_of["decoder.encoder.stages.0.0.convs.0.conv.weight"],
              key_of["encoder.stages.0.0.convs.0.conv.weight"]);
    EXPECT_EQ(key_of["encoder.stages.1.0.convs.1.all_modules.1.bias"], key_of["encoder.stages.1.0.convs.1.norm.bias"]);

    // Other keys of the root.
    EXPECT_EQ(PthReader::open(ckpt, "optimizer_state").error().chain(), "state dict contains no tensors");
    EXPECT_EQ(PthReader::open(ckpt, "trainer_name").error().chain(), "state dict is not a dict");
    EXPECT_EQ(PthReader::open(ckpt, "nope").error().chain(), "checkpoint has no 'nope' entry");
    EXPECT_EQ(PthReader::open(ckpt, "").error().chain(), "state dict contains no tensors");
}

// Element types, views and plain values, in the protocol torch uses by default and in protocol 4.
TEST(PthReader, DtypeCheckpointFromTorch) {
    const auto ref = load_json(nn_data() / "dtypes" / "dtypes.json");
    for (const char* file : {"dtypes.pth", "dtypes_p4.pth"}) {
        SCOPED_TRACE(file);
        auto r = PthReader::open(nn_data() / "dtypes" / file, "state");
        ASSERT_TRUE(r) << r.error().chain();
        std::vector<std::string> names;
        std::map<std::string, TensorMeta> meta;
        for (const auto& [n, m] : r->tensors) {
            names.push_back(n);
            meta[n] = m;
        }
        // Nested dicts and plain numbers are passed over.
        EXPECT_EQ(names, (std::vector<std::string>{"w.f32", "w.f64", "w.f16", "w.i64", "w.base", "w.transposed",
                                                   "w.offset", "w.scalar", "w.column", "w.empty"}));
        for (const auto& [name, ent] : ref["tensors"].items()) {
            if (name == "w.i64") continue;
            auto v = r->read_f32(meta.at(name));
            ASSERT_TRUE(v) << name << ": " << v.error().chain();
            EXPECT_EQ(sha_of(*v), ent["sha256"].get<std::string>()) << name;
        }
        EXPECT_EQ(meta["w.f64"].dtype, Dtype::F64);
        EXPECT_EQ(meta["w.f16"].dtype, Dtype::F16);
        const auto halves = r->read_f32(meta["w.f16"]).value();
        const std::vector<std::uint32_t> want = {0x33800000u,
                                                 std::bit_cast<std::uint32_t>(1023 * std::ldexp(1.0f, -24)),
                                                 std::bit_cast<std::uint32_t>(65504.0f),
                                                 0x7F800000u,
                                                 0xFF800000u,
                                                 0x7FC00000u};
        ASSERT_EQ(halves.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(halves[i]), want[i]) << i;

        EXPECT_EQ(r->read_f32(meta["w.i64"]).error().chain(), "unsupported tensor dtype I64");
        EXPECT_EQ(r->read_f32(meta["w.transposed"]).error().chain(),
                  "non-contiguous tensor (storage " + meta["w.transposed"].storage_key + ")");
        EXPECT_EQ(meta["w.transposed"].stride, ref["transposed"]["stride"].get<std::vector<std::uint64_t>>());
        EXPECT_EQ(meta["w.offset"].storage_offset, ref["offset"]["storage_offset"].get<std::uint64_t>());
        EXPECT_TRUE(meta["w.scalar"].shape.empty());
        EXPECT_EQ(r->read_f32(meta["w.scalar"]).value(), std::vector<float>{-7.25f});
        EXPECT_TRUE(r->read_f32(meta["w.empty"]).value().empty());
    }
}

// LONG1 integers as torch writes them, read through the machine from the checkpoint's stream.
TEST(PthReader, LongIntegersFromTorch) {
    const auto ref = load_json(nn_data() / "dtypes" / "dtypes.json");
    const std::string pkl = read_zip_entry(nn_data() / "dtypes" / "dtypes.pth", "dtypes/data.pkl");
    Machine m(pkl);
    auto root = m.run();
    ASSERT_TRUE(root) << root.error().chain();
    const Pairs* state = nullptr;
    for (const auto& [k, v] : std::get<Value::DictV>(root->v).p->items)
        if (k.str() && *k.str() == "state") state = std::get<Value::DictV>(v.v).p;
    ASSERT_TRUE(state);
    std::map<std::string, std::int64_t> ints;
    for (const auto& [k, v] : state->items)
        if (auto* i = std::get_if<std::int64_t>(&v.v)) ints[*k.str()] = *i;
    for (const auto& [name, value] : ref["ints"].items()) EXPECT_EQ(ints.at(name), value.get<std::int64_t>()) << name;
    EXPECT_EQ(ints.at("long_nine"), ref["long_nine"].get<std::int64_t>());
}

TEST(PthReader, CheckpointsItCannotRead) {
    const auto ref = load_json(nn_data() / "dtypes" / "dtypes.json");
    auto bytes = PthReader::open(nn_data() / "dtypes" / "bytes_p4.pth", "state");
    EXPECT_EQ(bytes.error().chain(), fmt::format("unpickle checkpoint: unsupported pickle opcode 0x43 at offset {}",
                                                 ref["bytes_opcode_offset"].get<int>()));
    auto legacy = PthReader::open(nn_data() / "dtypes" / "legacy.pth", "state");
    ASSERT_FALSE(legacy);
    EXPECT_EQ(legacy.error().outer(), "checkpoint is not a zip archive");

    TempDir dir;
    auto missing = PthReader::open(dir / "none.pth", "");
    EXPECT_EQ(missing.error().chain(),
              "open checkpoint " + (dir / "none.pth").string() + ": No such file or directory");
    // A FIFO is refused at once instead of blocking the reader.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(PthReader::open(dir / "fifo", "").error().chain(),
              "open checkpoint " + (dir / "fifo").string() + ": not a regular file");
    EXPECT_EQ(PthReader::open(dir.path(), "").error().chain(),
              "open checkpoint " + dir.path().string() + ": not a regular file");
}

// ---- archives made by hand --------------------------------------------------------------------

TEST(PthReader, ArchiveLayouts) {
    TempDir dir;
    const std::string w = f32_bytes({1, 2, 3, 4, 5, 6});
    const std::string pkl = pk::state_dict({{.name = "w", .numel = 6, .offset = 1, .shape = {5}, .stride = {1}}});
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string root;  // or the error
        bool deflate = false;
    };
    const std::vector<Case> cases = {
        {"data.pkl at the top", {{"data.pkl", pkl}, {"data/0", w}}, "root="},
        {"in a folder", {{"arch/data.pkl", pkl}, {"arch/data/0", w}}, "root=arch"},
        {"trailing slashes", {{"arch//data.pkl", pkl}, {"arch/data/0", w}}, "root=arch"},
        {"first of two", {{"b/data.pkl", pkl}, {"a/data.pkl", "garbage"}, {"b/data/0", w}}, "root=b"},
        {"deflated entries", {{"z/data.pkl", pkl}, {"z/data/0", w}}, "root=z", true},
        {"no data.pkl", {{"x/data.pkl.bak", pkl}, {"mydata.pkl", pkl}}, "err: no data.pkl inside checkpoint"},
        {"root not a dict", {{"data.pkl", "N."}}, "err: checkpoint root is not a dict"},
        {"cut stream", {{"data.pkl", pkl.substr(0, pkl.size() - 1)}}, "err: unpickle checkpoint: pickle: eof"},
    };
    for (const Case& c : cases) {
        const fs::path p = dir / "c.pth";
        write_zip(p, c.entries, c.deflate);
        auto r = PthReader::open(p, c.root == "err: checkpoint root is not a dict" ? "state" : "");
        if (c.root.starts_with("err: ")) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ("err: " + r.error().chain(), c.root) << c.what;
            continue;
        }
        ASSERT_TRUE(r) << c.what << ": " << r.error().chain();
        EXPECT_EQ("root=" + r->root, c.root) << c.what;
        auto v = r->read_f32(r->tensors.at(0).second);
        ASSERT_TRUE(v) << c.what << ": " << v.error().chain();
        EXPECT_EQ(*v, (std::vector<float>{2, 3, 4, 5, 6})) << c.what;
    }
}

TEST(PthReader, StorageChecks) {
    TempDir dir;
    const std::uint64_t big = 1ULL << 62;
    struct Case {
        pk::T t;
        std::string data;
        std::string expect;  // "ok" or the error chain
    };
    const std::vector<Case> cases = {
        {{.name = "a", .numel = 3, .shape = {3, 1}, .stride = {1, 5}}, f32_bytes({1, 2, 3}), "ok"},
        {{.name = "a", .numel = 6, .shape = {2, 3}, .stride = {1, 2}},
         f32_bytes({1, 2, 3, 4, 5, 6}),
         "non-contiguous tensor (storage 0)"},
        {{.name = "a", .numel = 3, .offset = 1, .shape = {3}, .stride = {1}},
         f32_bytes({1, 2, 3}),
         "storage 0 too small: 12 < 16"},
        {{.name = "a", .cls = "LongStorage", .numel = 2, .shape = {2}, .stride = {1}},
         std::string(8, '\0'),
         "storage 0 too small: 8 < 16"},
        {{.name = "a", .cls = "LongStorage", .numel = 2, .shape = {2}, .stride = {1}},
         std::string(16, '\0'),
         "unsupported tensor dtype I64"},
        {{.name = "a", .cls = "BoolStorage", .numel = 2, .shape = {2}, .stride = {1}},
         std::string(2, '\0'),
         "unsupported tensor dtype Bool"},
        {{.name = "a", .numel = 1, .shape = {static_cast<std::int64_t>(big), 8}, .stride = {8, 1}},
         f32_bytes({1}),
         "storage 0 too small: 4 < 18446744073709551615"},
        {{.name = "a", .numel = 1, .offset = static_cast<std::int64_t>(big), .shape = {1}, .stride = {1}},
         f32_bytes({1}),
         "storage 0 too small: 4 < 18446744073709551615"},
        {{.name = "a", .key = "7", .numel = 1, .shape = {1}, .stride = {1}},
         f32_bytes({1}),
         "storage entry data/7: No such file"},
    };
    for (const Case& c : cases) {
        const fs::path p = dir / "s.pth";
        write_zip(p, {{"data.pkl", pk::state_dict({c.t})}, {"data/0", c.data}});
        auto r = PthReader::open(p, "");
        ASSERT_TRUE(r) << r.error().chain();
        auto v = r->read_f32(r->tensors.at(0).second);
        EXPECT_EQ(v ? std::string("ok") : v.error().chain(), c.expect);
    }
}

// A stream inflated from a small archive to more than any checkpoint needs is refused unread.
TEST(PthReader, InflatedStreamRefused) {
    TempDir dir;
    std::string huge((64u << 20) + 1, 'N');
    huge.back() = '.';
    write_zip(dir / "bomb.pth", {{"data.pkl", huge}}, true);
    EXPECT_LT(fs::file_size(dir / "bomb.pth"), 1u << 20);
    EXPECT_EQ(PthReader::open(dir / "bomb.pth", "").error().chain(),
              "read data.pkl: entry is larger than 67108864 bytes");
}

// libzip reports a damaged entry only on the read after its last byte: every entry is read to
// its end, so a flipped byte fails instead of passing as data.
TEST(PthReader, CorruptEntriesFail) {
    TempDir dir;
    const std::string w = f32_bytes({1.25f, 2.5f, 3.75f, 5.0f, 6.25f, 7.5f, 8.75f, 10.0f});
    const std::string pkl = pk::state_dict({{.name = "w", .numel = 8, .shape = {8}, .stride = {1}}});
    for (bool deflate : {false, true}) {
        const fs::path p = dir / "c.pth";
        write_zip(p, {{"data.pkl", pkl}, {"data/0", w}}, deflate);
        const std::string good = read_file(p);
        // Damage the storage: the stored bytes can be found in the file; a deflated one is hit
        // in the middle of its compressed data.
        std::string bad = good;
        const std::size_t at = deflate ? good.find("data/0") + 6 + 8 : good.find(w) + 5;
        ASSERT_NE(at, std::string::npos);
        bad[at] = static_cast<char>(bad[at] ^ 0x10);
        write_file(p, bad);
        auto r = PthReader::open(p, "");
        ASSERT_TRUE(r) << r.error().chain();
        auto v = r->read_f32(r->tensors[0].second);
        ASSERT_FALSE(v) << "deflate=" << deflate;
        EXPECT_EQ(v.error().contexts().back(), "read storage") << v.error().chain();

        // Damage the stream (stored, so its bytes can be found in the file).
        if (!deflate) {
            bad = good;
            const std::size_t s = good.find(pkl.substr(10, 20));
            ASSERT_NE(s, std::string::npos);
            bad[s + 3] = static_cast<char>(bad[s + 3] ^ 0x01);
            write_file(p, bad);
            auto o = PthReader::open(p, "");
            ASSERT_FALSE(o);
            EXPECT_EQ(o.error().contexts().back(), "read data.pkl") << o.error().chain();
        }
    }
}

// A directory that claims more than its entry holds is refused before the claim sizes anything:
// a tiny archive claiming a tensor of 2 or 4 GiB fails with a sentence, without allocating it.
TEST(PthReader, LyingEntrySizesAreRefusedUnallocated) {
    TempDir dir;
    struct Case {
        bool deflate;
        std::uint32_t claim;
        std::string error;
    };
    const std::vector<Case> cases = {
        {false, 1u << 31, "read storage: stored entry data/0 declares 2147483648 bytes but holds 16"},
        {true, 1u << 31,
         "read storage: entry data/0 declares 2147483648 bytes, more than its {} compressed "
         "bytes can inflate to"},
        {true, 0xFFFFFFF0u,
         "read storage: entry data/0 declares 4294967280 bytes, more than its {} compressed "
         "bytes can inflate to"},
    };
    for (const Case& c : cases) {
        const std::uint64_t floats = c.claim / 4;
        const std::string pkl = pk::state_dict({{.name = "w",
                                                 .numel = static_cast<std::int64_t>(floats),
                                                 .shape = {static_cast<std::int64_t>(floats)},
                                                 .stride = {1}}});
        const fs::path p = dir / "lying.pth";
        write_zip(p, {{"data.pkl", pkl}, {"data/0", f32_bytes({1, 2, 3, 4})}}, c.deflate);
        write_file(p, claim_entry_size(read_file(p), "data/0", c.claim));
        EXPECT_LT(fs::file_size(p), 1024u);
        auto r = PthReader::open(p, "");
        ASSERT_TRUE(r) << r.error().chain();
        auto v = r->read_f32(r->tensors.at(0).second);
        ASSERT_FALSE(v);
        std::string want = c.error;
        if (c.deflate) {
            int err = 0;
            zip_t* z = zip_open(p.c_str(), ZIP_RDONLY, &err);
            zip_stat_t st;
            ASSERT_EQ(zip_stat(z, "data/0", 0, &st), 0);
            want = fmt::format(fmt::runtime(c.error), st.comp_size);
            zip_discard(z);
        }
        EXPECT_EQ(v.error().chain(), want);
    }
    // The stream's own entry is checked the same way when the reader opens.
    const fs::path p = dir / "lying_stream.pth";
    write_zip(p, {{"data.pkl", pk::state_dict({{.name = "w", .numel = 1, .shape = {1}, .stride = {1}}})},
                  {"data/0", f32_bytes({1})}});
    write_file(p, claim_entry_size(read_file(p), "data.pkl", 1u << 31));
    auto r = PthReader::open(p, "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().chain().starts_with("read data.pkl: stored entry data.pkl declares 2147483648 bytes"))
        << r.error().chain();
}

// Memory is bounded by what the stream's size allows: containers and memo entries made by a few
// bytes each are refused with a sentence long before they reach the budget's ceiling, while the
// real checkpoints stay far inside it.
TEST(PickleMachine, MemoryBudgetFollowsTheStream) {
    std::string bomb;
    for (int i = 0; i < (768 << 10); ++i) bomb += "]\x94";
    bomb += '.';
    Machine m(bomb);
    auto r = m.run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().chain().starts_with(
        fmt::format("pickle: the stream of {} bytes needs more than {} MB of memory at offset", bomb.size(),
                    Machine::budget_for(bomb.size()) >> 20)))
        << r.error().chain();
    EXPECT_LE(m.charged(), Machine::budget_for(bomb.size()) + 1024);
    EXPECT_EQ(Machine::budget_for(std::size_t{1} << 40), Machine::kBudgetCeiling);
    EXPECT_EQ(Machine::budget_for(1000), Machine::kBudgetBase + 1000 * Machine::kBudgetPerByte);

    const std::string organ = read_zip_entry(nn_data() / "organ" / "checkpoint_final.pth", "checkpoint_final/data.pkl");
    Machine good(organ);
    ASSERT_TRUE(good.run());
    EXPECT_LT(good.charged(), Machine::budget_for(organ.size()) / 4);
}

}  // namespace
