/*
 * Runs the server on one I/O context driven by a thread of its own, and gives other threads a
 * Server handle to it. start builds the TLS context if it is needed, binds the listeners and
 * launches the thread; stop posts the shutdown onto that thread, waits a bounded time for the
 * counted tasks to end, then joins it and clears all state. Calls from outside either hold one of
 * the three mutexes (runMu_ for running state, scriptMu_ for scripted replies, obsMu_ for observed
 * snapshots) or run on the I/O thread through runOnIO. The scripted replies are queues filled
 * through Server and drained one reply at a time by the next*Reply methods, each falling back to a
 * default.
 */
#include "server/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <future>

#include "base/log.h"
#include "proto/frame.h"
#include "server/server_impl.h"
#include "server/tls_setup.h"
#include "version/build_info.h"

namespace halvarin::server {

// A fixed account with fixed limits; its custom-domain limit is the one the constructor copies
// into the naming rules.
proto::AccountInfo defaultAccount() {
    proto::AccountInfo a;
    a.Email = "dev@localhost";
    a.Name = "Local Developer";
    a.Plan = "Self-hosted";
    a.PlanSlug = "self-hosted";
    a.Limits.MaxTunnels = 20;
    a.Limits.MaxTCPTunnels = 10;
    a.Limits.MaxReservedSubdomains = 10;
    a.Limits.MaxCustomDomains = 10;
    return a;
}

mux::Config Options::defaultMuxConfig() { return mux::Config{}; }

std::string Endpoint::text() const {
    // Port 0 stands for no endpoint and gives an empty text.
    if (port == 0) return {};
    // A host holding a colon is taken for IPv6 and bracketed: "::1" with port 8080 gives
    // "[::1]:8080".
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

Reply Reply::refuse(std::string code, std::string text) {
    Reply r;
    r.kind = Kind::Refuse;
    r.code = std::move(code);
    r.text = std::move(text);
    return r;
}
// Only the delay is set; the kind keeps its default.
Reply Reply::late(base::Duration d) {
    Reply r;
    r.delay = d;
    return r;
}
Reply Reply::never() {
    Reply r;
    r.kind = Kind::Never;
    return r;
}
Reply Reply::drop() {
    Reply r;
    r.kind = Kind::Drop;
    return r;
}
Reply Reply::halfClose() {
    Reply r;
    r.kind = Kind::HalfClose;
    return r;
}
Reply Reply::goAway(std::uint32_t code) {
    Reply r;
    r.kind = Kind::GoAway;
    r.goAwayCode = code;
    return r;
}
Reply Reply::message(std::string type, std::string payloadJSON) {
    Reply r;
    r.kind = Kind::Message;
    r.type = std::move(type);
    r.payload = std::move(payloadJSON);
    return r;
}
Reply Reply::reuseID() {
    Reply r;
    r.kind = Kind::ReuseID;
    return r;
}

// ---------------------------------------------------------------------------

ServerImpl::ServerImpl(Options opts) : opts_(std::move(opts)) {
    // Names are brought to one canonical form here, so that later comparisons with hosts that went
    // through canonicalHost match.
    opts_.baseDomain = canonicalHost(opts_.baseDomain);
    naming_.baseDomain = opts_.baseDomain;
    for (const auto& s : opts_.reservedSubdomains) naming_.reservedSubdomains.push_back(canonicalHost(s));
    for (const auto& h : opts_.customHostnames) naming_.customHostnames.push_back(canonicalHost(h));
    naming_.maxCustomDomains = opts_.account.Limits.MaxCustomDomains;

    CredentialSettings cs;
    cs.authtokens = opts_.authtokens;
    cs.apiKeys = opts_.apiKeys;
    cs.ticketPrefix = std::string(version::kTicketPrefix);
    cs.resumePrefix = std::string(version::kResumePrefix);
    cs.serverID = opts_.serverID;
    cs.ticketTTL = opts_.ticketTTL;
    cs.resumeTTL = opts_.resumeTTL;
    cs.proofWindow = opts_.proofWindow;
    // The clock is passed in as a function rather than read inside Credentials.
    creds_ = std::make_unique<Credentials>(std::move(cs), [] { return std::chrono::system_clock::now(); });
}

ServerImpl::~ServerImpl() { stop(); }

bool ServerImpl::running() const {
    std::lock_guard lk(runMu_);
    return running_;
}

base::Result<Addresses> ServerImpl::start() {
    std::lock_guard lk(runMu_);
    // A second start while running changes nothing and returns the same addresses.
    if (running_) return addrs_;
    if (opts_.listen.empty() && opts_.tlsListen.empty() && opts_.publicListen.empty()) {
        return base::fail("server: no listener is configured");
    }
    // The TLS context is built once; a later start after stop reuses it. Certificate text in the
    // options comes first, then the two files, then a self-signed certificate.
    if (!opts_.tlsListen.empty() && !tls_) {
        CertPair pair;
        if (!opts_.tlsCertPEM.empty() || !opts_.tlsKeyPEM.empty()) {
            pair = {opts_.tlsCertPEM, opts_.tlsKeyPEM};
        } else if (!opts_.tlsCertFile.empty() || !opts_.tlsKeyFile.empty()) {
            // Naming only one of the two files is an error rather than a fall back to a
            // self-signed certificate.
            if (opts_.tlsCertFile.empty() || opts_.tlsKeyFile.empty()) {
                return base::fail("server: a TLS certificate needs both the certificate and the key file");
            }
            auto c = readPEMFile(opts_.tlsCertFile);
            if (!c) return base::fail(base::Error::wrapPrefix("server: TLS certificate", c.error()));
            auto k = readPEMFile(opts_.tlsKeyFile);
            if (!k) return base::fail(base::Error::wrapPrefix("server: TLS key", k.error()));
            pair = {*c, *k};
        } else {
            std::vector<std::string> names{"localhost", "*.localhost", "127.0.0.1", "::1"};
            // The base domain is only added when it differs, as "localhost" and "*.localhost" are
            // in the list already.
            if (opts_.baseDomain != "localhost") {
                names.push_back(opts_.baseDomain);
                names.push_back("*." + opts_.baseDomain);
            }
            for (const auto& h : naming_.customHostnames) names.push_back(h);
            auto gen = generateSelfSigned(names);
            if (!gen) return base::fail(base::Error::wrapPrefix("server", gen.error()));
            pair = *gen;
        }
        auto ctx = makeServerContext(pair);
        if (!ctx) return base::fail(base::Error::wrapPrefix("server", ctx.error()));
        tls_ = *ctx;
        certPEM_ = pair.certPEM;
    }

    // One thread runs this context, so every handler, counter and map used on it needs no lock of
    // its own.
    ioc_ = std::make_unique<asio::io_context>(1);
    stopping_ = false;
    tasks_ = 0;
    // A failed bind leaves nothing behind: listeners and context are dropped, running_ stays
    // false, and a later start begins afresh (keeping any TLS context).
    if (auto r = bindListeners(); !r) {
        for (auto& l : listeners_) l.reset();
        ioc_.reset();
        return base::fail(r.error());
    }
    // The work guard keeps run() from returning while the server has nothing to do; stop releases
    // it.
    work_.emplace(ioc_->get_executor());
    running_ = true;
    thread_ = std::thread([this] { ioc_->run(); });
    return addrs_;
}

void ServerImpl::spawn(asio::awaitable<void> task, const char* what) {
    // Every spawned task is counted; the last one to finish calls onIdle_, which stop sets to
    // signal that all tasks are gone.
    ++tasks_;
    base::spawn(
        *ioc_, std::move(task),
        [this, what](std::string err) { log().error("server task failed", {{"task", what}, {"err", std::move(err)}}); },
        [this] {
            if (--tasks_ == 0 && onIdle_) onIdle_();
        });
}

namespace {
// Enough for the connections that end between two accepts at a high rate;
// what a burst leaves beyond that goes back to the allocator.
constexpr std::size_t kSpareBuffers = 8;
}  // namespace

std::unique_ptr<char[]> ServerImpl::takeReadBuffer() {
    // An empty pool allocates a fresh buffer without initializing its bytes.
    if (spareBuffers_.empty()) return std::make_unique_for_overwrite<char[]>(kReadBufferSize);
    auto b = std::move(spareBuffers_.back());
    spareBuffers_.pop_back();
    return b;
}

void ServerImpl::returnReadBuffer(std::unique_ptr<char[]> b) {
    // A null buffer is ignored, and past kSpareBuffers a returned buffer is freed with the
    // unique_ptr.
    if (b && spareBuffers_.size() < kSpareBuffers) spareBuffers_.push_back(std::move(b));
}

TimeoutList& ServerImpl::timeouts(base::Duration d) {
    // A handful of lengths (the header and idle limits, a few fixed ones).
    for (auto& l : timeoutLists_) {
        // A linear search is enough for the few lengths in use; each list is created on the first
        // request for its length, and as it lives behind a unique_ptr, references returned earlier
        // stay valid when the vector grows.
        if (l->length() == d) return *l;
    }
    timeoutLists_.push_back(std::make_unique<TimeoutList>(ioc_->get_executor(), d));
    return *timeoutLists_.back();
}

void ServerImpl::runOnIO(std::function<void()> fn) {
    std::unique_lock lk(runMu_);
    // When the server is not running, fn is not run at all and the call returns at once.
    if (!running_) return;
    // Called from the I/O thread itself, fn runs directly: posting and waiting there would wait on
    // itself forever.
    if (thread_.get_id() == std::this_thread::get_id()) {
        lk.unlock();
        fn();
        return;
    }
    // A handler dropped by a concurrent stop() breaks the promise, which ends the wait too.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(*ioc_, [fn = std::move(fn), done] {
        fn();
        done->set_value();
    });
    // The lock is let go before the wait, so that a stop() from another thread can run while fn is
    // pending. As the caller blocks until fn has run, fn may capture locals by reference.
    lk.unlock();
    fut.wait();
}

