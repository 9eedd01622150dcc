#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for the broker tests: every
// request is recorded and answered with the raw bytes a handler returns.
// It runs blocking sockets on a thread of its own, so the agent under test
// can run its own executor freely.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace halvarin::agent::testing_support {

/// One request as the fake server received it.
struct FakeRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /// The first value of a header (case-insensitive name), or empty.
    std::string header(std::string_view name) const;
};

class FakeHTTPServer {
public:
    /// Returns the raw answer (status line, headers, body) for one request;
    /// an empty answer closes the connection without a word.
    using Handler = std::function<std::string(const FakeRequest&)>;

    explicit FakeHTTPServer(Handler h);
    ~FakeHTTPServer();
    FakeHTTPServer(const FakeHTTPServer&) = delete;
    FakeHTTPServer& operator=(const FakeHTTPServer&) = delete;

    int port() const { return port_; }
    /// "http://127.0.0.1:PORT" followed by path.
    std::string url(std::string_view path) const;
    std::vector<FakeRequest> requests() const;
    void setHandler(Handler h);

    /// A complete answer with Content-Length set.
    static std::string answer(int status, std::string_view reason,
                              const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);

private:
    void serve();
    void handle(int fd);

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    Handler handler_;
    std::vector<FakeRequest> requests_;
    std::vector<int> conns_;
    std::thread thread_;
};

}  // namespace halvarin::agent::testing_support
