/*
 * Turns a pickle byte stream into a tree of Values by running a stack machine, with the dtype
 * tables, half-float widening and message text that go with it. Machine::run reads one opcode at a
 * time; operands come through take or line, which advance the read position and fail at the end of
 * the input, and results go onto the stack, where later opcodes gather them into containers, memo
 * entries or calls. A tensor description takes two steps: persistent_load makes a Storage of a
 * persistent id, then reduce joins it with offset, shape and stride. Helpers add their cost to
 * charged_, and run compares the total with the budget before each opcode.
 */
#include "nn/pickle.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "nn/invariant.hpp"

namespace qrv::nn::pickle {

namespace {

constexpr std::size_t kDebugLimit = 200;

// The table is indexed by the tag's number without a range check, so its order and length must
// follow Kind, which in turn follows the variant's alternatives.
const char* kind_name(Kind k) {
    static constexpr const char* names[] = {"None", "Bool", "Int",    "Float",   "Str",    "Bytes",  "Tuple",
                                            "List", "Dict", "Global", "Storage", "Tensor", "Opaque", "Mark"};
    return names[static_cast<std::size_t>(k)];
}

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF); the offset of the
// first bad byte, or npos.
std::size_t utf8_error(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // The byte is read as unsigned, so that bytes from 0x80 up compare as 128 to 255 and not
        // as negative numbers.
        const unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // The usual range of a continuation byte; a few lead bytes tighten one end of it for the
        // second byte below.
        unsigned lo = 0x80, hi = 0xBF;
        // The lead byte gives the length; E0, ED, F0 and F4 narrow the range of the second byte.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // After E0 a second byte under A0 would encode a value below U+0800, which fits in two
            // bytes: E0 80 80 is an overlong zero.
            if (c == 0xE0) lo = 0xA0;
            // ED A0 80 would be U+D800, the first surrogate, so the second byte has to stop at 9F.
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            // F4 8F BF BF is U+10FFFF, the last code point, so a second byte of 90 or more lies
            // past the end of Unicode.
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Stray continuation bytes (80 to BF), C0 and C1, which could only start overlong
            // forms, and F5 and above all end up here.
            return i;
        }
        // The length is checked before the continuation bytes are read. A sequence cut short by
        // the end of the text is reported at its lead byte: "a" followed by E2 82 gives offset 1.
        if (n - i < len) return i;
        if (p[i + 1] < lo || p[i + 1] > hi) return i;
        for (std::size_t k = 2; k < len; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
        i += len;
    }
    return std::string_view::npos;
}

Status check_utf8(std::string_view s) {
    const std::size_t bad = utf8_error(s);
    if (bad != std::string_view::npos) return fail("invalid UTF-8 at byte {}", bad);
    return {};
}

// Appends s in quotes, with quotes and backslashes escaped and every byte outside printable ASCII
// written in hex, so a newline becomes \x0a. The limit applies to the whole of out, not to s
// alone; once it is passed the closing quote is left off, as debug cuts the text there anyway.
void quoted(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        if (out.size() > kDebugLimit) return;
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7F) {
            out += fmt::format("\\x{:02x}", u);
        } else {
            out += c;
        }
    }
    out += '"';
}

