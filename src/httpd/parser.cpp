#include "httpd/detail/parser.h"

#include "httpd/plain_head.h"

namespace halvarin::httpd::detail {

namespace {

constexpr std::string_view kEndOfHead = "\r\n\r\n";

// Where the whole head at the front of `data` ends; npos when it is not all there or is over `limit`.
std::size_t headEnd(std::string_view data, std::size_t limit) {
    auto end = data.find(kEndOfHead);
    if (end == std::string_view::npos || end + kEndOfHead.size() > limit) return std::string_view::npos;
    return end + kEndOfHead.size();
}

}  // namespace

bool readPlainRequest(std::string_view data, std::size_t limit, std::string& method, std::string& target,
                      std::string& host, Header& fields, RequestFacts& facts, std::size_t& used) {
    auto end = headEnd(data, limit);
    if (end == std::string_view::npos) return false;
    plain::RequestLine rl;
    plain::Framing f;
    std::string_view hostValue;
    bool ok = plain::readRequest(data.substr(0, end), rl, f, [&](std::string_view n, std::string_view v) {
        // Host is kept apart (the last one counts), as RequestParser does.
        if (n.size() == 4 && plain::sameName(n, "host")) hostValue = v;
        else fields.add(n, v);
    });
    if (!ok || f.hasTE) {
        fields.clear();
        return false;
    }
    method.assign(rl.method);
    target.assign(rl.target);
    host.assign(hostValue);
    facts = RequestFacts{};
    facts.version = static_cast<int>(rl.version);
    facts.hostCount = f.hosts;
    facts.length = f.length;
    facts.keepAlive = f.keepAlive;
    used = end;
    return true;
}

RequestFacts requestFacts(const RequestParser& p) {
    RequestFacts facts;
    facts.version = p.version;
    facts.hostCount = p.hostCount;
    std::string_view te = p.te;
    while (!te.empty() && (te.front() == ' ' || te.front() == '\t')) te.remove_prefix(1);
    while (!te.empty() && (te.back() == ' ' || te.back() == '\t')) te.remove_suffix(1);
    facts.te = te;
    facts.chunked = p.chunked();
    if (auto cl = p.content_length()) facts.length = *cl;
    facts.keepAlive = p.keep_alive();
    return facts;
}

bool readPlainAnswer(std::string_view data, std::size_t limit, bool headRequest, Header& fields, AnswerFacts& facts,
                     std::size_t& used) {
    auto end = headEnd(data, limit);
    if (end == std::string_view::npos) return false;
    plain::Framing f;
    unsigned version = 0;
    bool ok = plain::readResponse(data.substr(0, end), f, version,
                                  [&](std::string_view n, std::string_view v) { fields.add(n, v); });
    if (!ok || f.status < 200 || f.hasTE) {
        fields.clear();
        return false;
    }
    // As ResponseParser has it: no body for HEAD, 204 and 304 whatever the
    // length says, and without a length the body runs to the connection's
    // end, which leaves nothing to keep.
    facts = AnswerFacts{};
    facts.status = static_cast<int>(f.status);
    facts.length = f.length;
    facts.done = headRequest || f.status == 204 || f.status == 304 || (f.length && *f.length == 0);
    const bool toEnd = !facts.done && !f.length;
    facts.keepAlive = (version == 11 ? !f.closeToken : f.keepAliveToken) && !toEnd;
    used = end;
    return true;
}

AnswerFacts answerFacts(const ResponseParser& p) {
    AnswerFacts facts;
    facts.status = p.status;
    facts.done = p.is_done();
    facts.chunked = p.chunked();
    if (auto cl = p.content_length()) facts.length = *cl;
    facts.keepAlive = p.keep_alive();
    return facts;
}

}  // namespace halvarin::httpd::detail
