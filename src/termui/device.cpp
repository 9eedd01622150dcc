/*
 * Works out the terminal size and reads secrets from it with echo switched off. Size asks the
 * terminal first and falls back to the COLUMNS and LINES variables. ReadSecret switches echo off,
 * reads one line on a detached thread, and returns either that line or the context's error when
 * cancelled, restoring the terminal settings in both cases. Buffers that held secret bytes are
 * wiped before they are dropped.
 */
#include "termui/device.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/os_error.h"
#include "base/text.h"
#include "termui/terminal.h"

namespace halvarin::termui {

const base::Error ErrNotTerminal = base::Error::sentinel("termui: not a terminal");
const base::Error ErrInputTooLong = base::Error::sentinel("termui: input is too long");

namespace {

std::string processEnv(const std::string& k) {
    const char* v = std::getenv(k.c_str());
    return v ? v : "";
}

}  // namespace

void wipe(std::string& s) {
    // Writes through a volatile pointer so that the compiler cannot drop the zeroing stores as
    // dead.
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

int envInt(const std::string& name, const std::function<std::string(const std::string&)>& getenv) {
    std::string v(base::trimSpace(getenv ? getenv(name) : processEnv(name)));
    // The six-character cap keeps atoi far from overflow; larger values are out of range anyway.
    if (v.empty() || v.size() > 6) return 0;
    std::size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
    // A lone sign such as "+" is rejected.
    if (i == v.size()) return 0;
    for (std::size_t k = i; k < v.size(); ++k) {
        if (v[k] < '0' || v[k] > '9') return 0;
    }
    int n = std::atoi(v.c_str());
    // A negative such as "-3" passes the digit check and is then rejected here; "  120 " gives
    // 120, "12a" gives 0.
    return (n >= 1 && n <= 10000) ? n : 0;
}

std::pair<int, int> envSize(const std::function<std::string(const std::string&)>& getenv) {
    int cols = envInt("COLUMNS", getenv);
    return {cols == 0 ? 80 : cols, envInt("LINES", getenv)};
}

bool termSize(std::FILE* f, int& cols, int& rows) {
    WinSize ws;
    // A zero column count means the terminal gave no usable size, so the caller falls back.
    if (!winsize(f, ws) || ws.cols == 0) return false;
    cols = ws.cols;
    rows = ws.rows;
    return true;
}

std::pair<int, int> Size(std::FILE* f) {
    int cols = 0, rows = 0;
    if (f && termSize(f, cols, rows) && cols > 0) return {cols, rows};
    return envSize();
}

base::Result<std::function<void()>> disableEcho(std::FILE* f) {
    if (!f) return base::fail(base::osReason(EINVAL));
    int fd = fileno(f);
    termios saved{};
    if (tcgetattr(fd, &saved) != 0) return base::fail(base::osReason(errno));
    termios t = saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Canonical mode and signals stay on so that line editing and Ctrl+C keep working while input
    // is hidden.
    t.c_lflag |= ICANON | ISIG;
    // Carriage returns are mapped to line feeds so that Enter ends the line readLine waits for.
    t.c_iflag |= ICRNL;
    if (tcsetattr(fd, TCSANOW, &t) != 0) return base::fail(base::osReason(errno));
    // The once_flag lives in shared storage, so copies of the restore action still run it at most
    // once.
    auto once = std::make_shared<std::once_flag>();
    return [fd, saved, once] { std::call_once(*once, [&] { tcsetattr(fd, TCSANOW, &saved); }); };
}

base::Result<std::string> readLine(int fd, int max) {
    if (max < 1 || max > 65536) max = 4096;
    std::string buf;
    for (;;) {
        char c;
        // Reading one byte at a time consumes nothing past the line feed from fd.
        ssize_t n = ::read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') break;
            // A line of exactly max bytes followed by a line feed is accepted; the byte after the
            // max-th one fails instead.
            if (static_cast<int>(buf.size()) >= max) {
                wipe(buf);
                return base::fail(ErrInputTooLong);
            }
            buf += c;
            continue;
        }
        // End of input ends the line with whatever has been collected, possibly nothing.
        if (n == 0) break;
        if (errno == EINTR || errno == EAGAIN) continue;
        int e = errno;
        wipe(buf);
        return base::fail(base::osReason(e));
    }
    if (!buf.empty() && buf.back() == '\r') buf.pop_back();
    return buf;
}

base::Result<std::string> ReadSecretLine(int fd, int max) {
    auto line = readLine(fd, max);
    if (!line) return line;
    std::string trimmed(base::trimSpace(*line));
    // The untrimmed copy is wiped; only the trimmed text leaves the function.
    wipe(*line);
    return trimmed;
}

base::Result<std::string> ReadSecret(const base::Context& ctx, std::FILE* f, int max) {
    if (!IsTerminal(f)) return base::fail(ErrNotTerminal);
    auto restore = disableEcho(f);
    if (!restore) return base::fail(restore.error());

    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<base::Result<std::string>> result;
        bool cancelled = false;
    };
    // Held by shared_ptr so that the detached reader can still write its result after this
    // function has returned.
    auto sh = std::make_shared<Shared>();
    int fd = fileno(f);
    // The reader may stay blocked on the terminal after a cancellation; its
    // late result lands in the shared slot and is dropped with it.
    std::thread([sh, fd, max] {
        auto r = readLine(fd, max);
        std::lock_guard lk(sh->mu);
        sh->result = std::move(r);
        sh->cv.notify_all();
    }).detach();
    auto reg = ctx.onCancel([sh] {
        std::lock_guard lk(sh->mu);
        sh->cancelled = true;
        sh->cv.notify_all();
    });
    std::unique_lock lk(sh->mu);
    // Waits under sh->mu, which both the reader and the cancel callback also take, so neither
    // notification can be missed.
    sh->cv.wait(lk, [&] { return sh->result.has_value() || sh->cancelled; });
    (*restore)();
    if (sh->result) {
        auto r = std::move(*sh->result);
        sh->result.reset();
        return r;
    }
    // Reached only on cancellation before any line arrived.
    return base::fail(ctx.err());
}

}  // namespace halvarin::termui
