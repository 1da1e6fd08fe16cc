// Argument records of the tools: reading one from a call's JSON object, and the record's JSON
// Schema (draft 2020-12), both from one declaration of its fields.
//
// A record declares its fields once, in a member template `fields(V&)`, each in one of three ways:
//   v.required(key, field, description)            missing or null: refused
//   v.defaulted(key, field, description[, shown])  missing: the field's initial value; null refused
//   v.optional(key, field, description[, shown])   std::optional; missing or null: absent
// `shown` says whether the schema carries the "default" (the initial value, or null).
// Every record refuses keys it does not declare. Types: std::string, bool, double, float,
// unsigned integers, std::vector<T>, std::optional<T> (optional fields only) and records.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace qrv::mcp::args {

using json = nlohmann::json;

inline constexpr std::string_view SCHEMA_DRAFT = "https://json-schema.org/draft/2020-12/schema";

template <class T>
concept Record = requires(T& r) {
    { T::NAME } -> std::convertible_to<std::string_view>;
};

// A type that reads and describes itself (the margin, written as a number or as an object).
template <class T>
concept Custom = requires(const json& j, json& defs) {
    { T::read_json(j) } -> std::same_as<Result<T>>;
    { T::NAME } -> std::convertible_to<std::string_view>;
    { T::definition(defs) } -> std::same_as<json>;
};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
concept Unsigned = std::unsigned_integral<T> && !std::same_as<T, bool>;

// ---- messages of the reader ------------------------------------------------------------------

// A client's text as a message quotes it: whole up to kEchoBytes bytes, else its first ones (cut at
// a character boundary) and "… (N bytes)", so that a long argument is never sent back whole.
inline constexpr std::size_t kEchoBytes = 80;
std::string echo(std::string_view text);
// `text` with every whole occurrence of `value` written as its echo (nothing changes when the
// value is short enough to be quoted whole).
std::string echo_within(std::string text, std::string_view value);
// The strings among a call's arguments, at any depth, that are too long to be quoted whole.
void long_strings(const json& arguments, std::vector<std::string>& out);

// What a JSON value is, as the reader's messages say it ("integer `3`", "floating point `2.0`").
std::string unexpected_of(const json& j);
Error invalid_type(const json& j, std::string_view expected);
// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
std::string expected_keys(const std::vector<std::string_view>& keys);

template <class R>
std::string record_name();

// What a value must be, in the words of its schema ("a whole number ≥ 0", "an object with the
// fields `dataset`, `series`").
template <class T>
std::string expected_name() {
    if constexpr (std::same_as<T, std::string>)
        return "a string";
    else if constexpr (std::same_as<T, bool>)
        return "a boolean";
    else if constexpr (std::floating_point<T>)
        return "a number";
    else if constexpr (Unsigned<T>) {
        if constexpr (sizeof(T) >= sizeof(std::uint64_t))
            return "a whole number \u2265 0";
        else
            return fmt::format("a whole number \u2265 0 and \u2264 {}", std::numeric_limits<T>::max());
    } else if constexpr (is_vector<T>::value)
        return "a list";
    else
        return record_name<T>();
}

// ---- reading ---------------------------------------------------------------------------------

template <class T>
Status read_value(const json& j, T& out);

template <Record R>
Result<R> read_record(const json& j);

namespace detail {

// Lists the keys of a record.
struct KeyLister {
    std::vector<std::string_view> keys;
    template <class T>
    void required(std::string_view k, T&, std::string_view) {
        keys.push_back(k);
    }
    template <class T>
    void defaulted(std::string_view k, T&, std::string_view, bool = true) {
        keys.push_back(k);
    }
    template <class T>
    void optional(std::string_view k, std::optional<T>&, std::string_view, bool = true) {
        keys.push_back(k);
    }
};

}  // namespace detail

template <class R>
std::string record_name() {
    R r{};
    detail::KeyLister lister;
    r.fields(lister);
    if (lister.keys.empty()) return "an object with no fields";
    std::string out = lister.keys.size() == 1 ? "an object with the field " : "an object with the fields ";
    for (std::size_t i = 0; i < lister.keys.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", lister.keys[i]);
    }
    return out;
}

