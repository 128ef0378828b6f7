// Password hashes, random secrets and the Base64 forms they are written in.
#pragma once

#include <string>
#include <string_view>

namespace velmaro {

inline constexpr int AUTH_PASSWORD_ITERATIONS = 260000;

// URL-safe Base64 without "=" padding.
std::string b64url(std::string_view bytes);
// Pads with "=" to a multiple of 4 and decodes URL-safe Base64; malformed
// input throws ValueError.
std::string b64decode_padded(std::string_view text);

// b64url of `length` bytes from the OS's secure random source (32 bytes give
// 43 characters, 18 give 24).
std::string random_secret(std::size_t length = 32);

// SHA-256 of the token as 64 lower-case hex digits; only this is stored.
std::string hash_session_token(std::string_view token);

// "pbkdf2_sha256$<iterations>$<salt>$<key>": PBKDF2-HMAC-SHA256 over the UTF-8
// password with a fresh 16-byte salt, 32-byte key, both b64url.
std::string hash_password(std::string_view password, int iterations = AUTH_PASSWORD_ITERATIONS);

// True exactly when the stored hash has the pbkdf2_sha256 scheme and the key
// derived with its salt and iteration count matches (constant-time compare).
// Any malformed stored text gives false, never an error.
bool verify_password(std::string_view password, std::string_view stored_hash);

} // namespace velmaro
