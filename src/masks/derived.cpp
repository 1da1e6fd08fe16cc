#include "masks/derived.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace qrv::derived {
namespace {

using nlohmann::json;
using structops::BoolOp;
using structops::Margin;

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
                if (c < 0x20)
                    out += fmt::format("\\u{:04x}", c);
                else
                    out += ch;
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

std::optional<BoolOp> op_of_word(std::string_view w) {
    for (BoolOp op : {BoolOp::Union, BoolOp::Intersect, BoolOp::Subtract, BoolOp::Xor})
        if (structops::word(op) == w) return op;
    return std::nullopt;
}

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
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return 0;
        if (value > (UINT64_MAX >> 4)) return 0;
        value = (value << 4) | digit;
    }
    return value;
}

// Names come from DICOM files and need not be UTF-8, but the JSON reader takes nothing else. The
// bytes of a text that are not part of a UTF-8 character are read as stand-in characters
// U+10FF80 to U+10FFFF, and turned back into those bytes in the names read, so that every name a
// recipe was written with comes back byte for byte.

// The length of the UTF-8 character at s[i], or 0 when the bytes there are not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    const unsigned b = at(i);
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (b == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
    if (b == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
    if (b >= 0xE1 && b <= 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
    if (b == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (b == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (b >= 0xF1 && b <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    return 0;
}

constexpr std::uint32_t kStandIn = 0x10FF00;

// The text with every byte outside a UTF-8 character replaced by its stand-in; nothing when the
// text is valid UTF-8 already.
std::optional<std::string> with_stand_ins(std::string_view s) {
    std::string out;
    bool replaced = false;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_length(s, i);
        if (n > 0) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        const std::uint32_t cp = kStandIn + static_cast<unsigned char>(s[i++]);
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
        replaced = true;
    }
    if (!replaced) return std::nullopt;
    return out;
}

// The bytes that the stand-ins in a name were made from.
std::string without_stand_ins(std::string_view s) {
    std::string out;
    const auto byte = [&](std::size_t k) -> std::uint32_t { return static_cast<unsigned char>(s[k]); };
    for (std::size_t i = 0; i < s.size(); ++i) {
        // U+10FF80 to U+10FFFF: F4 8F BE or BF, then one continuation byte.
        const bool stand_in =
            i + 3 < s.size() && byte(i) == 0xF4 && byte(i + 1) == 0x8F && (byte(i + 2) == 0xBE || byte(i + 2) == 0xBF);
        if (stand_in) {
            const std::uint32_t cp = 0x10F000u | ((byte(i + 2) & 0x3Fu) << 6) | (byte(i + 3) & 0x3Fu);
            out += static_cast<char>(cp - kStandIn);
            i += 3;
            continue;
        }
        out += s[i];
    }
    return out;
}

}  // namespace

std::string json_number(double v) {
    if (!std::isfinite(v)) return "null";
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    const double a = std::abs(v);
    if (a >= 1e-5 && a < 1e16) {
        const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        std::string s(buf, res.ptr);
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    // "d.ddde±XX" with the exponent's leading zeros removed.
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = s.find('e');
    std::string out(s.substr(0, e + 2));  // mantissa, "e" and the sign
    std::string_view exponent = s.substr(e + 2);
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    out += exponent;
    return out;
}

Margin margin_of(const json* value) {
    Margin m;
    if (!value || !value->is_array()) return m;
    for (std::size_t i = 0; i < 6 && i < value->size(); ++i) m.mm[i] = number_or_zero(&(*value)[i]);
    return m;
}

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
    const std::optional<std::string> stood_in = with_stand_ins(body);
    const std::string_view input = stood_in ? std::string_view(*stood_in) : body;
    const json j = json::parse(input.begin(), input.end(), nullptr, false);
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
        if (!e.is_object()) return std::nullopt;
        const json* name = member(e, "n");
        if (!name || !name->is_string()) return std::nullopt;
        const std::string& n = name->get_ref<const std::string&>();
        d.deps.push_back(Dep{stood_in ? without_stand_ins(n) : n, margin_of(member(e, "m"))});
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

std::string Derived::line(std::string_view name) const {
    std::string operands;
    for (std::size_t i = 0; i < deps.size(); ++i) {
        if (i) operands += fmt::format(" {} ", structops::symbol(op));
        const Dep& dep = deps[i];
        if (dep.margin.is_zero())
            operands += dep.name;
        else
            operands += fmt::format("({} {})", dep.name, dep.margin.describe());
    }
    std::string out = margin.is_zero() ? fmt::format("{} = {}", name, operands)
                                       : fmt::format("{} = ({}) {}", name, operands, margin.describe());
    if (cleanup.active()) out += " + tidy";
    return out;
}

}  // namespace qrv::derived
