/*
 * Builds the JSON bodies of chat-completion replies and answers each HTTP request through
 * answer(). A POST to endpoint_path() is recorded and takes the front of the script_ queue, or the
 * fallback once the queue is empty. Any other request gets a 404 error body. The reply's hang flag
 * becomes the HTTP server's hold, so release() and stop() decide when, or whether, it is sent.
 * mutex_ guards the script, fallback and recorded requests, because answer() runs on several
 * connection threads.
 */
#include "fake_llm_server.h"

#include <cstdio>
#include <utility>

namespace velmaro::testing {

namespace {

// A JSON string literal; non-ASCII bytes pass unchanged, as endpoints send them.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out += "\"";
    return out;
}

} // namespace

FakeLlmReply FakeLlmReply::content(const std::string& content, const std::string& finish_reason) {
    FakeLlmReply reply;
    // Only content and finish_reason are escaped. usage always reports token counts of 10, 10 and
    // 20.
    reply.body = R"({"id": "chatcmpl-fake", "object": "chat.completion", "model": "fake-model", )"
                 R"("choices": [{"index": 0, "message": {"role": "assistant", "content": )" +
                 json_string(content) + R"(}, "finish_reason": )" + json_string(finish_reason) +
                 R"(}], "usage": {"prompt_tokens": 10, "completion_tokens": 10, "total_tokens": 20}})";
    return reply;
}

FakeLlmReply FakeLlmReply::error(int status, const std::string& message, const std::string& param) {
    FakeLlmReply reply;
    reply.status = status;
    reply.body = R"({"error": {"message": )" + json_string(message) +
                 R"(, "type": "invalid_request_error", "param": )" +
                 (param.empty() ? std::string("null") : json_string(param)) + R"(, "code": null}})";
    return reply;
}

FakeLlmReply FakeLlmReply::raw(int status, std::string body) {
    FakeLlmReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

FakeLlmReply FakeLlmReply::hanging() {
    FakeLlmReply reply;
    reply.hang = true;
    return reply;
}

FakeLlmServer::FakeLlmServer(std::string base_path)
    : base_path_(std::move(base_path)),
      fallback_(FakeLlmReply::error(500, "fake LLM server: no scripted reply left")) {}

std::string FakeLlmServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port()) + base_path_;
}

std::string FakeLlmServer::endpoint_path() const {
    return base_path_ + "/chat/completions";
}

void FakeLlmServer::script(std::vector<FakeLlmReply> replies) {
    std::lock_guard lock(mutex_);
    for (FakeLlmReply& reply : replies)
        script_.push_back(std::move(reply));
}

void FakeLlmServer::push(FakeLlmReply reply) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(reply));
}

void FakeLlmServer::set_fallback(FakeLlmReply reply) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(reply);
}

std::vector<FakeLlmRequest> FakeLlmServer::requests() const {
    std::lock_guard lock(mutex_);
    return endpoint_requests_;
}

int FakeLlmServer::request_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(endpoint_requests_.size());
}

FakeResponse FakeLlmServer::answer(const FakeLlmRequest& request) {
    FakeLlmReply reply;
    {
        std::lock_guard lock(mutex_);
        // path() drops the query, so "/v1/chat/completions?x=1" still matches. The method must be
        // exactly "POST".
        if (request.method == "POST" && request.path() == endpoint_path()) {
            endpoint_requests_.push_back(request);
            if (!script_.empty()) {
                reply = std::move(script_.front());
                script_.pop_front();
            } else {
                // The fallback is copied, not moved, so it can serve every later request.
                reply = fallback_;
            }
        } else {
            // A non-matching request is not recorded here and does not use up a scripted reply.
            reply = FakeLlmReply::error(404, "unknown path " + request.path());
        }
    }
    // Every reply, errors and 404s included, carries a JSON content type.
    return FakeResponse{reply.status, std::move(reply.body),
                        {{"Content-Type", "application/json; charset=utf-8"}}, reply.hang};
}

} // namespace velmaro::testing
