/*
 * Turns one line of text into typed messages and builds the JSON values that go back out. Both
 * readers go through `parse_json`, which checks nesting before the parser runs and turns its
 * exceptions into a Fault; `classify` then sorts each parsed value by its members. No state is
 * kept between calls.
 */
#include "mcp/jsonrpc.hpp"

#include <exception>

namespace qrv::mcp::jsonrpc {

namespace {

// The deepest nesting of arrays and objects outside strings, stopping early past the limit.
bool too_deep(std::string_view s) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (in_string) {
            // The escaped character is skipped, so the quote in `\"` does not end the string and
            // brackets after it stay uncounted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The 128th open level passes, the 129th returns at once.
            if (++depth > max_depth) return true;
        } else if (c == ']' || c == '}') {
            // Depth is unsigned: a stray closer such as "]" must not wrap it round. The parser
            // rejects such text later.
            if (depth > 0) --depth;
        }
    }
    return false;
}

bool usable_id(const json& id) { return id.is_string() || id.is_number(); }

Fault invalid(json id, std::string message) { return Fault{std::move(id), invalid_request, std::move(message)}; }

}  // namespace

namespace {

// The kind of one parsed message.
Message classify(json v) {
    if (!v.is_object()) return invalid(nullptr, "a message must be a JSON object");
    json id = nullptr;
    const auto id_it = v.find("id");
    // A null id counts as absent here, but not below: with a method, a missing id makes a
    // Notification and an explicit null a Fault.
    const bool has_id = id_it != v.end() && !id_it->is_null();
    // Copied early so that the faults below can carry it; an unusable id, such as true, leaves
    // null.
    if (has_id && usable_id(*id_it)) id = *id_it;
    const auto version = v.find("jsonrpc");
    if (version == v.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0")
        return invalid(id, "\"jsonrpc\" must be \"2.0\"");
    const auto method = v.find("method");
    if (method == v.end()) {
        if (has_id && (v.contains("result") || v.contains("error"))) return Response{};
        return invalid(id, "a message needs a \"method\"");
    }
    if (!method->is_string()) return invalid(id, "\"method\" must be a string");
    json params = nullptr;
    // Only the value is moved out; the member stays, so `id_it` and `method` remain valid.
    if (const auto p = v.find("params"); p != v.end()) params = std::move(*p);
    if (!params.is_null() && !params.is_object() && !params.is_array())
        return invalid(id, "\"params\" must be an object");
    std::string name = method->get<std::string>();
    if (id_it == v.end()) return Notification{std::move(name), std::move(params)};
    if (!usable_id(*id_it)) return invalid(nullptr, "\"id\" must be a string or a number");
    return Request{std::move(id), std::move(name), std::move(params)};
}

std::variant<json, Fault> parse_json(std::string_view line) {
    if (too_deep(line)) return Fault{nullptr, parse_error, "parse error: arrays and objects nested more than 128 deep"};
    try {
        return json::parse(line.begin(), line.end());
    } catch (const std::exception& e) {
        return Fault{nullptr, parse_error, std::string("parse error: ") + e.what()};
    }
}

}  // namespace

Message parse(std::string_view line) {
    auto v = parse_json(line);
    if (auto* f = std::get_if<Fault>(&v)) return std::move(*f);
    return classify(std::move(std::get<json>(v)));
}

std::vector<Message> parse_batch(std::string_view line) {
    auto v = parse_json(line);
    if (auto* f = std::get_if<Fault>(&v)) return {std::move(*f)};
    json& j = std::get<json>(v);
    if (!j.is_array()) return {classify(std::move(j))};
    if (j.empty()) return {invalid(nullptr, "an empty batch")};
    std::vector<Message> out;
    out.reserve(j.size());
    // Each element is judged alone, so one bad message yields one Fault among good neighbours; a
    // nested array is a Fault too, not another batch.
    for (auto& e : j) out.push_back(classify(std::move(e)));
    return out;
}

// Indent -1 keeps the text on one line, since line feeds inside strings are escaped. The default
// error handler would throw on invalid UTF-8.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json result(const json& id, json result) {
    json m = json::object();
    m["id"] = id;
    m["jsonrpc"] = "2.0";
    m["result"] = std::move(result);
    return m;
}

json error(const json& id, int code, std::string_view message) {
    json m = json::object();
    m["error"] = json{{"code", code}, {"message", std::string(message)}};
    m["id"] = id;
    m["jsonrpc"] = "2.0";
    return m;
}

json notification(std::string_view method, json params) {
    json m = json::object();
    m["jsonrpc"] = "2.0";
    m["method"] = std::string(method);
    // Null params are written as `"params": null`, not left out.
    m["params"] = std::move(params);
    return m;
}

}  // namespace qrv::mcp::jsonrpc
