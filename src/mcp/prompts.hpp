// The server's fixed content: the prompt heart_target_propagation and the six documentation
// pages under qrv://docs/ (a file beside the program wins over the copy built into it).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qrv::mcp::prompts {

// One documentation page: its URI, its name (also its file name) and its description.
struct Doc {
    std::string_view uri;
    std::string_view name;
    std::string_view description;
};

// The six pages in listing order.
std::span<const Doc> docs();

inline constexpr std::string_view prompt_name = "heart_target_propagation";
inline constexpr std::string_view prompt_description =
    "The standard sequence for a cardiac radioablation case: open the cardiac CT, the planning CT and the "
    "4DCT, segment the heart, register and propagate the target, analyse its motion, evaluate the dose, "
    "export.";
inline constexpr std::string_view prompt_result_description = "Heart target propagation and analysis";

// One argument of the prompt: its name and its listed description.
struct PromptArg {
    std::string_view name;
    std::string_view description;
};
// cct, planning, fourd, target.
std::span<const PromptArg> prompt_args();

// The prompt's text with the four values filled in; a value that is empty or only white space
// becomes "(ask the user for …)".
std::string heart_prompt(std::string_view cct, std::string_view planning, std::string_view fourd,
                         std::string_view target);

// The page of one of the six URIs (byte-exact match): docs/NAME, else NAME, in the folder of the
// running program, read afresh and used when it is valid UTF-8; else the built-in copy. Nothing
// for any other URI.
std::optional<std::string> resource_text(std::string_view uri);

// The built-in copy of a page by file name (empty for an unknown name).
std::string_view builtin_doc(std::string_view file_name);

}  // namespace qrv::mcp::prompts