// Renders with a budget: stops as soon as the text is past the limit, so self-containing or
// deeply nested containers end after a bounded amount of work and recursion.
void render(std::string& out, const Value& v) {
    // This test bounds the recursion. Each nested container adds at least five characters, as in
    // "List(", before it descends, so starting from an empty text a list that contains itself is
    // entered at most 41 times.
    if (out.size() > kDebugLimit) return;
    const Kind k = v.kind();
    out += kind_name(k);
    auto seq = [&](const std::vector<Value>& items) {
        out += '(';
        // The limit is tested per element too, so that a wide container ends its loop early
        // instead of visiting each remaining item.
        for (std::size_t i = 0; i < items.size() && out.size() <= kDebugLimit; ++i) {
            if (i) out += ", ";
            render(out, items[i]);
        }
        out += ')';
    };
    // Kinds without a branch here (None, Opaque, Mark) carry no payload and are shown by their
    // name alone.
    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, bool>)
                out += p ? "(true)" : "(false)";
            else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>)
                out += fmt::format("({})", p);
            else if constexpr (std::is_same_v<T, Value::StrV> || std::is_same_v<T, Value::BytesV>) {
                out += '(';
                quoted(out, *p.s);
                out += ')';
            } else if constexpr (std::is_same_v<T, Value::TupleV> || std::is_same_v<T, Value::ListV>) {
                seq(p.p->items);
            } else if constexpr (std::is_same_v<T, Value::DictV>) {
                out += '(';
                for (std::size_t i = 0; i < p.p->items.size() && out.size() <= kDebugLimit; ++i) {
                    if (i) out += ", ";
                    render(out, p.p->items[i].first);
                    out += ": ";
                    render(out, p.p->items[i].second);
                }
                out += ')';
            } else if constexpr (std::is_same_v<T, Value::GlobalV>) {
                out += '(';
                quoted(out, *p.module);
                out += ", ";
                quoted(out, *p.name);
                out += ')';
            } else if constexpr (std::is_same_v<T, Value::StorageV>) {
                out += '(';
                quoted(out, *p.key);
                out += fmt::format(", {}, {})", dtype_name(p.dtype), p.numel);
            } else if constexpr (std::is_same_v<T, Value::TensorV>) {
                out += '(';
                quoted(out, p.meta->storage_key);
                out += fmt::format(", {}, offset {}, shape [{}])", dtype_name(p.meta->dtype), p.meta->storage_offset,
                                   fmt::join(p.meta->shape, ", "));
            }
        },
        v.v);
}

// The little-endian integer held in a field of exactly its width (as take() cuts it).
template <class T>
T load_le(std::string_view field) {
    if (field.size() != sizeof(T))
        broken_invariant(fmt::format("pickle: a {}-byte integer read from a {}-byte field", sizeof(T), field.size()));
    T v;
    // Copying the bytes avoids a misaligned read, since a field can start at any offset of the
    // stream.
    std::memcpy(&v, field.data(), field.size());
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
}

// Maps a storage class name, without its module, to the element type. The match is exact, and an
// unknown name is an error and not a default, because a wrong element size would misread the data.
// allowed_global uses the same table, so a class added here also stops being listed as foreign.
Result<Dtype> storage_dtype(std::string_view cls) {
    static constexpr std::pair<std::string_view, Dtype> table[] = {
        {"FloatStorage", Dtype::F32}, {"DoubleStorage", Dtype::F64}, {"HalfStorage", Dtype::F16},
        {"LongStorage", Dtype::I64},  {"IntStorage", Dtype::I32},    {"ShortStorage", Dtype::I16},
        {"ByteStorage", Dtype::U8},   {"CharStorage", Dtype::U8},    {"BoolStorage", Dtype::Bool},
    };
    for (auto& [name, d] : table)
        if (name == cls) return d;
    return fail("unsupported torch storage class {}", cls);
}

}  // namespace

std::string_view dtype_name(Dtype d) {
    switch (d) {
        case Dtype::F32: return "F32";
        case Dtype::F64: return "F64";
        case Dtype::F16: return "F16";
        case Dtype::I64: return "I64";
        case Dtype::I32: return "I32";
        case Dtype::I16: return "I16";
        case Dtype::U8: return "U8";
        case Dtype::Bool: return "Bool";
    }
    // Reached only by a value outside the enumerators, which a cast from a raw byte could produce.
    return "?";
}

std::size_t dtype_size(Dtype d) {
    switch (d) {
        case Dtype::F64:
        case Dtype::I64: return 8;
        case Dtype::F32:
        case Dtype::I32: return 4;
        case Dtype::F16:
        case Dtype::I16: return 2;
        case Dtype::U8:
        case Dtype::Bool: return 1;
    }
    return 1;
}

