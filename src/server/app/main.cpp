// halvarin-server: runs the server until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "server/command_line.h"
#include "server/server.h"
#include "version/build_info.h"

namespace {

using namespace halvarin;

// Sets up logging from the command line, blocks the shutdown signals, starts the server and writes
// its certificate if asked. It then logs where tunnels are reached and waits for SIGINT or SIGTERM
// before stopping.
int run(const server::CommandLine& cl) {
    server::Options opts = cl.opts;
    std::FILE* logFile = nullptr;
    // With "none", the logger already in the parsed options is left as it is.
    if (cl.logTarget != "none") {
        // stderr and stdout are used directly. Any other target is opened for append and kept in
        // logFile so it can be closed after the server stops, which means only fopen can yield
        // null here.
        std::FILE* f = cl.logTarget == "stderr"   ? stderr
                       : cl.logTarget == "stdout" ? stdout
                                                  : (logFile = std::fopen(cl.logTarget.c_str(), "a"));
        if (!f) {
            std::cerr << "Error: cannot open the log file " << cl.logTarget << "\n";
            return 1;
        }
        // Any level other than debug, warn or error maps to Info.
        base::Level level = cl.logLevel == "debug"  ? base::Level::Debug
                            : cl.logLevel == "warn"  ? base::Level::Warn
                            : cl.logLevel == "error" ? base::Level::Error
                                                     : base::Level::Info;
        opts.logger = base::Logger(base::fileSink(f),
                                   cl.logFormat == "json" ? base::LogFormat::JSON : base::LogFormat::Text, level);
    }

    // Signals are taken by sigwait below; block them before the server's thread starts.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Ignoring SIGPIPE makes a write to a peer that has closed return an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    server::Server srv(opts);
    auto addrs = srv.start();
    if (!addrs) {
        std::cerr << "Error: " << addrs.error().text() << "\n";
        return 1;
    }
    // The certificate is written only when both asked for and the server reports one.
    if (!cl.certOut.empty() && !srv.certificatePEM().empty()) {
        std::ofstream out(cl.certOut, std::ios::binary | std::ios::trunc);
        out << srv.certificatePEM();
        // The stream is checked after writing, so both open and write failures are caught, and the
        // started server is stopped before exiting with 1.
        if (!out) {
            std::cerr << "Error: cannot write " << cl.certOut << "\n";
            srv.stop();
            return 1;
        }
    }
    auto& log = opts.logger;
    if (!addrs->tunnelURL.empty()) log.info("tunnel endpoint", {{"url", addrs->tunnelURL}});
    if (!addrs->tlsTunnelURL.empty()) log.info("tunnel endpoint", {{"url", addrs->tlsTunnelURL}});
    // Every listener serves public HTTP, over TLS on the TLS one.
    const std::pair<const char*, const server::Endpoint*> served[] = {
        {"http", &addrs->listen}, {"http", &addrs->publicListen}, {"https", &addrs->tlsListen}};
    for (const auto& [scheme, ep] : served) {
        if (!ep->port) continue;
        log.info("public http",
                 {{"url", std::string(scheme) + "://NAME." + opts.baseDomain + ":" + std::to_string(ep->port) + "/"}});
    }

    int sig = 0;
    sigwait(&set, &sig);
    // Only SIGINT and SIGTERM are in the set, so anything that is not SIGINT is SIGTERM.
    log.info("shutting down", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
    srv.stop();
    // Closed only after stop, so the server cannot write to a closed file.
    if (logFile) std::fclose(logFile);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // argv[0] is skipped; the parser sees only the flags.
    std::vector<std::string> args(argv + 1, argv + argc);
    auto cl = server::parseCommandLine(args);
    if (!cl) {
        std::cerr << "Error: " << cl.error().text() << "\nRun 'halvarin-server --help' for usage.\n";
        return 1;
    }
    // Help is checked before version, and both exit before any server is started.
    if (cl->help) {
        std::cout << server::helpText();
        return 0;
    }
    if (cl->version) {
        std::cout << "halvarin-server " << version::kVersion << "\n";
        return 0;
    }
    return run(*cl);
}
