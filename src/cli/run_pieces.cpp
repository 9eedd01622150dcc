/*
 * Builds the pieces a tunnel run is assembled from: it parses the log flags into logOptions and
 * opens the matching logger, works out the inspector's fallback addresses and starts it on the
 * first that works, shapes the tunnel list as JSON for the inspector, and reads a secret from the
 * terminal. openLog relies on parseLogOptions having normalised Dest to exactly "none", "stdout"
 * or "stderr" for those cases. inspectorWarning and startInspector both take their address range
 * from inspectorCandidates, so the warning names the same ports that were tried.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <boost/json.hpp>

#include "base/hostport.h"
#include "base/os_error.h"
#include "base/text.h"
#include "cli/cli.h"
#include "cli/run.h"
#include "termui/device.h"

namespace halvarin::cli {

using base::Error;

base::Result<logOptions> parseLogOptions(const std::string& dest, const std::string& level, const std::string& format) {
    logOptions o;
    std::string d(base::trimSpace(dest));
    std::string dl = base::toLower(d);
    // Off-like words and an empty value all mean no log. Any other text is kept as a file path in
    // its original case, because only the comparisons use the lowered copy.
    if (dl.empty() || dl == "off" || dl == "none" || dl == "false") o.Dest = "none";
    else if (dl == "stderr") o.Dest = "stderr";
    else if (dl == "stdout") o.Dest = "stdout";
    else o.Dest = d;

    std::string l = base::toLower(base::trimSpace(level));
    // Empty means the Info default. The error quotes the user's text as given, untrimmed.
    if (l.empty() || l == "info") o.Level = base::Level::Info;
    else if (l == "warn" || l == "warning") o.Level = base::Level::Warn;
    else if (l == "debug") o.Level = base::Level::Debug;
    else if (l == "error") o.Level = base::Level::Error;
    else return base::fail("--log-level " + base::quote(level) + " must be debug, info, warn or error");

    std::string f = base::toLower(base::trimSpace(format));
    if (f.empty() || f == "text") o.Format = "text";
    else if (f == "json") o.Format = "json";
    else return base::fail("--log-format " + base::quote(format) + " must be text or json");
    return o;
}

base::Result<OpenLog> openLog(const logOptions& opts, std::FILE* out, std::FILE* err) {
    auto format = opts.Format == "json" ? base::LogFormat::JSON : base::LogFormat::Text;
    // A disabled log still gets a default Logger and a no-op close, so the caller can call close
    // without checking.
    if (opts.Dest == "none") return OpenLog{base::Logger(), [] {}};
    if (opts.Dest == "stdout") return OpenLog{base::Logger(base::fileSink(out), format, opts.Level), [] {}};
    if (opts.Dest == "stderr") return OpenLog{base::Logger(base::fileSink(err), format, opts.Level), [] {}};

    std::filesystem::path path(opts.Dest);
    std::string dir = path.parent_path().string();
    // A bare file name has an empty parent and "./x" has ".", so neither needs any directory work.
    if (!dir.empty() && dir != ".") {
        // Create missing parents one by one so each new directory gets 0700.
        std::filesystem::path cur;
        // Walking the components creates "logs/a/b" as "logs", then "logs/a", then "logs/a/b".
        // EEXIST is tolerated, so directories that already exist keep their own mode.
        for (const auto& part : std::filesystem::path(dir)) {
            cur /= part;
            if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
                return base::fail("cannot create the log directory: mkdir " + cur.string() + ": " + base::osReason(errno));
            }
        }
        struct stat st {};
        // mkdir also reports EEXIST when a regular file has that name, so this stat confirms the
        // final path really is a directory.
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return base::fail("cannot create the log directory: mkdir " + dir + ": not a directory");
        }
    }
    // O_APPEND keeps every write at the end of the file. Mode 0600 applies only when the file is
    // created, and O_CLOEXEC keeps the descriptor out of child processes.
    int fd = ::open(opts.Dest.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return base::fail("cannot open the log file: open " + opts.Dest + ": " + base::osReason(errno));
    std::FILE* f = ::fdopen(fd, "a");
    if (!f) {
        // errno is saved before close can overwrite it.
        int e = errno;
        ::close(fd);
        return base::fail("cannot open the log file: open " + opts.Dest + ": " + base::osReason(e));
    }
    // The close action owns the FILE*; fclose also closes fd, which is why fd is closed by hand
    // only when fdopen failed.
    return OpenLog{base::Logger(base::fileSink(f), format, opts.Level), [f] { std::fclose(f); }};
}

std::vector<std::string> inspectorCandidates(const std::string& address) {
    auto hp = base::splitHostPort(address);
    // Anything that is not host:port with a purely numeric, positive port of at most six digits
    // yields just the given address. The six-digit cap keeps stoi within int range.
    if (!hp || hp->port.empty() || hp->port.size() > 6) return {address};
    const std::string& portText = hp->port;
    for (char c : portText) {
        if (c < '0' || c > '9') return {address};
    }
    int port = std::stoi(portText);
    if (port <= 0) return {address};
    std::vector<std::string> out{address};
    for (int p = port + 1; p <= port + 9 && p <= 65535; ++p) out.push_back(base::joinHostPort(hp->host, std::to_string(p)));
    return out;
}

std::string inspectorWarning(const std::string& address, const Error& err) {
    auto cands = inspectorCandidates(address);
    std::string where = address;
    if (cands.size() > 1) {
        auto first = base::splitHostPort(cands.front());
        auto last = base::splitHostPort(cands.back());
        where = last->host + " ports " + first->port + "-" + last->port;
    }
    std::string reason = err.text();
    // Drops the nine-character "inspect: " prefix so the reason reads on its own.
    if (reason.starts_with("inspect: ")) reason = reason.substr(9);
    return "Request inspector disabled: could not listen on " + where + " (" + reason + "). Tunnels still work.";
}

base::Result<std::unique_ptr<inspect::Inspector>> startInspector(const base::Context& runCtx, const std::string& address,
                                                                 const base::Logger& logger, inspect::TunnelsFunc tunnels) {
    // Keeps the first failure because it concerns the address the user asked for. A candidate
    // whose Start fails is discarded when ins goes out of scope.
    Error first;
    for (const auto& candidate : inspectorCandidates(address)) {
        auto ins = inspect::Inspector::New(candidate, 0, 0, logger, tunnels);
        Error err = ins->Start(runCtx);
        if (!err) {
            if (candidate != address) {
                logger.info("request inspector port busy; using the next free port",
                            {{"requested", address}, {"addr", candidate}});
            }
            return ins;
        }
        if (!first) first = err;
        // Once the run is cancelled, trying stops and cancellation is reported instead of a bind
        // error.
        if (runCtx.done()) return base::fail(runCtx.err());
    }
    return base::fail(first);
}

boost::json::value tunnelsJSON(const std::vector<agent::TunnelStatus>& tunnels) {
    // An empty list becomes JSON null rather than an empty array.
    if (tunnels.empty()) return nullptr;
    boost::json::array out;
    for (const auto& t : tunnels) {
        out.push_back(boost::json::object{{"Name", t.Name},
                                          {"Proto", t.Proto},
                                          {"PublicURL", t.PublicURL},
                                          {"LocalAddr", t.LocalAddr},
                                          {"Up", t.Up},
                                          {"Err", t.Err},
                                          {"ServerID", t.ServerID},
                                          {"ServerName", t.ServerName}});
    }
    return out;
}

base::Result<std::string> promptSecret(Cli& c, const base::Context& ctx, const std::string& prompt) {
    // The prompt is flushed before reading so it is visible while input blocks.
    std::fwrite(prompt.data(), 1, prompt.size(), c.stderr_);
    std::fflush(c.stderr_);
    auto r = termui::ReadSecret(ctx, c.stdin_, 4096);
    // The newline is written whether or not reading succeeded, ending the prompt line that
    // echo-off input leaves open.
    std::fputc('\n', c.stderr_);
    std::fflush(c.stderr_);
    if (!r) return r;
    std::string out(base::trimSpace(*r));
    // The untrimmed buffer is wiped once the trimmed copy is made. On failure r is returned as it
    // is.
    termui::wipe(*r);
    return out;
}

}  // namespace halvarin::cli