// Splits the half into 1 sign, 5 exponent and 10 mantissa bits and rebuilds them in the float's
// layout of 1, 8 and 23. No rounding occurs, since each half value has an exact float.
float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exp = (h >> 10) & 0x1Fu;
    std::uint32_t mant = h & 0x3FFu;
    std::uint32_t bits;
    if (exp == 0x1F) {
        // Infinity and NaN: the exponent becomes all ones, and the mantissa moves up by 23 - 10 =
        // 13 bits, which leaves it zero for infinity and nonzero for NaN.
        bits = sign | 0x7F800000u | (mant << 13);
    } else if (exp != 0) {
        // The exponent bias goes from 15 to 127, hence + 112. For 0x3C00 the exponent is 15, which
        // becomes 127, and the result is 0x3F800000, or 1.0.
        bits = sign | ((exp + 112) << 23) | (mant << 13);
    } else if (mant == 0) {
        // Zero keeps its sign, so 0x8000 gives -0.0.
        bits = sign;
    } else {
        // A subnormal half is a normal float, so its mantissa is shifted until the leading bit
        // reaches bit 9. The smallest, 0x0001, takes 9 shifts and gets exponent 112 - 9 = 103,
        // which is 2^(103 - 127) = 2^-24. The loop ends because a zero mantissa was handled above.
        std::uint32_t shifts = 0;
        while ((mant & 0x200u) == 0) {
            mant <<= 1;
            ++shifts;
        }
        // The leading bit (bit 9 after the shifts) becomes the implicit one; the 9 bits below it
        // are the top of the mantissa.
        bits = sign | ((112 - shifts) << 23) | ((mant & 0x1FFu) << 14);
    }
    return std::bit_cast<float>(bits);
}

// ---- Value ---------------------------------------------------------------------------------