void ServerImpl::stop() {
    std::unique_lock lk(runMu_);
    if (!running_) return;
    auto idle = std::make_shared<std::promise<void>>();
    auto idleFut = idle->get_future();
    // The shutdown runs on the I/O thread, where the listeners, sessions and tunnels belong;
    // runMu_ stays held meanwhile, so start, runOnIO and the getters on other threads wait.
    asio::post(*ioc_, [this, idle] {
        stopping_ = true;
        for (auto& l : listeners_) {
            if (l) {
                boost::system::error_code ec;
                l->close(ec);
            }
        }
        // Copies are walked, so the loops do not depend on the maps staying unchanged while drop
        // and removeTunnel run.
        auto sessions = sessions_;
        for (auto& [k, s] : sessions) s->drop();
        auto tunnels = byID_;
        for (auto& [id, t] : tunnels) removeTunnel(t);
        closers_.runAll();
        // A promise takes only one value; the flag keeps a second call from setting it again.
        onIdle_ = [idle, signalled = false]() mutable {
            if (!signalled) idle->set_value();
            signalled = true;
        };
        // With no task left, no completion will call onIdle_, so it is called here.
        if (tasks_ == 0) onIdle_();
    });
    // Tasks end promptly once their sockets are closed; one that does not is
    // dropped with the I/O context after a bounded wait.
    idleFut.wait_for(std::chrono::seconds(5));
    work_.reset();
    ioc_->stop();
    thread_.join();
    // With the thread joined, no handler can run any more, so the state is cleared from the
    // calling thread.
    onIdle_ = nullptr;
    sessions_.clear();
    byID_.clear();
    byHost_.clear();
    closers_.detachAll();
    timeoutLists_.clear();
    for (auto& l : listeners_) l.reset();
    ioc_.reset();
    spareBuffers_.clear();
    running_ = false;
    lk.unlock();
    // The snapshots are cleared after runMu_ is released.
    observe([&] {
        sessionInfo_.clear();
        tunnelInfo_.clear();
    });
}

