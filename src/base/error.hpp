// Error values with a chain of contexts, and the Result type every fallible call returns.
//
// Caller mistakes follow one rule. A mistake that outside data can cause (a size, lattice, index
// or text that came from a file, a setting, a user or an assistant) is returned as an Error of
// kind InvalidArgument, and the caller reports it. A mistake that only our own code can make (an
// axis outside 0..2, a buffer shorter than the size passed with it by the same caller) is a
// broken invariant: it throws std::invalid_argument or std::logic_error, which nothing catches
// as control flow. Library code never throws across a module boundary for anything else.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qrv {

// What kind of failure an error is, for callers that act on it: the MCP server names it beside
// the text of a failed tool call, and a cancelled job is told apart from a failed one by its kind
// (never by its text). The sentence says the rest.
enum class ErrorKind {
    Failed,           // the operation could not be done with this input (the default)
    InvalidArgument,  // the caller asked for something out of range or inconsistent
    NotFound,         // a file, folder, element or item that was named does not exist
    Io,               // the operating system refused a read or a write
    Unsupported,      // valid input this system does not handle
    Cancelled,        // the user or the caller stopped the work
};

// The kind's name in lower case with underscores ("invalid_argument").
const char* kind_name(ErrorKind kind);

// An English sentence plus the contexts wrapped around it on its way out.
// Printed outer context first, each followed by ": ", then the inner sentence.
class Error {
public:
    Error() = default;
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Failed)
        : message_(std::move(message)), kind_(kind) {}

    template <class... A>
    static Error make(fmt::format_string<A...> f, A&&... args) {
        return Error(fmt::format(f, std::forward<A>(args)...));
    }
    template <class... A>
    static Error make(ErrorKind kind, fmt::format_string<A...> f, A&&... args) {
        return Error(fmt::format(f, std::forward<A>(args)...), kind);
    }

    // The kind stays with the error through every context added later.
    ErrorKind kind() const { return kind_; }
    Error& set_kind(ErrorKind kind) & {
        kind_ = kind;
        return *this;
    }
    Error&& set_kind(ErrorKind kind) && {
        kind_ = kind;
        return std::move(*this);
    }

    // Wrap in one more context (the new outermost one).
    Error& context(std::string ctx) & {
        contexts_.push_back(std::move(ctx));
        return *this;
    }
    Error&& context(std::string ctx) && {
        contexts_.push_back(std::move(ctx));
        return std::move(*this);
    }
    template <class... A>
        requires(sizeof...(A) > 0)
    Error&& context(fmt::format_string<A...> f, A&&... args) && {
        contexts_.push_back(fmt::format(f, std::forward<A>(args)...));
        return std::move(*this);
    }
    template <class... A>
        requires(sizeof...(A) > 0)
    Error& context(fmt::format_string<A...> f, A&&... args) & {
        contexts_.push_back(fmt::format(f, std::forward<A>(args)...));
        return *this;
    }

    // The innermost sentence alone.
    const std::string& root() const { return message_; }
    // The outermost text: the last context added, or the sentence when there is none.
    const std::string& outer() const { return contexts_.empty() ? message_ : contexts_.back(); }
    // The whole chain, outer first: "outer: middle: inner".
    std::string chain() const;
    // Contexts from the innermost to the outermost.
    const std::vector<std::string>& contexts() const { return contexts_; }

    bool operator==(const Error&) const = default;

private:
    std::string message_;
    std::vector<std::string> contexts_;  // innermost first
    ErrorKind kind_ = ErrorKind::Failed;
};

// Whether the error reports a stop that was asked for rather than a failure. The kind survives
// every context added on the way out, so this holds however deep the cancel happened.
inline bool is_cancelled(const Error& e) { return e.kind() == ErrorKind::Cancelled; }

// A value or the error that kept it from being made. A result dropped unread is a compiler
// warning; one ignored on purpose is cast to void with the reason beside it.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using Base = std::expected<T, Error>;
    using Base::Base;
    Result() = default;
    // What std::expected's own members (transform, …) return reads as a Result again.
    Result(Base b) : Base(std::move(b)) {}
};
using Status = Result<void>;

// `return fail("no {} here", x);` from a function returning Result<T>.
template <class... A>
std::unexpected<Error> fail(fmt::format_string<A...> f, A&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<A>(args)...)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
// `return fail(ErrorKind::NotFound, "{} does not exist", path);`
template <class... A>
std::unexpected<Error> fail(ErrorKind kind, fmt::format_string<A...> f, A&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<A>(args)...), kind));
}

// Adds a context to the error of a result, leaving a value untouched.
template <class T, class... A>
Result<T> with_context(Result<T>&& r, fmt::format_string<A...> f, A&&... args) {
    if (!r) r.error().context(fmt::format(f, std::forward<A>(args)...));
    return std::move(r);
}

}  // namespace qrv

// The error-propagating forms, in standard C++. Each is a few statements, so the body of an
// `if` or a loop that uses one needs braces, and one line holds at most one QRV_TRY.
//   QRV_TRY(const Volume v, load(path));           declares v from the value, or returns the error
//   QRV_TRY(out.size, read_size(bytes));            assigns to an existing lvalue the same way
//   QRV_TRY_CTX(auto v, load(p), "open {}", p);     the same, wrapping the error in a context first
//   QRV_CHECK(write(path));                         a Status (or a value not needed): returns the error
//   QRV_CHECK_CTX(write(p), "write {}", p);         the same with a context
#define QRV_TRY_CAT2_(a, b) a##b
#define QRV_TRY_CAT_(a, b) QRV_TRY_CAT2_(a, b)
// The temporary is named once per use, so a use spread over several lines agrees with itself.
#define QRV_TRY(decl, ...) QRV_TRY_IMPL_(QRV_TRY_CAT_(qrv_try_r_, __LINE__), decl, __VA_ARGS__)
#define QRV_TRY_IMPL_(r, decl, ...)                       \
    auto&& r = (__VA_ARGS__);                             \
    if (!r) return std::unexpected(std::move(r.error())); \
    decl = std::move(*r)
#define QRV_TRY_CTX(decl, expr, ...) QRV_TRY_CTX_IMPL_(QRV_TRY_CAT_(qrv_try_r_, __LINE__), decl, expr, __VA_ARGS__)
#define QRV_TRY_CTX_IMPL_(r, decl, expr, ...)                                  \
    auto&& r = (expr);                                                         \
    if (!r) return std::unexpected(std::move(r.error()).context(__VA_ARGS__)); \
    decl = std::move(*r)
#define QRV_CHECK(...)                                                              \
    do {                                                                            \
        auto&& qrv_check_r_ = (__VA_ARGS__);                                        \
        if (!qrv_check_r_) return std::unexpected(std::move(qrv_check_r_.error())); \
    } while (0)
#define QRV_CHECK_CTX(expr, ...)                                                                         \
    do {                                                                                                 \
        auto&& qrv_check_r_ = (expr);                                                                    \
        if (!qrv_check_r_) return std::unexpected(std::move(qrv_check_r_.error()).context(__VA_ARGS__)); \
    } while (0)

// "{}" prints the outermost text; "{:#}" prints the whole chain.
template <>
struct fmt::formatter<qrv::Error> {
    bool alternate = false;
    constexpr auto parse(format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            alternate = true;
            ++it;
        }
        return it;
    }
    template <class Ctx>
    auto format(const qrv::Error& e, Ctx& ctx) const {
        if (alternate) return fmt::format_to(ctx.out(), "{}", e.chain());
        return fmt::format_to(ctx.out(), "{}", e.outer());
    }
};
