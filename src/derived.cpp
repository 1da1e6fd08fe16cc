/*
 * Turns a derived structure's description into one line of prefixed JSON and back, and into a
 * readable formula. Encoding appends each piece by hand through the small writers for strings,
 * margins and numbers, so equal values give equal bytes. Decoding goes through the JSON library
 * and is strict only about the prefix, the operation and the operand list; other fields that are
 * absent or of the wrong type fall back to zero, false or their defaults.
 */
#include "derived.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text.hpp"

namespace qrv::derived {
namespace {

using nlohmann::json;
using structops::BoolOp;
using structops::Margin;

// Bytes from 0x80 up pass through unchanged, so UTF-8 names stay as they are. The unsigned copy
// matters: where char is signed, such bytes would be negative and fall into the control-character
// case.
void put_string(std::string& out, std::string_view s) {
    out += '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += ch;
        }
    }
    out += '"';
}

void put_margin(std::string& out, const Margin& m) {
    out += '[';
    for (std::size_t i = 0; i < 6; ++i) {
        if (i) out += ',';
        out += json_number(m.mm[i]);
    }
    out += ']';
}

// Searches with the same words that encode() writes, so the two directions cannot drift apart.
std::optional<BoolOp> op_of_word(std::string_view w) {
    for (BoolOp op : {BoolOp::Union, BoolOp::Intersect, BoolOp::Subtract, BoolOp::Xor})
        if (structops::word(op) == w) return op;
    return std::nullopt;
}

// The result points into the object and is valid only while the parsed document lives. Null means
// absent, which the readers below treat like a wrong type.
const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

double number_or_zero(const json* v) { return v && v->is_number() ? v->get<double>() : 0.0; }

bool bool_or_false(const json* v) { return v && v->is_boolean() && v->get<bool>(); }

// An optional "+", then one or more hexadecimal digits of a value below 2^64; anything else is 0.
std::uint64_t hex_or_zero(const json* v) {
    if (!v || !v->is_string()) return 0;
    std::string_view s = v->get_ref<const std::string&>();
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t value = 0;
    for (const char c : s) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return 0;
        // Tested before the shift, which would drop the top four bits. Sixteen f digits pass, as
        // the value before the last is exactly the limit; a seventeenth makes the result 0.
        // Leading zeros may be any number.
        if (value > (UINT64_MAX >> 4)) return 0;
        value = (value << 4) | digit;
    }
    return value;
}

}  // namespace

std::string json_number(double v) {
    // JSON has no NaN or infinity; the null reads back as 0 through number_or_zero.
    if (!std::isfinite(v)) return "null";
    // Zero lies below the fixed-notation range and would otherwise come out in scientific form.
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    const double a = std::abs(v);
    if (a >= 1e-5 && a < 1e16) {
        // Without a precision, to_chars gives the shortest digits that read back to the same
        // double.
        const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        std::string s(buf, res.ptr);
        // A whole number such as 5 comes out as "5" and becomes "5.0".
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    // "d.ddde±XX" with the exponent's leading zeros removed.
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = s.find('e');
    std::string out(s.substr(0, e + 2));  // mantissa, "e" and the sign
    // For 1e-7 the buffer holds "1e-07": the part kept is "1e-", and "07" shrinks to "7", giving
    // "1e-7".
    std::string_view exponent = s.substr(e + 2);
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    out += exponent;
    return out;
}

// Entries past the sixth are ignored, a non-number counts as 0, and entries a short array lacks
// keep Margin's defaults.
Margin margin_of(const json* value) {
    Margin m;
    if (!value || !value->is_array()) return m;
    for (std::size_t i = 0; i < 6 && i < value->size(); ++i) m.mm[i] = number_or_zero(&(*value)[i]);
    return m;
}

// Keys stand in alphabetical order at every level.
std::string Derived::encode() const {
    // Written by hand: the member order, the number forms and the escapes are fixed to the byte.
    std::string out(kPrefix);
    out += "{\"c\":{\"close\":";
    out += json_number(cleanup.close);
    out += ",\"fill\":";
    out += cleanup.fill ? "true" : "false";
    out += ",\"largest\":";
    out += cleanup.largest ? "true" : "false";
    out += ",\"min\":";
    out += json_number(cleanup.min);
    out += "},\"deps\":[";
    for (std::size_t i = 0; i < deps.size(); ++i) {
        if (i) out += ',';
        out += "{\"m\":";
        put_margin(out, deps[i].margin);
        out += ",\"n\":";
        put_string(out, deps[i].name);
        out += '}';
    }
    out += "],\"h\":\"";
    // Sixteen digits in a string keep all 64 bits, where a reader holding numbers as doubles would
    // round above 2^53.
    out += fmt::format("{:016x}", fingerprint);
    out += "\",\"m\":";
    put_margin(out, margin);
    out += ",\"op\":";
    put_string(out, structops::word(op));
    out += ",\"ow\":";
    out += overridden ? "true" : "false";
    out += ",\"v\":1}";
    return out;
}

std::optional<Derived> Derived::decode(std::string_view text) {
    if (!text.starts_with(kPrefix)) return std::nullopt;
    const std::string_view body = text::trim(text.substr(kPrefix.size()));
    // The parser would pass over a byte-order mark; in a description it is not JSON.
    if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // With exceptions turned off, malformed text yields a discarded value, tested next.
    const json j = json::parse(body.begin(), body.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;

    Derived d;
    const json* op = member(j, "op");
    if (!op || !op->is_string()) return std::nullopt;
    const auto which = op_of_word(op->get_ref<const std::string&>());
    if (!which) return std::nullopt;
    d.op = *which;

    const json* deps = member(j, "deps");
    if (!deps || !deps->is_array()) return std::nullopt;
    d.deps.reserve(deps->size());
    for (const json& e : *deps) {
        // One malformed operand rejects the whole description, since dropping it would change the
        // result of the operation.
        if (!e.is_object()) return std::nullopt;
        const json* name = member(e, "n");
        if (!name || !name->is_string()) return std::nullopt;
        d.deps.push_back(Dep{name->get<std::string>(), margin_of(member(e, "m"))});
    }

    if (const json* c = member(j, "c"); c && c->is_object()) {
        d.cleanup.close = number_or_zero(member(*c, "close"));
        d.cleanup.fill = bool_or_false(member(*c, "fill"));
        d.cleanup.largest = bool_or_false(member(*c, "largest"));
        d.cleanup.min = number_or_zero(member(*c, "min"));
    }
    d.fingerprint = hex_or_zero(member(j, "h"));
    d.margin = margin_of(member(j, "m"));
    d.overridden = bool_or_false(member(j, "ow"));
    return d;
}

// Operands with a margin are bracketed with its description; an overall margin brackets the whole
// expression, so it reads as applied after the operation.
std::string Derived::line(std::string_view name) const {
    std::string operands;
    for (std::size_t i = 0; i < deps.size(); ++i) {
        if (i) operands += fmt::format(" {} ", structops::symbol(op));
        const Dep& dep = deps[i];
        if (dep.margin.is_zero()) operands += dep.name;
        else operands += fmt::format("({} {})", dep.name, dep.margin.describe());
    }
    std::string out = margin.is_zero() ? fmt::format("{} = {}", name, operands)
                                       : fmt::format("{} = ({}) {}", name, operands, margin.describe());
    if (cleanup.active()) out += " + tidy";
    return out;
}

}  // namespace qrv::derived
