// Running a prepared tunnel run: log, inspector, view, agent, shutdown.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "base/text.h"
#include "cli/cli.h"
#include "cli/plain_view.h"
#include "cli/run.h"
#include "termui/model.h"
#include "version/build_info.h"

namespace halvarin::cli {

using base::Error;

namespace {

// Shown once the first signal starts the shutdown: as a notice in the full-screen model, or as a
// line in the plain view.
constexpr const char* kShutdownNotice = "Shutting down... (press Ctrl+C again to quit immediately)";

}  // namespace

// Full screen needs stdout to be a terminal that accepts VT sequences. It is also ruled out when
// log lines would land on that same screen, which happens when logging to stdout, or to stderr
// while stderr is a terminal.
bool Cli::useFullScreen(const runConfig& rc) {
    if (rc.Log.Dest == "stderr" && isTerminalWriter(stderr_)) return false;
    if (rc.Log.Dest == "stdout") return false;
    return isTerminalWriter(stdout_) && enableVT(stdout_);
}

Error Cli::finish(const base::Context& ctx, const runConfig& rc, const base::Logger& logger, Error agentErr) {
    // While ctx is not cancelled, the agent's own error is returned unchanged. After cancellation
    // any agent error is dropped and the run counts as a clean stop.
    if (!ctx.done()) return agentErr;
    // With logs on stdout, the goodbye goes through the logger so stdout holds only log records.
    if (rc.Log.Dest == "stdout") {
        logger.info("halvarin stopped");
    } else {
        std::fputs("Tunnels closed. Goodbye!\n", stdout_);
        std::fflush(stdout_);
    }
    return {};
}

Error Cli::runTunnels(const base::Context& ctx, const runConfig& rc) {
    auto opened = openLog(rc.Log, stdout_, stderr_);
    if (!opened) return opened.error();
    // Closes the log on every return path. Because it is declared first, it runs after the objects
    // declared later have been destroyed.
    struct CloseLog {
        std::function<void()> fn;
        ~CloseLog() { fn(); }
    } closeLog{opened->close};
    const base::Logger& logger = opened->logger;

    // Holds the agent once it is built; before then and after shutdown, status returns an empty
    // Status. The inspector and the views call status from their own threads, hence the atomic
    // pointer.
    std::atomic<agent::Agent*> current{nullptr};
    auto status = [&current]() -> agent::Status {
        if (agent::Agent* a = current.load()) return a->Status();
        return agent::Status{};
    };
    // runCtx is a child of ctx, and CancelRun cancels it on every exit, so the inspector stops
    // even if the agent never started.
    base::Context runCtx = ctx.child();
    struct CancelRun {
        base::Context c;
        ~CancelRun() { c.cancel(); }
    } cancelRun{runCtx};

    std::unique_ptr<inspect::Inspector> inspector;
    std::string webURL;
    std::string webNote;
    std::string warning;
    if (rc.WebAddr.empty()) {
        webNote = "disabled";
    } else {
        auto started = startInspector(runCtx, rc.WebAddr, logger,
                                      [status] { return std::optional(tunnelsJSON(status().Tunnels)); });
        if (!started) {
            // A startup failure caused by cancellation ends the run as a normal stop.
            if (ctx.done()) return finish(ctx, rc, logger, Error());
            warning = inspectorWarning(rc.WebAddr, started.error());
            logger.warn("request inspector unavailable", {{"addr", rc.WebAddr}, {"err", started.error().text()}});
            webNote = "unavailable";
        } else {
            inspector = std::move(*started);
            inspector->SetSecretHeaders(rc.SecretHeaders);
            logger.info("request inspector listening", {{"url", inspector->URL()}, {"addr", inspector->Addr()}});
            // A public bind gets both a note beside the URL and a warning shown to the user.
            if (inspector->PublicBind()) {
                std::string bound = inspector->Addr();
                webNote = "(listening on " + bound + ": reachable from your network)";
                warning = "The request inspector listens on " + bound +
                          ", so anyone who can reach this machine can read the captured requests (cookies, "
                          "Authorization headers, bodies). Replay and clear work only from this machine. Use "
                          "--web-addr 127.0.0.1:4040 to keep it local.";
                logger.warn("request inspector is reachable from the network", {{"addr", bound}});
            }
            webURL = inspector->URL();
        }
    }

    std::unique_ptr<termui::Model> model;
    std::unique_ptr<plainView> view;
    // Exactly one output is set up: the full-screen model, plain log lines on stdout with no view,
    // or the line-based plain view.
    if (useFullScreen(rc)) {
        termui::ModelOptions mo;
        mo.Status = status;
        mo.Version = std::string(version::kVersion);
        mo.WebURL = webURL;
        mo.WebNote = webNote;
        mo.NoColor = !getenv("NO_COLOR").empty();
        model = termui::NewModel(std::move(mo));
        if (!warning.empty()) model->AddNotice({{}, "warn", "", warning});
    } else if (rc.Log.Dest == "stdout") {
        if (!warning.empty()) warnf(warning);
    } else {
        view = std::make_unique<plainView>(stdout_, colorFor(stdout_), rc.Tunnels.size() > 1, rc.ServerURL, status);
        if (!warning.empty()) warnf(warning);
    }

    agent::Options o;
    o.ServerURL = rc.ServerURL;
    o.AuthToken = rc.AuthToken;
    o.Tunnels = rc.Tunnels;
    o.KeyHost = rc.KeyHost;
    o.TrustServer = rc.TrustServer;
    o.InsecureSkipVerify = rc.Insecure;
    o.Logger = logger;
    // Agent events go to whichever output exists. With logs on stdout there is none, and OnEvent
    // stays unset.
    if (model) o.OnEvent = [m = model.get()](const agent::Event& e) { m->HandleEvent(e); };
    if (view) o.OnEvent = [v = view.get()](const agent::Event& e) { v->HandleEvent(e); };
    if (inspector) {
        o.HTTPMiddleware = [ins = inspector.get()](const agent::TunnelSpec& spec, agent::Handler h) {
            return ins->Middleware(spec.Name, std::move(h));
        };
    }
    auto built = agent::New(std::move(o));
    if (!built) {
        std::string text = built.error().text();
        // Strips the seven-character "agent: " prefix from construction errors.
        if (text.starts_with("agent: ")) text.erase(0, 7);
        return Error::msg(text);
    }
    std::unique_ptr<agent::Agent> ag = std::move(*built);
    // Published only after construction succeeds, so status never sees a partly built agent.
    current.store(ag.get());

    if (view) {
        if (webURL.empty()) view->line("Web Interface " + webNote);
        else if (!webNote.empty()) view->line("Web Interface " + webURL + " " + (view->color() ? std::string(kYellow) + webNote + kReset : webNote));
        else view->line("Web Interface " + webURL);
    }

    // The screen has a context of its own: it keeps drawing through the
    // shutdown until the agent has returned.
    base::Context screenCtx;
    Error screenErr;
    std::thread screen;
    // Cancels and joins the screen thread on any exit. After the normal path has joined it,
    // joinable is false and only the cancel repeats.
    struct StopScreen {
        base::Context& ctx;
        std::thread& th;
        ~StopScreen() {
            ctx.cancel();
            if (th.joinable()) th.join();
        }
    } stopScreen{screenCtx, screen};
    if (model) {
        screen = std::thread([&] { screenErr = model->Run(screenCtx, termui::Output::File(stdout_)); });
    }

    // The shutdown watcher: announces the first signal, turns a second one
    // into an immediate exit.
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool stopped = false;
        bool forced = false;
    };
    // A shared_ptr keeps the state alive for the cancel callback, the later-signal handler and the
    // watcher, whichever thread runs them.
    auto sh = std::make_shared<Shared>();
    // Notifying under the mutex wakes the watcher's first wait as soon as ctx is cancelled; the
    // wait's predicate reads ctx.done() itself.
    auto wake = ctx.onCancel([sh] {
        std::lock_guard lk(sh->mu);
        sh->cv.notify_all();
    });
    if (onLaterSignal) {
        onLaterSignal([sh](int) {
            std::lock_guard lk(sh->mu);
            sh->forced = true;
            sh->cv.notify_all();
        });
    }
    // The watcher has two phases. It first waits for cancellation or the agent's return, and a
    // return without cancellation ends the thread silently. Once cancelled, it announces the
    // shutdown and then waits for the agent to return or for a second signal.
    std::thread watcher([this, sh, &ctx, m = model.get(), v = view.get()] {
        {
            std::unique_lock lk(sh->mu);
            sh->cv.wait(lk, [&] { return sh->stopped || ctx.done(); });
            // A run that stops because of the signal still announces it, even
            // when the agent returned before this thread woke up.
            if (!ctx.done()) return;
        }
        if (m) m->AddNotice({{}, "info", "", kShutdownNotice});
        else if (v) v->line(kShutdownNotice);
        std::unique_lock lk(sh->mu);
        sh->cv.wait(lk, [&] { return sh->stopped || sh->forced; });
        // A second signal wins even when the agent returned meanwhile: the
        // user asked to quit at once.
        if (sh->forced) {
            // Releases the lock, then restores the model's terminal state and the consoles before
            // exiting, so the shell is left in a usable state.
            lk.unlock();
            if (m) m->Restore();
            restoreConsoles();
            std::fputs("Forced exit.\n", stderr_);
            std::fflush(stderr_);
            exit(130);
        }
    });

