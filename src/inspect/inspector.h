#pragma once
// The request inspector: captures the exchanges of inspected HTTP tunnels
// into a bounded in-memory store, serves them as JSON and live events on a
// local HTTP server, replays them, and serves its embedded web page.

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "httpd/handler.h"

namespace halvarin::inspect {

/// The tunnel list served by GET /api/tunnels; nullopt means none (served as []).
using TunnelsFunc = std::function<std::optional<boost::json::value>()>;

/// The request inspector. Every member is safe to call from any thread; the
/// handler Middleware returns runs on the thread of the server that calls it.
class Inspector {
public:
    /// Makes an inspector for address (empty: "127.0.0.1:4040"; ":PORT":
    /// "127.0.0.1:PORT"); limits below 1 take the defaults (200 requests,
    /// 1 MiB per body); tunnels may be empty.
    static std::unique_ptr<Inspector> New(std::string address, int maxRequests, std::int64_t maxBody,
                                          base::Logger logger, TunnelsFunc tunnels);
    /// Stops the server if it still runs and waits for it.
    ~Inspector();
    Inspector(const Inspector&) = delete;
    Inspector& operator=(const Inspector&) = delete;

    /// Opens the listener and serves on a thread of its own until ctx ends;
    /// then shuts down gracefully (at most 5 s) and completes Done. Once only.
    base::Error Start(base::Context ctx);
    /// The listener's address once started, else the configured one.
    std::string Addr() const;
    /// The browser URL of Addr ("http://127.0.0.1:4040").
    std::string URL() const;
    /// The listener is bound to an address other than loopback.
    bool PublicBind() const;
    /// Ready once the server has stopped.
    std::shared_future<void> Done() const;
    /// The guarded route table.
    httpd::Handler Handler() const;
    /// Wraps next (the tunnel's bare forwarding handler) so that every
    /// exchange is captured; next is also kept as tunnel's replay handler.
    httpd::Handler Middleware(const std::string& tunnel, httpd::Handler next);

    /// Adds header names (any case) whose values the page, Copy as cURL and
    /// the default HAR export show masked, besides the built-in ones.
    void SetSecretHeaders(const std::vector<std::string>& names);

    struct Impl;
    /// The state behind the inspector (for the module's own code and tests).
    Impl& impl() { return *impl_; }

private:
    explicit Inspector(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace halvarin::inspect
