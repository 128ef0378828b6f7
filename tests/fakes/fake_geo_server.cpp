/*
 * Serves canned geolocation answers through the wrapped HTTP server. answer() is the handler that
 * server calls for each request. It takes the decoded IP from a /{ip}/json/ path, looks up that
 * IP's answer or the default, and counts the request under the IP. The answer table, the default
 * and the counts share one mutex with the setters and request_count.
 */
#include "fake_geo_server.h"

#include <cctype>

namespace velmaro::testing {

namespace {

// A "%" followed by two hex digits becomes one byte; any other "%" is copied as it is.
std::string percent_decoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // Two hex digits parsed in base 16 always fit one byte, 0 to 255.
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The decoded {ip} of a /{ip}/json/ path (query ignored), or false for any
// other path.
bool lookup_segment(const std::string& path, std::string& ip) {
    // The size test rejects "/json/" and "//json/", so a matched segment is never empty.
    const std::string suffix = "/json/";
    if (path.size() <= suffix.size() + 1 || path[0] != '/' || !path.ends_with(suffix)) return false;
    std::string segment = path.substr(1, path.size() - 1 - suffix.size());
    // The slash check runs before decoding, so an encoded slash can still appear in the decoded
    // IP.
    if (segment.find('/') != std::string::npos) return false;
    ip = percent_decoded(segment);
    return true;
}

} // namespace

std::string FakeGeoServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

std::string FakeGeoServer::url_template() const {
    return base_url() + "/{ip}/json/";
}

void FakeGeoServer::set_answer(const std::string& ip, FakeAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_[ip] = std::move(answer);
}

void FakeGeoServer::set_default_answer(FakeAnswer answer) {
    std::lock_guard lock(mutex_);
    default_answer_ = std::move(answer);
}

int FakeGeoServer::request_count(const std::string& ip) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(ip);
    return it == counts_.end() ? 0 : it->second;
}

FakeAnswer FakeGeoServer::answer(const FakeRequest& request) {
    std::string ip;
    // Paths that are not lookups get this 404, not the configurable default.
    FakeAnswer answer{404, R"({"error": "not found"})", {}, false};
    {
        std::lock_guard lock(mutex_);
        if (lookup_segment(request.path(), ip)) {
            auto it = answers_.find(ip);
            // Assigning copies the stored answer, so the header added below never changes the
            // table.
            answer = it == answers_.end() ? default_answer_ : it->second;
        }
        // ip stays empty for non-lookup paths, so those requests count under "".
        ++counts_[ip];
    }
    // The JSON content type is put first, ahead of any extra headers the answer carries.
    answer.headers.insert(answer.headers.begin(), {"Content-Type", "application/json"});
    return answer;
}

} // namespace velmaro::testing
