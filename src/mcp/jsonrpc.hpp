// The JSON-RPC 2.0 line layer of the MCP server: one message per line of UTF-8 JSON on a byte
// stream. Reading classifies a line (request, notification, response, or a fault to answer);
// writing gives one line of compact JSON with invalid UTF-8 replaced, so output never fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qrv::mcp::jsonrpc {

using json = nlohmann::json;

// Error codes of JSON-RPC 2.0 and the one the Model Context Protocol adds.
inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;
inline constexpr int internal_error = -32603;
inline constexpr int resource_not_found = -32002;

// Arrays and objects nested deeper than this are refused before they are parsed.
inline constexpr std::size_t max_depth = 128;

struct Request {
    json id;  // a string or a number, exactly as the client wrote it
    std::string method;
    json params;  // null when absent
};
struct Notification {
    std::string method;
    json params;
};
// An answer of the client to a request of ours (the server sends none; such lines are ignored).
struct Response {};
// A line to answer with an error: `id` is null unless the line was an object with a usable id.
struct Fault {
    json id;
    int code = parse_error;
    std::string message;
};

using Message = std::variant<Request, Notification, Response, Fault>;

// Classifies one line (without its line feed). Never throws: text that is not JSON, not UTF-8,
// holds a number out of range (1e400) or nests too deep is a parse-error Fault; JSON that is not
// a JSON-RPC 2.0 message is an invalid-request Fault.
Message parse(std::string_view line);
// A line that may hold a batch (a JSON array of messages, as protocol 2025-03-26 has them): its
// messages in order. A line that is no array gives what parse gives; an empty array is one
// invalid-request Fault.
std::vector<Message> parse_batch(std::string_view line);

// The compact text of a value, keys in ascending byte order, invalid UTF-8 replaced by U+FFFD.
std::string dump(const json& value);

// {"id": id, "jsonrpc": "2.0", "result": result}
json result(const json& id, json result);
// {"error": {"code": code, "message": message}, "id": id, "jsonrpc": "2.0"}
json error(const json& id, int code, std::string_view message);
// {"jsonrpc": "2.0", "method": method, "params": params}
json notification(std::string_view method, json params);

}  // namespace qrv::mcp::jsonrpc