namespace detail {

// Reads the one key `target` from the value `value`.
struct KeyReader {
    std::string_view target;
    const json* value = nullptr;
    Status status;
    template <class T>
    void required(std::string_view k, T& f, std::string_view) {
        if (k == target) status = read_value(*value, f);
    }
    template <class T>
    void defaulted(std::string_view k, T& f, std::string_view, bool = true) {
        if (k == target) status = read_value(*value, f);
    }
    template <class T>
    void optional(std::string_view k, std::optional<T>& f, std::string_view, bool = true) {
        if (k != target) return;
        if (value->is_null()) {
            f.reset();
            return;
        }
        T v{};
        status = read_value(*value, v);
        if (status) f = std::move(v);
    }
};

// The first required key that was not given.
struct MissingFinder {
    const json* object = nullptr;
    std::optional<std::string_view> missing;
    template <class T>
    void required(std::string_view k, T&, std::string_view) {
        if (!missing && !object->contains(k)) missing = k;
    }
    template <class T>
    void defaulted(std::string_view, T&, std::string_view, bool = true) {}
    template <class T>
    void optional(std::string_view, std::optional<T>&, std::string_view, bool = true) {}
};

}  // namespace detail

template <Record R>
Result<R> read_record(const json& j) {
    if (!j.is_object()) return std::unexpected(invalid_type(j, expected_name<R>()));
    R r{};
    detail::KeyLister lister;
    r.fields(lister);
    // Keys in byte order (the object keeps them sorted); the first problem ends the reading.
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& key = it.key();
        if (std::find(lister.keys.begin(), lister.keys.end(), key) == lister.keys.end()) {
            if (lister.keys.empty())
                return fail(ErrorKind::InvalidArgument, "unknown field `{}`, there are no fields", echo(key));
            return fail(ErrorKind::InvalidArgument, "unknown field `{}`, {}", echo(key), expected_keys(lister.keys));
        }
        detail::KeyReader reader{key, &it.value(), {}};
        r.fields(reader);
        // The field's name leads the message, so a nested failure reads "margin: x: …".
        if (!reader.status) return std::unexpected(std::move(reader.status.error()).context("{}", key));
    }
    detail::MissingFinder finder{&j, std::nullopt};
    r.fields(finder);
    if (finder.missing) return fail(ErrorKind::InvalidArgument, "missing field `{}`", *finder.missing);
    return r;
}

template <class T>
Status read_value(const json& j, T& out) {
    if constexpr (std::same_as<T, std::string>) {
        if (!j.is_string()) return std::unexpected(invalid_type(j, expected_name<T>()));
        out = j.get<std::string>();
    } else if constexpr (std::same_as<T, bool>) {
        if (!j.is_boolean()) return std::unexpected(invalid_type(j, expected_name<T>()));
        out = j.get<bool>();
    } else if constexpr (std::floating_point<T>) {
        if (!j.is_number()) return std::unexpected(invalid_type(j, expected_name<T>()));
        out = static_cast<T>(j.get<double>());
    } else if constexpr (Unsigned<T>) {
        if (j.is_number_unsigned()) {
            const auto v = j.get<std::uint64_t>();
            if (v > std::numeric_limits<T>::max())
                return fail(ErrorKind::InvalidArgument, "invalid value: integer `{}`, expected {}", v,
                            expected_name<T>());
            out = static_cast<T>(v);
        } else if (j.is_number_integer()) {
            return fail(ErrorKind::InvalidArgument, "invalid value: integer `{}`, expected {}", j.get<std::int64_t>(),
                        expected_name<T>());
        } else {
            return std::unexpected(invalid_type(j, expected_name<T>()));
        }
    } else if constexpr (is_vector<T>::value) {
        if (!j.is_array()) return std::unexpected(invalid_type(j, expected_name<T>()));
        T list;
        list.reserve(j.size());
        for (std::size_t i = 0; i < j.size(); ++i) {
            typename T::value_type v{};
            if (auto st = read_value(j[i], v); !st) return std::unexpected(std::move(st.error()).context("[{}]", i));
            list.push_back(std::move(v));
        }
        out = std::move(list);
    } else if constexpr (Custom<T>) {
        QRV_TRY(out, T::read_json(j));
    } else {
        static_assert(Record<T>, "an argument field of a type the reader does not know");
        QRV_TRY(out, read_record<T>(j));
    }
    return {};
}

