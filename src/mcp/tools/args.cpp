// The argument reader's messages.
#include "mcp/tools/args.hpp"

#include "base/text.hpp"

namespace qrv::mcp::args {

std::string echo(std::string_view text) {
    if (text.size() <= kEchoBytes) return std::string(text);
    // Bytes of the form 10xxxxxx continue a character, so the cut moves back until it stands at
    // the start of one. For 100 ASCII bytes it stays at 64; if byte 64 is the second of a two-byte
    // character, it moves to 63.
    std::size_t cut = kEchoBytes - 16;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{}… ({} bytes)", text.substr(0, cut), text.size());
}

std::string echo_within(std::string text, std::string_view value) {
    if (value.size() <= kEchoBytes) return text;
    const std::string cut = echo(value);
    std::string out;
    std::size_t from = 0;
    // The search runs over the original text and resumes after each match, so an inserted echo is
    // not searched again. The value is longer than kEchoBytes here, hence not empty, and each
    // match moves forward.
    for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, from)) {
        out.append(text, from, at - from);
        out += cut;
        from = at + value.size();
    }
    // A match would have moved this past zero, so zero means there was none.
    if (from == 0) return text;
    out.append(text, from, std::string::npos);
    return out;
}

void long_strings(const json& arguments, std::vector<std::string>& out) {
    if (arguments.is_string()) {
        const auto& s = arguments.get_ref<const std::string&>();
        if (s.size() > kEchoBytes) out.push_back(s);
        return;
    }
    // Iterating an object visits its values, so long keys are not collected. Results are appended,
    // and repeated strings stay repeated.
    if (arguments.is_array() || arguments.is_object())
        for (const auto& v : arguments) long_strings(v, out);
}

std::string unexpected_of(const json& j) {
    switch (j.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", j.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<std::uint64_t>());
        case json::value_t::number_float: {
            std::string t = text::plain(j.get<double>());
            // The added ".0" keeps a whole float such as 2.0 distinct from an integer in the
            // message.
            if (t.find('.') == std::string::npos && t != "NaN" && t != "inf" && t != "-inf") t += ".0";
            return fmt::format("floating point `{}`", t);
        }
        case json::value_t::string:
            // The text is shortened before it is quoted, so no escape sequence is cut in half.
            // Invalid UTF-8 is replaced, where dump() would throw by default.
            return fmt::format("string {}",
                               json(echo(j.get<std::string>())).dump(-1, ' ', false, json::error_handler_t::replace));
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::binary:
        case json::value_t::discarded: return "value";
    }
    return "value";
}

Error invalid_type(const json& j, std::string_view expected) {
    return Error::make(ErrorKind::InvalidArgument, "invalid type: {}, expected {}", unexpected_of(j), expected);
}

std::string expected_keys(const std::vector<std::string_view>& keys) {
    // The list must not be empty; read_record() words that case itself.
    if (keys.size() == 1) return fmt::format("expected `{}`", keys[0]);
    if (keys.size() == 2) return fmt::format("expected `{}` or `{}`", keys[0], keys[1]);
    std::string out = "expected one of ";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", keys[i]);
    }
    return out;
}

}  // namespace qrv::mcp::args
