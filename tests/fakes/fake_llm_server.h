// A small real HTTP server on 127.0.0.1 that plays an OpenAI-compatible
// chat-completions endpoint (POST {base path}/chat/completions) for tests of
// the LLM parser. Answers are scripted: the n-th request to the endpoint gets
// the n-th scripted reply, so a test states exactly which exchange fails how.
// Every request is recorded with its headers and body.
#pragma once

#include "fake_http_server.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace velmaro::testing {

struct FakeLlmReply {
    int status = 200;
    std::string body;
    // When set, nothing is answered until release() or stop(): the way to let
    // a client run into its time-out. After stop() no answer is sent at all.
    bool hang = false;

    // A chat completion whose first choice carries `content` (sent as a JSON
    // string) with the given finish_reason.
    static FakeLlmReply content(const std::string& content, const std::string& finish_reason = "stop");
    // An error body in the usual {"error": {"message", "type", "param", "code"}}
    // form; `param` names the offending member when given.
    static FakeLlmReply error(int status, const std::string& message, const std::string& param = "");
    // Any status and raw body, for answers of the wrong shape.
    static FakeLlmReply raw(int status, std::string body);
    static FakeLlmReply hanging();
};

using FakeLlmRequest = FakeRequest;

class FakeLlmServer {
  public:
    // `base_path` is the path part of the API root, such as "/v1".
    explicit FakeLlmServer(std::string base_path = "/v1");
    ~FakeLlmServer() { stop(); }
    FakeLlmServer(const FakeLlmServer&) = delete;
    FakeLlmServer& operator=(const FakeLlmServer&) = delete;

    void start() { http_.start(); }
    void stop() { http_.stop(); }

    unsigned short port() const { return http_.port(); }
    // "http://127.0.0.1:{port}{base path}": the value for llm_api_base.
    std::string base_url() const;
    // The path that answers: base path + "/chat/completions".
    std::string endpoint_path() const;

    // Appends replies to the script; each is used once, in order.
    void script(std::vector<FakeLlmReply> replies);
    void push(FakeLlmReply reply);
    // The reply once the script is used up (initially a 500 naming the lack).
    void set_fallback(FakeLlmReply reply);
    // Lets every hanging reply go, now and later.
    void release() { http_.release(); }

    // Requests to the endpoint, in arrival order. Requests to other paths get
    // 404 and are counted only in all_requests().
    std::vector<FakeLlmRequest> requests() const;
    int request_count() const;
    std::vector<FakeLlmRequest> all_requests() const { return http_.requests(); }

  private:
    FakeResponse answer(const FakeLlmRequest& request);

    std::string base_path_;
    mutable std::mutex mutex_;
    std::deque<FakeLlmReply> script_;
    FakeLlmReply fallback_;
    std::vector<FakeLlmRequest> endpoint_requests_;
    // Last, so it is destroyed first: its threads call answer(), which uses
    // the members above.
    FakeHttpServer http_{[this](const FakeLlmRequest& request) { return answer(request); }};
};

} // namespace velmaro::testing