Reply ServerImpl::nextAuthReply() {
    std::lock_guard lk(scriptMu_);
    // Queued replies are used once each, oldest first; with the queue empty, the default is
    // returned on every call.
    if (!authQueue_.empty()) {
        Reply r = std::move(authQueue_.front());
        authQueue_.pop_front();
        return r;
    }
    return authDefault_;
}

Reply ServerImpl::nextTunnelReply(const std::string& name) {
    std::lock_guard lk(scriptMu_);
    for (auto it = tunnelQueue_.begin(); it != tunnelQueue_.end(); ++it) {
        // The first queued reply whose tunnel name is empty or equal to `name` is taken. With a
        // queue holding one reply for "a" and then one with no name, a call for "b" takes the
        // second and leaves the first.
        if (it->tunnelName.empty() || it->tunnelName == name) {
            Reply r = std::move(*it);
            tunnelQueue_.erase(it);
            return r;
        }
    }
    // A default bound to another name does not apply; the caller then gets a default-constructed
    // Reply.
    if (tunnelDefault_.tunnelName.empty() || tunnelDefault_.tunnelName == name) return tunnelDefault_;
    return Reply{};
}

BrokerReply ServerImpl::nextBrokerReply() {
    std::lock_guard lk(scriptMu_);
    if (!brokerQueue_.empty()) {
        BrokerReply r = std::move(brokerQueue_.front());
        brokerQueue_.pop_front();
        return r;
    }
    return brokerDefault_;
}