    // Blocks until the agent returns, either on its own or because ctx was cancelled.
    Error agentErr = ag->Run(ctx);

    {
        std::lock_guard lk(sh->mu);
        // Setting stopped satisfies both of the watcher's waits, so the join below cannot hang.
        sh->stopped = true;
        sh->cv.notify_all();
    }
    watcher.join();
    // Removing the handler after the join means a later signal no longer touches this run's state.
    if (onLaterSignal) onLaterSignal(nullptr);
    if (screen.joinable()) {
        // The model leaves the alternate screen before Run returns, so whatever
        // is printed next lands on the user's normal screen.
        screenCtx.cancel();
        screen.join();
        if (screenErr) logger.debug("status view stopped", {{"err", screenErr}});
    }
    // Cancelling runCtx tells the inspector to stop before it is waited for and destroyed below.
    runCtx.cancel();
    if (inspector) {
        // The inspector gets a short while to finish its answers; whatever
        // still runs after that is closed with it.
        inspector->Done().wait_for(std::chrono::seconds(2));
        inspector.reset();
    }
    // Cleared before the agent is destroyed at the end of scope, so any late status call returns
    // an empty Status.
    current.store(nullptr);
    return finish(ctx, rc, logger, agentErr);
}

}  // namespace halvarin::cli
