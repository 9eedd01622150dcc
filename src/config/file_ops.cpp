/*
 * Provides the config package's file access: error values that record the failed operation, the
 * path and the errno, a FileOps whose virtual methods each wrap one system call and turn its
 * failure into a PathError, a size-bounded whole-file read, and an atomic replace. writeFileAtomic
 * drives the FileOps steps in a fixed order: create the parent directories, exclusively create a
 * randomly named temporary file beside the target, chmod, write, fsync, close, rename it over the
 * target, then sync the directory. A failure at any step up to the rename removes the temporary
 * file. systemFileOps hands out a single function-local static instance that all callers share.
 */
#include "config/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "base/os_error.h"

#include "config/config.h"

namespace halvarin::config {

using base::Error;
using base::Result;

std::string PathError::text() const {
    // The message is the operation, the path, and base::osReason's text for the errno. For
    // example, op "open" and path "/x" give "open /x: " followed by that reason.
    return op + " " + path + ": " + base::osReason(err);
}

Error pathError(std::string op, std::string path, int err) {
    return Error::make<PathError>(std::move(op), std::move(path), err);
}

bool isNotExist(const Error& err) {
    const PathError* pe = err.as<PathError>();
    // Only a PathError carrying ENOENT counts, so errors of any other kind give false.
    return pe && pe->err == ENOENT;
}

namespace {

std::string dirOf(const std::string& path) {
    // Examples: "a/b" gives "a", "/a" gives "/", and "a" with no slash gives ".".
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    // For example, "/etc/c.yaml" gives "c.yaml". A path ending in '/' gives an empty name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::uint32_t randomSuffix() {
    std::uint32_t v = 0;
    // RAND_bytes returns 1 on success. On any other result the suffix comes from
    // std::random_device instead.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
        std::random_device rd;
        v = rd();
    }
    return v;
}

}  // namespace

Error FileOps::mkdirAll(const std::string& dir, mode_t perm) {
    struct stat st;
    // An existing directory counts as success. An existing non-directory fails with ENOTDIR, and
    // mkdir is never tried.
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return pathError("mkdir", dir, ENOTDIR);
    }
    std::string parent = dirOf(dir);
    // Ancestors are created first, by recursion that stops at ".", at "/", or where dirOf returns
    // the path unchanged. For example, "a/b/c" creates a, then a/b, then a/b/c.
    if (parent != dir && parent != "." && parent != "/") {
        if (Error e = mkdirAll(parent, perm)) return e;
    }
    if (::mkdir(dir.c_str(), perm) != 0) {
        // The errno is saved before the stat below, because that stat can overwrite it.
        int err = errno;
        // Someone else may have created it meanwhile.
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return pathError("mkdir", dir, err);
    }
    return {};
}

Result<int> FileOps::createExclusive(const std::string& path, mode_t perm) {
    // O_EXCL makes an existing name fail with EEXIST, and writeFileAtomic's retry loop depends on
    // exactly that errno.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm);
    if (fd < 0) return base::fail(pathError("open", path, errno));
    return fd;
}

Error FileOps::chmod(int fd, const std::string& path, mode_t perm) {
    // fchmod works on the open descriptor, and unlike open's mode argument it is not reduced by
    // the umask.
    if (::fchmod(fd, perm) != 0) return pathError("chmod", path, errno);
    return {};
}

Error FileOps::write(int fd, const std::string& path, std::string_view data) {
    while (!data.empty()) {
        // write may accept only part of the buffer, so the loop drops the n bytes it took and
        // tries again. An interrupted call (EINTR) is retried.
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return pathError("write", path, errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Error FileOps::sync(int fd, const std::string& path) {
    if (::fsync(fd) != 0) return pathError("sync", path, errno);
    return {};
}

Error FileOps::close(int fd, const std::string& path) {
    if (::close(fd) != 0) return pathError("close", path, errno);
    return {};
}

Error FileOps::rename(const std::string& from, const std::string& to) {
    // Both names go into the error's path field, separated by a space.
    if (::rename(from.c_str(), to.c_str()) != 0) return pathError("rename", from + " " + to, errno);
    return {};
}

Error FileOps::remove(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return pathError("remove", path, errno);
    return {};
}

Error FileOps::syncDir(const std::string& dir) { return config::syncDir(dir); }

FileOps& systemFileOps() {
    static FileOps ops;
    return ops;
}

Error syncDir(const std::string& dir) {
    // O_DIRECTORY makes the open fail when dir is not a directory.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return pathError("open", dir, errno);
    Error err;
    // The descriptor is closed whether or not fsync failed. Only the fsync error is returned.
    if (::fsync(fd) != 0) err = pathError("sync", dir, errno);
    ::close(fd);
    return err;
}

Result<std::string> readFile(const std::string& path) {
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return base::fail(pathError("open", path, errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) return base::fail(pathError("stat", path, errno));
    if (S_ISDIR(st.st_mode)) return base::fail(fmt::format("{} is a directory", path));
    // A file whose fstat size is already over kMaxConfigSize is rejected before any byte is read.
    if (st.st_size > kMaxConfigSize) return base::fail(fmt::format("{} is too large ({} bytes)", path, st.st_size));
    int flags = ::fcntl(fd, F_GETFL);
    // Once the open has succeeded, O_NONBLOCK is cleared so that reads from a FIFO wait for data.
    // If F_GETFL fails, the flags stay as they are.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(pathError("read", path, errno));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        // The file may grow while we read it, or have no size at all (a pipe).
        if (static_cast<std::int64_t>(data.size()) > kMaxConfigSize) {
            return base::fail(fmt::format("{} is too large ({} bytes)", path, data.size()));
        }
    }
    return data;
}

Error writeFileAtomic(const std::string& path, std::string_view data, FileOps& ops) {
    std::string dir = dirOf(path);
    // Any missing directories are created with mode 0700.
    if (Error e = ops.mkdirAll(dir, 0700)) return e;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0;; ++attempt) {
        // A target with no slash gets no prefix, so "c.yaml" gives ".c.yaml.tmp-N". A target such
        // as "/etc/c.yaml" gives "/etc/.c.yaml.tmp-N". A dir that already ends in '/' (the root)
        // gets no second slash.
        std::string prefix = path.find('/') == std::string::npos ? std::string() : dir.ends_with('/') ? dir : dir + "/";
        tmp = prefix + "." + baseOf(path) + ".tmp-" + std::to_string(randomSuffix());
        auto r = ops.createExclusive(tmp, 0600);
        if (r) {
            fd = *r;
            break;
        }
        const PathError* pe = r.error().as<PathError>();
        // Only EEXIST leads to another try with a fresh suffix. The failure at attempt 100 is
        // returned, so there are at most 101 tries.
        if (!(pe && pe->err == EEXIST) || attempt >= 100) return r.error();
    }
    // The mode is set again because the 0600 given at creation may have been reduced by the umask.
    Error err = ops.chmod(fd, tmp, 0600);
    if (!err) err = ops.write(fd, tmp, data);
    if (!err) err = ops.sync(fd, tmp);
    // close runs even after an earlier failure, so the descriptor is always released. Its error is
    // reported only when no earlier step failed.
    Error closeErr = ops.close(fd, tmp);
    if (!err) err = closeErr;
    if (!err) err = ops.rename(tmp, path);
    if (err) {
        // A failed rename also lands here, so the target keeps its old content and the temporary
        // file goes away.
        ops.remove(tmp);
        return err;
    }
    // Syncing the directory makes the renamed entry itself durable, not just the file's data.
    ops.syncDir(dir);
    return {};
}

}  // namespace halvarin::config