void ServerImpl::observeTunnels() {
    std::vector<TunnelInfo> list;
    for (const auto& [id, t] : byID_) {
        TunnelInfo ti;
        ti.id = t->id;
        ti.sessionID = t->sessionID;
        ti.name = t->name;
        ti.proto = t->proto;
        ti.publicURL = t->publicURL;
        ti.hostname = t->host;
        ti.remotePort = t->port;
        ti.basicAuth = t->basicAuth;
        list.push_back(std::move(ti));
    }
    // Sorted by id, so the snapshot's order does not depend on the order of the map.
    std::sort(list.begin(), list.end(), [](const TunnelInfo& a, const TunnelInfo& b) { return a.id < b.id; });
    observe([&] { tunnelInfo_ = std::move(list); });
}

std::vector<std::shared_ptr<AgentSession>> ServerImpl::sessionsFor(const std::string& id) {
    std::vector<std::shared_ptr<AgentSession>> out;
    for (auto& [k, s] : sessions_) {
        // An empty id selects every session.
        if (id.empty() || s->id() == id) out.push_back(s);
    }
    return out;
}

// ---------------------------------------------------------------------------

Server::Server(Options opts) : impl_(std::make_unique<ServerImpl>(std::move(opts))) {}
// The stop here runs the shutdown; the one in ServerImpl's destructor finds running_ false and
// returns.
Server::~Server() { impl_->stop(); }

base::Result<Addresses> Server::start() { return impl_->start(); }
void Server::stop() { impl_->stop(); }
bool Server::running() const { return impl_->running(); }

Addresses Server::addresses() const {
    std::lock_guard lk(impl_->runMu_);
    return impl_->addrs_;
}

std::string Server::certificatePEM() const {
    std::lock_guard lk(impl_->runMu_);
    return impl_->certPEM_;
}

const Options& Server::options() const { return impl_->opts_; }

void Server::scriptAuth(std::vector<Reply> next) {
    std::lock_guard lk(impl_->scriptMu_);
    for (auto& r : next) impl_->authQueue_.push_back(std::move(r));
}
void Server::setAuthDefault(Reply r) {
    std::lock_guard lk(impl_->scriptMu_);
    impl_->authDefault_ = std::move(r);
}
void Server::scriptTunnel(std::vector<Reply> next) {
    std::lock_guard lk(impl_->scriptMu_);
    for (auto& r : next) impl_->tunnelQueue_.push_back(std::move(r));
}
void Server::setTunnelDefault(Reply r) {
    std::lock_guard lk(impl_->scriptMu_);
    impl_->tunnelDefault_ = std::move(r);
}
void Server::scriptBroker(std::vector<BrokerReply> next) {
    std::lock_guard lk(impl_->scriptMu_);
    for (auto& r : next) impl_->brokerQueue_.push_back(std::move(r));
}
void Server::setBrokerDefault(BrokerReply r) {
    std::lock_guard lk(impl_->scriptMu_);
    impl_->brokerDefault_ = std::move(r);
}
void Server::resetScripts() {
    std::lock_guard lk(impl_->scriptMu_);
    impl_->authQueue_.clear();
    impl_->tunnelQueue_.clear();
    impl_->brokerQueue_.clear();
    impl_->authDefault_ = Reply{};
    impl_->tunnelDefault_ = Reply{};
    impl_->brokerDefault_ = BrokerReply{};
}

void Server::sendNotice(const proto::Notice& n, const std::string& sessionID) {
    auto frame = proto::encodeMsg(proto::kMsgNotice, n);
    // A notice that cannot be encoded is dropped without any sign to the caller.
    if (!frame) return;
    impl_->runOnIO([&] {
        for (auto& s : impl_->sessionsFor(sessionID)) {
            if (s->online()) s->sendFrame(*frame);
        }
    });
}

