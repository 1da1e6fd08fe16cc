// Reading PyTorch zip checkpoints without the runtime that wrote them: a small pickle interpreter
// that understands only the opcodes such checkpoints use and never executes anything it names,
// and a reader that lists the tensors of the state dictionary and reads any one as 32-bit floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

struct zip;

namespace qrv::nn::pickle {

// Element type of a tensor storage (one-byte code).
enum class Dtype : std::uint8_t { F32 = 0, F64 = 1, F16 = 2, I64 = 3, I32 = 4, I16 = 5, U8 = 6, Bool = 7 };

// "F32", "F64", …: the dtype's text in messages.
std::string_view dtype_name(Dtype d);
// Bytes per element.
std::size_t dtype_size(Dtype d);

// What the stream says about one tensor.
struct TensorMeta {
    std::string storage_key;
    Dtype dtype = Dtype::F32;
    std::uint64_t storage_numel = 0;   // as declared by the stream; recorded only
    std::uint64_t storage_offset = 0;  // in elements
    std::vector<std::uint64_t> shape;  // outermost first; empty = scalar
    std::vector<std::uint64_t> stride; // in elements, outermost first
};

// Exact widening of an IEEE half-precision value to a 32-bit float (NaN payloads kept).
float half_to_float(std::uint16_t h);

struct Value;

// Containers live in the arena of the machine that made them: a Value holds a plain pointer, so
// copies share identity (an APPEND through one copy is seen through all), cycles cost nothing, and
// dropping the machine frees every container without recursion.
struct Seq {
    std::vector<Value> items;
};
struct Pairs {
    std::vector<std::pair<Value, Value>> items;  // insertion order, keys not unique
};

enum class Kind : std::uint8_t {
    None = 0,
    Bool,
    Int,
    Float,
    Str,
    Bytes,
    Tuple,
    List,
    Dict,
    Global,
    Storage,
    Tensor,
    Opaque,
    Mark
};

// One node of the unpickled tree. Valid as long as the Machine that produced it.
struct Value {
    struct NoneV {};
    struct StrV {
        std::shared_ptr<const std::string> s;
    };
    struct BytesV {
        std::shared_ptr<const std::string> s;
    };
    struct TupleV {
        const Seq* p;
    };
    struct ListV {
        Seq* p;
    };
    struct DictV {
        Pairs* p;
    };
    struct GlobalV {
        std::shared_ptr<const std::string> module, name;
    };
    struct StorageV {
        std::shared_ptr<const std::string> key;
        Dtype dtype;
        std::uint64_t numel;
    };
    struct TensorV {
        std::shared_ptr<const TensorMeta> meta;
    };
    struct OpaqueV {};
    struct MarkV {};
    // Alternatives in the order of the Kind tags.
    using Payload = std::variant<NoneV, bool, std::int64_t, double, StrV, BytesV, TupleV, ListV, DictV, GlobalV,
                                 StorageV, TensorV, OpaqueV, MarkV>;
    Payload v;

    Kind kind() const { return static_cast<Kind>(v.index()); }
    // A non-negative Int as a size; anything else fails with "expected non-negative int, got {}".
    Result<std::uint64_t> as_usize() const;
    // Kind name and payload, e.g. `Str("storage")`, `Tuple(Int(1), Int(2))`; cut at 200 characters.
    std::string debug() const;
    // The text of a Str, or nullptr.
    const std::string* str() const;
};

// The elements of a Tuple of non-negative Ints.
Result<std::vector<std::uint64_t>> tuple_usizes(const Value& v);

// The interpreter. Every value, container, memo entry and text it makes is charged against a
// memory budget that the stream's size sets (kBudgetPerByte per byte over a base, never past
// kBudgetCeiling): a short stream of container and memo opcodes is refused with a sentence instead
// of growing without bound.
class Machine {
public:
    static constexpr std::size_t kBudgetBase = std::size_t{32} << 20;
    static constexpr std::size_t kBudgetPerByte = 128;
    static constexpr std::size_t kBudgetCeiling = std::size_t{512} << 20;

    explicit Machine(std::string_view input) : input_(input), budget_(budget_for(input.size())) {}
    static std::size_t budget_for(std::size_t stream_bytes);
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Interprets from the current position up to STOP and returns the value STOP pops.
    Result<Value> run();
    // The text up to the next newline; the position moves past it.
    Result<std::string> line();
    // The meaning of a call in the stream (REDUCE, NEWOBJ).
    Result<Value> reduce(const Value& callable, const Value& args);
    // Removes the topmost Mark and everything above it; returns the values above it, bottom first.
    Result<std::vector<Value>> pop_mark();

    // Every global the stream named that a checkpoint's tensors and dictionaries do not need (a
    // function, a class of a program), as "module.name", each once, in the order first named. None
    // of them is ever called; a caller that converts the file refuses it unless told otherwise.
    const std::vector<std::string>& foreign_globals() const { return foreign_; }

    std::size_t position() const { return pos_; }
    // The bytes charged so far (an estimate of the memory the values hold, on the safe side).
    std::size_t charged() const { return charged_; }
    const std::vector<Value>& stack() const { return stack_; }

private:
    Result<Value> pop();
    Result<std::string_view> take(std::uint64_t n);
    Seq* new_seq();
    Pairs* new_pairs();
    Result<Value> persistent_load(const Value& pid);
    std::shared_ptr<const std::string> share(std::string_view s);
    void note_global(const std::string& module, const std::string& name);

    std::string_view input_;
    std::size_t budget_;
    std::size_t charged_ = 0;
    std::size_t pos_ = 0;
    std::vector<Value> stack_;
    std::map<std::uint32_t, Value> memo_;
    std::vector<std::unique_ptr<Seq>> seqs_;
    std::vector<std::unique_ptr<Pairs>> pairs_;
    std::vector<std::string> foreign_;
};

// Whether a global is one a checkpoint of plain tensors and dictionaries uses (the dictionary
// class, the tensor and parameter rebuilders, the storage classes, sizes and devices).
bool allowed_global(std::string_view module, std::string_view name);

// An opened checkpoint: the tensors of its state dictionary, and the archive to read them from.
class PthReader {
public:
    // Opens the checkpoint and selects the state dictionary under `state_key` (empty: the root).
    static Result<PthReader> open(const std::filesystem::path& path, std::string_view state_key);

    PthReader(PthReader&&) noexcept;
    PthReader& operator=(PthReader&&) noexcept;
    ~PthReader();

    // The checks a tensor passes before it is read: its strides lay it out contiguously, and its
    // offset and elements lie inside the storage entry the archive holds for it.
    Status check(const TensorMeta& meta);
    // The elements of one tensor of this reader's list as 32-bit floats, row-major (after check).
    Result<std::vector<float>> read_f32(const TensorMeta& meta);

    std::string root;  // archive folder in front of "data.pkl", no trailing "/"
    std::vector<std::pair<std::string, TensorMeta>> tensors;
    std::vector<std::string> foreign_globals;  // as Machine::foreign_globals: named, never run

private:
    PthReader() = default;
    // Where a checked tensor lies: its entry, the entry's size, its elements, and the bytes before
    // and up to its end.
    struct Sized {
        std::uint64_t index = 0;
        std::uint64_t entry_bytes = 0;
        std::uint64_t numel = 0;
        std::uint64_t offset_bytes = 0;
        std::uint64_t needed = 0;
    };
    Result<Sized> sized(const TensorMeta& meta);
    ::zip* zip_ = nullptr;
    std::uint64_t archive_bytes_ = 0;  // the file's size, which bounds what any entry can hold
};

}  // namespace qrv::nn::pickle
