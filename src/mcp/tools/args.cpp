// The argument reader's messages.
#include "mcp/tools/args.hpp"

#include "base/text.hpp"

namespace qrv::mcp::args {

std::string echo(std::string_view text) {
    if (text.size() <= kEchoBytes) return std::string(text);
    std::size_t cut = kEchoBytes - 16;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{}… ({} bytes)", text.substr(0, cut), text.size());
}

std::string unexpected_of(const json& j) {
    switch (j.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", j.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<std::uint64_t>());
        case json::value_t::number_float: {
            std::string t = text::plain(j.get<double>());
            if (t.find('.') == std::string::npos && t != "NaN" && t != "inf" && t != "-inf") t += ".0";
            return fmt::format("floating point `{}`", t);
        }
        case json::value_t::string:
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
