// Locales of the user interface and the table of localized messages.
#pragma once

#include "core/json.h"

#include <array>
#include <string>
#include <string_view>

namespace velmaro {

inline constexpr std::array<std::string_view, 7> SUPPORTED_LOCALES = {"zh-CN", "zh-TW", "en", "ja",
                                                                      "es",    "de",    "ru"};
inline constexpr std::string_view DEFAULT_LOCALE = "zh-CN";

// One of SUPPORTED_LOCALES. An empty value falls back to QUAYLON_USER_LOCALE,
// CORVANEL_USER_LOCALE, LANG, then `fallback`. A whole Accept-Language value
// is normalised as one text.
std::string normalize_locale(std::string_view value, std::string_view fallback = DEFAULT_LOCALE);

// The message of `key` in `locale` (else its zh-CN text, else the key), with
// {name} placeholders filled from the object `params`. When any placeholder
// has no value the template is returned unfilled.
std::string localized_message(std::string_view key, std::string_view locale,
                              const Json& params);
std::string localized_message(std::string_view key, std::string_view locale);

} // namespace velmaro
