/*
 * Derives PBKDF2-HMAC-SHA256 keys from passwords with a random 16-byte salt and writes them as a
 * four-part "$"-separated text. verify_password splits that text, checks the bounds and recomputes
 * the key with the stored salt and count. The Base64 helpers carry the salt and key in URL-safe
 * form and also encode random session tokens. Only a token's SHA-256 hex digest is meant for
 * storage.
 */
#include "auth/passwords.h"

#include "core/config.h"
#include "core/errors.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <vector>

namespace velmaro {

namespace {

constexpr std::string_view SCHEME = "pbkdf2_sha256";
constexpr int SALT_BYTES = 16;
constexpr int KEY_BYTES = 32;
// A stored count far above any sane value would stall the request thread.
constexpr std::int64_t MAX_ITERATIONS = 100'000'000;

// Returns the raw 32-byte key. Any OpenSSL failure throws instead of returning the zero-filled
// buffer.
std::string pbkdf2(std::string_view password, std::string_view salt, int iterations) {
    std::string key(KEY_BYTES, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), KEY_BYTES, reinterpret_cast<unsigned char*>(key.data())) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return key;
}

} // namespace

std::string b64url(std::string_view bytes) {
    // Room for 4 characters per 3 bytes plus the NUL that EVP_EncodeBlock writes; the resize drops
    // the NUL. Example: 16 bytes give 24 characters ending in "==", trimmed to 22.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

std::string b64decode_padded(std::string_view text) {
    std::string standard(text);
    // Standard-alphabet "+" and "/" are rejected, so only URL-safe text decodes.
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (c == '+' || c == '/') throw ValueError("invalid base64 text");
    }
    while (standard.size() % 4 != 0) standard.push_back('=');
    // Example: a 22-character salt is padded to 24, which gives an 18-byte buffer. EVP_DecodeBlock
    // returns 18, and removing the 2 padding bytes leaves 16.
    std::string out(standard.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(standard.data()), static_cast<int>(standard.size()));
    if (n < 0) throw ValueError("invalid base64 text");
    // EVP_DecodeBlock counts the bytes that padding stands for; drop them.
    std::size_t padding = 0;
    for (auto it = standard.rbegin(); it != standard.rend() && *it == '='; ++it) ++padding;
    // Three "=" would mean one leftover character, which cannot encode a whole byte.
    if (padding > 2) throw ValueError("invalid base64 text");
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

std::string random_secret(std::size_t length) {
    std::string bytes(length, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length)) != 1)
        throw std::runtime_error("secure random source failed");
    return b64url(bytes);
}

std::string hash_session_token(std::string_view token) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // The high nibble comes first; SHA-256's 32 bytes give 64 digits.
    for (unsigned int i = 0; i < size; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

std::string hash_password(std::string_view password, int iterations) {
    std::string salt(SALT_BYTES, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), SALT_BYTES) != 1)
        throw std::runtime_error("secure random source failed");
    // The iteration count is written into the text, so hashes made with another count still
    // verify. Each call draws a fresh salt, so equal passwords hash differently.
    return std::string(SCHEME) + "$" + std::to_string(iterations) + "$" + b64url(salt) + "$" +
           b64url(pbkdf2(password, salt, iterations));
}

bool verify_password(std::string_view password, std::string_view stored_hash) {
    // Split at the first three "$": the key part keeps any further "$", which
    // then fails to decode.
    std::string_view parts[4];
    std::string_view rest = stored_hash;
    for (int i = 0; i < 3; ++i) {
        std::size_t dollar = rest.find('$');
        if (dollar == std::string_view::npos) return false;
        parts[i] = rest.substr(0, dollar);
        rest.remove_prefix(dollar + 1);
    }
    parts[3] = rest;
    if (parts[0] != SCHEME) return false;
    // The count text goes to json_to_int as a JSON string. No value, or a count outside
    // 1..MAX_ITERATIONS, gives false without deriving anything.
    auto iterations = json_to_int(nlohmann::ordered_json(std::string(parts[1])));
    if (!iterations || *iterations < 1 || *iterations > MAX_ITERATIONS) return false;
    try {
        std::string salt = b64decode_padded(parts[2]);
        std::string expected = b64decode_padded(parts[3]);
        // A key of the wrong length is refused before the costly derivation.
        if (expected.size() != KEY_BYTES) return false;
        std::string actual = pbkdf2(password, salt, static_cast<int>(*iterations));
        // CRYPTO_memcmp takes the same time wherever the bytes differ.
        return CRYPTO_memcmp(actual.data(), expected.data(), KEY_BYTES) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace velmaro
