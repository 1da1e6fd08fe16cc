/*
 * Computes SHA-256 through OpenSSL and spells the digest as hex text; both overloads end in the
 * same computation, so equal bytes give equal text.
 */
#include "base/hash.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <stdexcept>

namespace qrv::hash {

namespace {

std::string hex(const unsigned char* digest, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        // The high half of the byte comes first: 0xAB becomes 'a', then 'b'.
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 0xF];
    }
    return out;
}

}  // namespace

// OpenSSL's digest uses the processor's SHA extensions where it has them.
std::string sha256(std::span<const std::uint8_t> bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    unsigned int n = 0;
    // OpenSSL reports the written length in n; anything but a full digest throws, so no short hash
    // is returned.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, EVP_sha256(), nullptr) != 1 || n != digest.size())
        throw std::runtime_error("the SHA-256 digest failed");
    return hex(digest.data(), digest.size());
}

std::string sha256(std::string_view bytes) {
    return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace qrv::hash