// ---- schemas ---------------------------------------------------------------------------------

template <class T>
json schema_for(json& defs);

template <Record R>
json record_body(json& defs);

namespace detail {

template <class T>
json value_json(const T& v) {
    if constexpr (is_vector<T>::value) {
        json a = json::array();
        if constexpr (!Record<typename T::value_type>)
            for (const auto& e : v) a.push_back(value_json(e));
        return a;
    } else if constexpr (std::floating_point<T>) {
        return static_cast<double>(v);
    } else {
        return json(v);
    }
}

// Adds "null" to a schema's type.
inline json nullable(json s) {
    if (s.contains("type") && s["type"].is_string()) {
        s["type"] = json::array({s["type"], "null"});
        return s;
    }
    return json{{"anyOf", json::array({std::move(s), json{{"type", "null"}}})}};
}

struct SchemaWriter {
    json* defs = nullptr;
    json properties = json::object();
    json required_keys = json::array();
    template <class T>
    void required(std::string_view k, T&, std::string_view d) {
        json s = schema_for<T>(*defs);
        describe(s, d);
        properties[std::string(k)] = std::move(s);
        required_keys.push_back(std::string(k));
    }
    template <class T>
    void defaulted(std::string_view k, T& f, std::string_view d, bool shown = true) {
        json s = schema_for<T>(*defs);
        describe(s, d);
        if (shown) s["default"] = value_json(f);
        properties[std::string(k)] = std::move(s);
    }
    template <class T>
    void optional(std::string_view k, std::optional<T>&, std::string_view d, bool shown = true) {
        json s = nullable(schema_for<T>(*defs));
        describe(s, d);
        if (shown) s["default"] = nullptr;
        properties[std::string(k)] = std::move(s);
    }
    static void describe(json& s, std::string_view d) {
        if (!d.empty()) s["description"] = std::string(d);
    }
};

}  // namespace detail

template <Record R>
json record_body(json& defs) {
    R r{};
    detail::SchemaWriter w{&defs, json::object(), json::array()};
    r.fields(w);
    json s = json::object();
    s["type"] = "object";
    if constexpr (requires { R::DESCRIPTION; })
        if (!std::string_view(R::DESCRIPTION).empty()) s["description"] = std::string(R::DESCRIPTION);
    s["properties"] = std::move(w.properties);
    if (!w.required_keys.empty()) s["required"] = std::move(w.required_keys);
    s["additionalProperties"] = false;
    return s;
}

template <class T>
json schema_for(json& defs) {
    if constexpr (std::same_as<T, std::string>)
        return json{{"type", "string"}};
    else if constexpr (std::same_as<T, bool>)
        return json{{"type", "boolean"}};
    else if constexpr (std::floating_point<T>)
        return json{{"type", "number"}};
    else if constexpr (Unsigned<T>) {
        json s{{"type", "integer"}, {"minimum", 0}};
        if constexpr (sizeof(T) < 8) s["maximum"] = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        return s;
    } else if constexpr (is_vector<T>::value) {
        return json{{"type", "array"}, {"items", schema_for<typename T::value_type>(defs)}};
    } else {
        const std::string name(T::NAME);
        if (!defs.contains(name)) {
            defs[name] = json::object();  // placeholder against recursion
            if constexpr (Custom<T>)
                defs[name] = T::definition(defs);
            else
                defs[name] = record_body<T>(defs);
        }
        return json{{"$ref", "#/$defs/" + name}};
    }
}

// The root schema of a record: "$schema", "title", the record's own schema and "$defs".
template <Record R>
json root_schema() {
    json defs = json::object();
    json s = record_body<R>(defs);
    s["$schema"] = std::string(SCHEMA_DRAFT);
    s["title"] = std::string(R::NAME);
    if (!defs.empty()) s["$defs"] = std::move(defs);
    return s;
}

}  // namespace qrv::mcp::args
