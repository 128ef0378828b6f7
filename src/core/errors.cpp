/*
 * Turns any exception into the kind name and "Kind: message" text of logs and answers, and trims a
 * NetworkError to its nested reason, labelled for failed name lookups.
 */
#include "core/errors.h"

namespace velmaro {

std::string error_kind(const std::exception& error) {
    // Checked first, since Error itself derives from std::runtime_error.
    if (const auto* own = dynamic_cast<const Error*>(&error)) return own->kind();
    if (dynamic_cast<const std::runtime_error*>(&error)) return "RuntimeError";
    return "Error";
}

std::string error_text(const std::exception& error) {
    return error_kind(error) + ": " + error.what();
}

std::string exception_detail(const std::exception& error) {
    if (const auto* net = dynamic_cast<const NetworkError*>(&error)) {
        if (net->reason() == NetworkError::Reason::dns) return "DNS解析失败: " + net->reason_text();
        return net->reason_text();
    }
    return error.what();
}

} // namespace velmaro