void Server::sendMessage(const std::string& type, const std::string& payloadJSON, const std::string& sessionID) {
    std::string json = "{\"type\":" + base::jsonString(type);
    // The payload is inserted as it is, without checking that it is JSON.
    if (!payloadJSON.empty()) json += ",\"payload\":" + payloadJSON;
    json += "}";
    // The frame starts with the JSON's length as four bytes, most significant first: 300 bytes of
    // JSON give the bytes 0, 0, 1, 44.
    std::string frame(4, '\0');
    auto n = static_cast<std::uint32_t>(json.size());
    frame[0] = static_cast<char>(n >> 24);
    frame[1] = static_cast<char>(n >> 16);
    frame[2] = static_cast<char>(n >> 8);
    frame[3] = static_cast<char>(n);
    frame += json;
    impl_->runOnIO([&] {
        for (auto& s : impl_->sessionsFor(sessionID)) {
            if (s->online()) s->sendFrame(frame);
        }
    });
}

bool Server::closeTunnel(const std::string& tunnelIDOrName, const std::string& reason) {
    bool found = false;
    impl_->runOnIO([&] {
        std::vector<std::shared_ptr<Tunnel>> hits;
        for (auto& [id, t] : impl_->byID_) {
            // Ids and names are both matched, so one call can close several tunnels; `found` is
            // true when any matched.
            if (t->id == tunnelIDOrName || t->name == tunnelIDOrName) hits.push_back(t);
        }
        for (auto& t : hits) {
            found = true;
            // A tunnel with a live session is closed through that session; without one, it is only
            // removed from the server.
            if (auto s = t->session.lock()) {
                s->closeTunnel(t, reason);
            } else {
                impl_->removeTunnel(t);
            }
        }
    });
    return found;
}

void Server::dropSessions(const std::string& sessionID) {
    impl_->runOnIO([&] {
        for (auto& s : impl_->sessionsFor(sessionID)) s->drop();
    });
}

void Server::halfCloseSessions(const std::string& sessionID) {
    impl_->runOnIO([&] {
        for (auto& s : impl_->sessionsFor(sessionID)) s->halfClose();
    });
}

void Server::goAway(std::uint32_t code, const std::string& sessionID) {
    impl_->runOnIO([&] {
        for (auto& s : impl_->sessionsFor(sessionID)) {
            // The multiplexer sends only the normal code itself; any other code
            // ends the session, which the agent sees as the same loss.
            if (code == 0) {
                s->goAway();
            } else {
                s->drop();
            }
        }
    });
}

std::vector<SessionInfo> Server::sessions() const {
    std::lock_guard lk(impl_->obsMu_);
    std::vector<SessionInfo> out;
    for (const auto& [k, s] : impl_->sessionInfo_) out.push_back(s);
    return out;
}

std::vector<TunnelInfo> Server::tunnels() const {
    std::lock_guard lk(impl_->obsMu_);
    return impl_->tunnelInfo_;
}

std::size_t Server::openStreams() const {
    std::size_t n = 0;
    // The count is taken on the I/O thread, where sessions_ and its streams are kept.
    impl_->runOnIO([&] {
        for (const auto& [key, s] : impl_->sessions_) n += s->streamCount();
    });
    return n;
}

Counters Server::counters() const {
    std::lock_guard lk(impl_->obsMu_);
    return impl_->counters_;
}

std::vector<proto::Auth> Server::auths() const {
    std::lock_guard lk(impl_->obsMu_);
    return impl_->authsSeen_;
}

std::vector<std::pair<std::string, proto::BrokerRequest>> Server::brokerRequests() const {
    std::lock_guard lk(impl_->obsMu_);
    return impl_->brokerSeen_;
}

bool Server::waitUntil(const std::function<bool()>& pred, base::Duration timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lk(impl_->obsMu_);
            // The version is read before pred runs: a change that comes between pred and the wait
            // then shows as a new version and ends the wait at once instead of being missed.
            seen = impl_->obsVersion_;
        }
        if (pred()) return true;
        bool changed;
        {
            std::unique_lock lk(impl_->obsMu_);
            // After the deadline, pred is checked one last time, so a change made just before it
            // still counts.
            changed = impl_->obsCv_.wait_until(lk, deadline, [&] { return impl_->obsVersion_ != seen; });
        }
        // pred reads the server's state through calls that take obsMu_ themselves.
        if (!changed) return pred();
    }
}

}  // namespace halvarin::server