Result<std::uint64_t> Value::as_usize() const {
    // A Bool is a separate alternative of the variant, so True is refused here and not read as 1.
    if (const auto* i = std::get_if<std::int64_t>(&v); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    return fail("expected non-negative int, got {}", debug());
}

std::string Value::debug() const {
    std::string out;
    render(out, *this);
    // render tests the limit between steps and can overshoot it, so the text is trimmed here; the
    // result is at most 200 characters plus the dots.
    if (out.size() > kDebugLimit) {
        out.resize(kDebugLimit);
        out += "...";
    }
    return out;
}

const std::string* Value::str() const {
    if (const auto* s = std::get_if<StrV>(&v)) return s->s.get();
    return nullptr;
}

// An empty tuple gives an empty vector, which as a shape means a scalar. A List is refused even if
// it holds the same numbers, and the first unsuitable element fails the whole call.
Result<std::vector<std::uint64_t>> tuple_usizes(const Value& v) {
    const auto* t = std::get_if<Value::TupleV>(&v.v);
    if (!t) return fail("expected tuple of ints, got {}", v.debug());
    std::vector<std::uint64_t> out;
    out.reserve(t->p->items.size());
    for (const Value& e : t->p->items) {
        QRV_TRY(const std::uint64_t n, e.as_usize());
        out.push_back(n);
    }
    return out;
}

// ---- Machine -------------------------------------------------------------------------------

namespace {
// What one allocation of each sort costs at most, with the allocator's own bookkeeping: a value
// slot (on the stack or in a container, twice for a vector's growth), a container, a memo entry,
// a shared text beyond its characters.
constexpr std::size_t kValueCost = 2 * sizeof(Value);
constexpr std::size_t kContainerCost = sizeof(Pairs) + 2 * sizeof(void*) + 32;
constexpr std::size_t kMemoCost = sizeof(Value) + 64;
constexpr std::size_t kTextCost = sizeof(std::string) + 48;
}  // namespace

// The test divides instead of multiplying, so a huge stream size cannot overflow. A stream of 1 MB
// gets 32 + 128 = 160 MB; from 480 / 128 = 3.75 MB on, the result stays at the 512 MB ceiling.
std::size_t Machine::budget_for(std::size_t stream_bytes) {
    const std::size_t per = stream_bytes > (kBudgetCeiling - kBudgetBase) / kBudgetPerByte
                                ? kBudgetCeiling - kBudgetBase
                                : stream_bytes * kBudgetPerByte;
    return kBudgetBase + per;
}

// The machine owns the container through a unique_ptr, so the returned pointer stays valid when
// seqs_ grows and until the machine is destroyed. The charge is only added here; run tests it
// before the next opcode.
Seq* Machine::new_seq() {
    charged_ += kContainerCost;
    seqs_.push_back(std::make_unique<Seq>());
    return seqs_.back().get();
}

Pairs* Machine::new_pairs() {
    charged_ += kContainerCost;
    pairs_.push_back(std::make_unique<Pairs>());
    return pairs_.back().get();
}

// Copies the text once out of the input and charges it once; Values that are duplicated or
// memoized afterwards share that one string.
std::shared_ptr<const std::string> Machine::share(std::string_view s) {
    charged_ += kTextCost + s.size();
    return std::make_shared<const std::string>(s);
}

Result<Value> Machine::pop() {
    if (stack_.empty()) return fail("pickle: stack underflow");
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return v;
}

Result<std::string_view> Machine::take(std::uint64_t n) {
    // n comes from the stream and can be any 64-bit number, so it is compared with what is left;
    // pos_ + n could wrap around and pass. On failure the position does not move.
    if (pos_ > input_.size() || n > input_.size() - pos_) return fail("pickle: eof");
    // The result is a view into the input, not a copy, so callers convert it or pass it to share
    // if it has to last.
    std::string_view s = input_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
}

Result<std::string> Machine::line() {
    if (pos_ >= input_.size()) return fail("pickle: eof");
    const std::size_t nl = input_.find('\n', pos_);
    if (nl == std::string_view::npos) return fail("pickle: eof");
    std::string_view s = input_.substr(pos_, nl - pos_);
    if (auto ok = check_utf8(s); !ok) return std::unexpected(std::move(ok.error()).context("pickle: bad utf8"));
    // The newline is skipped but not returned, and the position moves only after the text has
    // passed the UTF-8 check.
    pos_ = nl + 1;
    return std::string(s);
}

Result<std::vector<Value>> Machine::pop_mark() {
    // Searches from the top, so that with nested groups the innermost Mark is the one that closes.
    // For a stack of List, Mark, 1, 2 it returns 1, 2 and leaves List on top, where APPENDS
    // expects it. Without a Mark the stack is left as it was.
    for (std::size_t i = stack_.size(); i-- > 0;) {
        if (stack_[i].kind() == Kind::Mark) {
            std::vector<Value> out(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                                   std::make_move_iterator(stack_.end()));
            // Drops the moved-from values together with the Mark itself, which sits at index i.
            stack_.resize(i);
            return out;
        }
    }
    return fail("pickle: no mark");
}

// Decides what goes on the foreign list, not what gets a meaning: reduce has its own, shorter set
// of names. Both module and name must match exactly.
bool allowed_global(std::string_view module, std::string_view name) {
    if (module == "collections") return name == "OrderedDict";
    if (module == "torch._utils")
        return name == "_rebuild_tensor_v2" || name == "_rebuild_tensor" || name == "_rebuild_parameter" ||
               name == "_rebuild_parameter_with_state";
    if (module == "torch") return storage_dtype(name).has_value() || name == "Size" || name == "device";
    return false;
}

// Called for each global when it is named, before anything tries to use it, so a name shows up in
// the list even if the stream never calls it. Listing a name does not stop the run.
void Machine::note_global(const std::string& module, const std::string& name) {
    if (allowed_global(module, name)) return;
    // Bounded: a stream naming thousands of globals is listed by its first ones.
    constexpr std::size_t kListed = 64;
    std::string full = module + "." + name;
    if (foreign_.size() < kListed && std::find(foreign_.begin(), foreign_.end(), full) == foreign_.end()) {
        charged_ += kTextCost + full.size();
        foreign_.push_back(std::move(full));
    }
}

// Expects a tuple of a tag, a storage class, a key, an item that is not looked at, and an element
// count. For example ("storage", torch.FloatStorage, "0", "cpu", 12) becomes a Storage with key
// "0", dtype F32 and 12 elements. Nothing is read from the archive here.
Result<Value> Machine::persistent_load(const Value& pid) {
    const auto* t = std::get_if<Value::TupleV>(&pid.v);
    const Value::GlobalV* g = nullptr;
    bool ok = false;
    if (t && t->p->items.size() >= 5) {
        const auto& it = t->p->items;
        const std::string* tag = it[0].str();
        g = std::get_if<Value::GlobalV>(&it[1].v);
        // All of the conditions are gathered first, so that one message covers each malformed
        // form. The length test above has to come before these index accesses.
        ok = tag && *tag == "storage" && g && *g->module == "torch" && it[2].str();
    }
    if (!ok) return fail("unsupported persistent id: {}", pid.debug());
    const auto& it = t->p->items;
    QRV_TRY(const Dtype dtype, storage_dtype(*g->name));
    QRV_TRY(const std::uint64_t numel, it[4].as_usize());
    // The key was confirmed to be a Str above, so std::get cannot throw; its text is shared, not
    // copied.
    return Value{Value::StorageV{std::get<Value::StrV>(it[2].v).s, dtype, numel}};
}

Result<Value> Machine::reduce(const Value& callable, const Value& args) {
    const auto* g = std::get_if<Value::GlobalV>(&callable.v);
    // The arguments are ignored: the dictionary starts empty and is filled by later SETITEM or
    // SETITEMS opcodes.
    if (g && *g->module == "collections" && *g->name == "OrderedDict") return Value{Value::DictV{new_pairs()}};
    if (g && *g->module == "torch._utils" && *g->name == "_rebuild_tensor_v2") {
        const auto* t = std::get_if<Value::TupleV>(&args.v);
        if (!t) return fail("_rebuild_tensor_v2: args not a tuple");
        const auto& it = t->p->items;
        // The four needed arguments are storage, offset, shape and stride, in this order; further
        // ones are accepted and ignored.
        if (it.size() < 4) return fail("_rebuild_tensor_v2: expected >=4 args, got {}", it.size());
        const auto* s = std::get_if<Value::StorageV>(&it[0].v);
        if (!s) return fail("_rebuild_tensor_v2: arg0 not a storage ({})", it[0].debug());
        auto meta = std::make_shared<TensorMeta>();
        // Offset, shape and stride are recorded as the stream gives them. They are not compared
        // with each other or with the storage's element count at this point.
        QRV_TRY(meta->storage_offset, it[1].as_usize());
        QRV_TRY(meta->shape, tuple_usizes(it[2]));
        QRV_TRY(meta->stride, tuple_usizes(it[3]));
        meta->storage_key = *s->key;
        meta->dtype = s->dtype;
        meta->storage_numel = s->numel;
        return Value{Value::TensorV{std::move(meta)}};
    }
    // Anything else (every other global, whatever it names) is never called: it stays inert.
    return Value{Value::OpaqueV{}};
}

Result<Value> Machine::run() {
    for (;;) {
        // Running out of input before STOP is an error, so a truncated stream does not yield a
        // partial tree.
        if (pos_ >= input_.size()) return fail("pickle: eof");
        // Every opcode leaves at most one more value on the stack or in a container.
        charged_ += kValueCost;
        // The test runs before the opcode, so what one opcode charges is judged when the next one
        // starts. This also bounds streams of opcodes that are one byte long and allocate much
        // more than that.
        if (charged_ > budget_)
            return fail("pickle: the stream of {} bytes needs more than {} MB of memory at offset {}", input_.size(),
                        budget_ >> 20, pos_);
        // Kept for the message about an unknown opcode, as pos_ has moved on by then.
        const std::size_t at = pos_;
        const auto op = static_cast<unsigned char>(input_[pos_++]);
        switch (op) {
            case 0x28: stack_.push_back(Value{Value::MarkV{}}); break;  // MARK
            case 0x29: stack_.push_back(Value{Value::TupleV{new_seq()}}); break;  // EMPTY_TUPLE
            case 0x2E: return pop();  // STOP
            case 0x30: QRV_CHECK(pop()); break;  // POP
            case 0x31: QRV_CHECK(pop_mark()); break;  // POP_MARK
            case 0x32:  // DUP
                if (stack_.empty()) return fail("DUP: empty stack");
                // Copying a container Value copies its pointer, so both stack entries refer to the
                // same list or dictionary.
                stack_.push_back(stack_.back());
                break;
            case 0x47: {  // BINFLOAT, big-endian
                QRV_TRY(auto b, take(8));
                std::uint64_t u = 0;
                // The first byte is the most significant, so the value is built by shifting
                // instead of with load_le; 3F F0 followed by six zero bytes gives 1.0.
                for (char c : b) u = (u << 8) | static_cast<unsigned char>(c);
                stack_.push_back(Value{std::bit_cast<double>(u)});
                break;
            }
            case 0x4A: {  // BININT
                QRV_TRY(auto b, take(4));
                // Read as signed and then widened, so FF FF FF FF is -1. The one-byte and two-byte
                // forms below are unsigned: FF FF is 65535.
                stack_.push_back(Value{static_cast<std::int64_t>(load_le<std::int32_t>(b))});
                break;
            }
            case 0x4B: {  // BININT1
                QRV_TRY(auto b, take(1));
                stack_.push_back(Value{static_cast<std::int64_t>(static_cast<unsigned char>(b[0]))});
                break;
            }
            case 0x4D: {  // BININT2
                QRV_TRY(auto b, take(2));
                stack_.push_back(Value{static_cast<std::int64_t>(load_le<std::uint16_t>(b))});
                break;
            }
            case 0x4E: stack_.push_back(Value{Value::NoneV{}}); break;  // NONE
            case 0x51: {  // BINPERSID
                QRV_TRY(Value pid, pop());
                QRV_TRY(Value loaded, persistent_load(pid));
                stack_.push_back(std::move(loaded));
                break;
            }
            case 0x52:    // REDUCE
            case 0x81: {  // NEWOBJ
                // The arguments lie above the callable, so they are popped first. Both opcodes get
                // the same treatment, and no class is instantiated for NEWOBJ.
                QRV_TRY(Value args, pop());
                QRV_TRY(Value callable, pop());
                QRV_TRY(Value reduced, reduce(callable, args));
                stack_.push_back(std::move(reduced));
                break;
            }
            case 0x54:    // BINSTRING
            case 0x55: {  // SHORT_BINSTRING
                QRV_TRY(auto n, take(op == 0x54 ? 4 : 1));
                // The single length byte goes through unsigned char, so that lengths from 128 to
                // 255 do not turn negative and then huge.
                const std::uint64_t len = op == 0x54 ? load_le<std::uint32_t>(n) : static_cast<unsigned char>(n[0]);
                QRV_TRY(auto s, take(len));
                // These bytes have no declared encoding, so they are not checked as UTF-8 and
                // become Bytes. As str() returns nullptr for Bytes, such a text cannot serve as a
                // storage tag or key.
                stack_.push_back(Value{Value::BytesV{share(s)}});
                break;
            }
            case 0x58:    // BINUNICODE
            case 0x8C:    // SHORT_BINUNICODE
            case 0x8D: {  // BINUNICODE8
                // The three opcodes differ only in the width of their length field. An 8-byte
                // length can claim any size, but take refuses it before memory is allocated.
                const std::size_t width = op == 0x58 ? 4 : op == 0x8C ? 1 : 8;
                QRV_TRY(auto n, take(width));
                const std::uint64_t len = width == 4   ? load_le<std::uint32_t>(n)
                                          : width == 1 ? static_cast<unsigned char>(n[0])
                                                       : load_le<std::uint64_t>(n);
                QRV_TRY(auto s, take(len));
                if (auto ok = check_utf8(s); !ok) return std::unexpected(std::move(ok.error()).context("bad utf8"));
                stack_.push_back(Value{Value::StrV{share(s)}});
                break;
            }
            case 0x5D: stack_.push_back(Value{Value::ListV{new_seq()}}); break;  // EMPTY_LIST
            case 0x61: {  // APPEND
                QRV_TRY(Value v, pop());
                // The list stays on the stack and is changed through its pointer, so a copy in the
                // memo or inside another container sees the new element too.
                auto* l = stack_.empty() ? nullptr : std::get_if<Value::ListV>(&stack_.back().v);
                if (!l) return fail("APPEND: no list on stack");
                l->p->items.push_back(std::move(v));
                break;
            }
            // The object that the state belonged to lies beneath it and stays on the stack
            // unchanged.
            case 0x62: QRV_CHECK(pop()); break;  // BUILD: the state is dropped
            case 0x63: {  // GLOBAL
                // The module line comes first in the stream and the name second, so the two reads
                // must keep this order.
                QRV_TRY(auto module, line());
                QRV_TRY(auto name, line());
                note_global(module, name);
                stack_.push_back(Value{Value::GlobalV{share(module), share(name)}});
                break;
            }
            case 0x64: {  // DICT
                QRV_TRY(auto vals, pop_mark());
                Pairs* d = new_pairs();
                d->items.reserve(vals.size() / 2);
                // Values alternate between key and value, bottom first. Pairs are appended without
                // looking for an equal key, so a repeated key appears twice, in stream order.
                for (std::size_t i = 0; i + 1 < vals.size(); i += 2)
                    d->items.emplace_back(std::move(vals[i]), std::move(vals[i + 1]));
                stack_.push_back(Value{Value::DictV{d}});
                break;
            }
            case 0x65: {  // APPENDS
                QRV_TRY(auto vals, pop_mark());
                // The list is looked up after pop_mark, because only then is it on top of the
                // stack again. An empty group between Mark and APPENDS adds nothing.
                auto* l = stack_.empty() ? nullptr : std::get_if<Value::ListV>(&stack_.back().v);
                if (!l) return fail("APPENDS: no list on stack");
                for (auto& v : vals) l->p->items.push_back(std::move(v));
                break;
            }
            case 0x68:    // BINGET
            case 0x6A: {  // LONG_BINGET
                QRV_TRY(auto b, take(op == 0x68 ? 1 : 4));
                const std::uint32_t idx = op == 0x68 ? static_cast<unsigned char>(b[0]) : load_le<std::uint32_t>(b);
                auto it = memo_.find(idx);
                if (it == memo_.end()) return fail("{}: missing memo", op == 0x68 ? "BINGET" : "LONG_BINGET");
                // The entry stays in the memo and can be fetched again; for a container the copy
                // points to the same object.
                stack_.push_back(it->second);
                break;
            }
            case 0x6C: {  // LIST
                QRV_TRY(auto vals, pop_mark());
                Seq* s = new_seq();
                s->items = std::move(vals);
                stack_.push_back(Value{Value::ListV{s}});
                break;
            }
            case 0x71:    // BINPUT
            case 0x72: {  // LONG_BINPUT
                QRV_TRY(auto b, take(op == 0x71 ? 1 : 4));
                const std::uint32_t idx = op == 0x71 ? static_cast<unsigned char>(b[0]) : load_le<std::uint32_t>(b);
                if (stack_.empty()) return fail("{}: empty stack", op == 0x71 ? "BINPUT" : "LONG_BINPUT");
                charged_ += kMemoCost;
                // The value remains on the stack and an index already in use is overwritten. Since
                // the copy shares the container, a list can be memoized while empty and filled
                // later, and can even come to contain itself.
                memo_.insert_or_assign(idx, stack_.back());
                break;
            }
            case 0x73: {  // SETITEM
                // The value was pushed after its key, so it comes off first.
                QRV_TRY(Value v, pop());
                QRV_TRY(Value k, pop());
                if (stack_.empty()) return fail("SETITEM: no dict on stack");
                // A dictionary gets the pair. An Opaque accepts it and drops it, so that items set
                // on an object that was not built do not end the run; other targets are an error.
                if (auto* d = std::get_if<Value::DictV>(&stack_.back().v))
                    d->p->items.emplace_back(std::move(k), std::move(v));
                else if (stack_.back().kind() != Kind::Opaque)
                    return fail("SETITEM: no dict on stack");
                break;
            }
            case 0x74: {  // TUPLE
                QRV_TRY(auto vals, pop_mark());
                Seq* s = new_seq();
                s->items = std::move(vals);
                // TupleV holds a pointer to const, so unlike a list the tuple gets no further
                // elements once it is pushed.
                stack_.push_back(Value{Value::TupleV{s}});
                break;
            }
            case 0x75: {  // SETITEMS
                QRV_TRY(auto vals, pop_mark());
                if (stack_.empty()) return fail("SETITEMS: no dict on stack");
                if (auto* d = std::get_if<Value::DictV>(&stack_.back().v)) {
                    for (std::size_t i = 0; i + 1 < vals.size(); i += 2)
                        d->p->items.emplace_back(std::move(vals[i]), std::move(vals[i + 1]));
                } else if (stack_.back().kind() != Kind::Opaque) {
                    return fail("SETITEMS: no dict on stack");
                }
                break;
            }
            case 0x7D: stack_.push_back(Value{Value::DictV{new_pairs()}}); break;  // EMPTY_DICT
            case 0x80: QRV_CHECK(take(1)); break;  // PROTO
            case 0x85:    // TUPLE1
            case 0x86:    // TUPLE2
            case 0x87: {  // TUPLE3
                // The opcodes are consecutive, so 0x86 - 0x84 = 2 elements. These forms use no
                // Mark and take that many values from the top, keeping their order; the size test
                // below keeps the iterators inside the stack.
                const std::size_t n = op - 0x84u;
                if (stack_.size() < n) return fail("pickle: stack underflow");
                Seq* s = new_seq();
                s->items.assign(std::make_move_iterator(stack_.end() - static_cast<std::ptrdiff_t>(n)),
                                std::make_move_iterator(stack_.end()));
                stack_.resize(stack_.size() - n);
                stack_.push_back(Value{Value::TupleV{s}});
                break;
            }
            case 0x88: stack_.push_back(Value{true}); break;   // NEWTRUE
            case 0x89: stack_.push_back(Value{false}); break;  // NEWFALSE
            case 0x8A: {  // LONG1
                QRV_TRY(auto nb, take(1));
                const std::size_t n = static_cast<unsigned char>(nb[0]);
                QRV_TRY(auto b, take(n));
                // The integer is little-endian two's complement of n bytes, and n = 0 means zero.
                std::uint64_t u = 0;
                const std::size_t used = n < 8 ? n : 8;
                for (std::size_t i = 0; i < used; ++i)
                    u |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])) << (8 * i);
                // Extends the sign of a short number: a single FF gives 0xFF, and setting the bits
                // from 8 up makes it -1, while FF 00 stays 255. Eight bytes already fill the
                // integer, and a shift by 64 would be undefined, hence used < 8.
                if (used > 0 && used < 8 && (static_cast<unsigned char>(b[used - 1]) & 0x80))
                    u |= ~std::uint64_t{0} << (8 * used);
                stack_.push_back(Value{static_cast<std::int64_t>(u)});
                break;
            }
            case 0x93: {  // STACK_GLOBAL
                // The name is on top with the module below it, the reverse of the order in which
                // GLOBAL reads them.
                QRV_TRY(Value name, pop());
                QRV_TRY(Value module, pop());
                const auto* n = std::get_if<Value::StrV>(&name.v);
                const auto* m = std::get_if<Value::StrV>(&module.v);
                if (!n || !m) return fail("STACK_GLOBAL: non-string operands");
                note_global(*m->s, *n->s);
                // Reuses the texts the two operands already hold, so no further text is allocated
                // or charged.
                stack_.push_back(Value{Value::GlobalV{m->s, n->s}});
                break;
            }
            case 0x94: {  // MEMOIZE
                if (stack_.empty()) return fail("MEMOIZE: empty stack");
                // The next index is the memo's size, so past this point the cast to 32 bits would
                // wrap and overwrite entry 0.
                if (memo_.size() > std::numeric_limits<std::uint32_t>::max()) return fail("MEMOIZE: memo full");
                charged_ += kMemoCost;
                // The index is implicit: into an empty memo the first MEMOIZE writes 0 and the
                // next one 1, which are the numbers BINGET then refers to.
                memo_.insert_or_assign(static_cast<std::uint32_t>(memo_.size()), stack_.back());
                break;
            }
            // The 8-byte frame length is skipped, since the whole input is in memory and the
            // framed opcodes simply follow. The protocol number after PROTO is likewise read and
            // ignored.
            case 0x95: QRV_CHECK(take(8)); break;  // FRAME
            // An unknown opcode cannot be skipped, because the length of its operand is unknown
            // and the bytes after it would be taken for opcodes.
            default: return fail("unsupported pickle opcode 0x{:02x} at offset {}", op, at);
        }
    }
}

}  // namespace qrv::nn::pickle
