// Small hashes over bytes, as lower-case hex text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qrv::hash {

// SHA-256 of the bytes, as 64 lower-case hex digits.
std::string sha256(std::span<const std::uint8_t> bytes);
std::string sha256(std::string_view bytes);

}  // namespace qrv::hash
