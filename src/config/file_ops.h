#pragma once
// File operations of the config package: bounded reads and atomic writes.
// The steps of a write go through FileOps so that a failure at any step can
// be simulated.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace halvarin::config {

/// A failed system call on a path; text "<op> <path>: <reason>".
struct PathError final : base::ErrorRep {
    std::string op;
    std::string path;
    int err;
    PathError(std::string o, std::string p, int e) : op(std::move(o)), path(std::move(p)), err(e) {}
    std::string text() const override;
};

/// Makes a PathError value.
base::Error pathError(std::string op, std::string path, int err);

/// True when the error says that a file does not exist.
bool isNotExist(const base::Error& err);

/// The steps of an atomic write. The default methods make the system calls;
/// tests override one to fail.
class FileOps {
public:
    virtual ~FileOps() = default;
    /// Creates dir and missing ancestors with perm.
    virtual base::Error mkdirAll(const std::string& dir, mode_t perm);
    /// Creates a new file that must not exist yet; returns its descriptor.
    virtual base::Result<int> createExclusive(const std::string& path, mode_t perm);
    virtual base::Error chmod(int fd, const std::string& path, mode_t perm);
    /// Writes all of data.
    virtual base::Error write(int fd, const std::string& path, std::string_view data);
    virtual base::Error sync(int fd, const std::string& path);
    virtual base::Error close(int fd, const std::string& path);
    virtual base::Error rename(const std::string& from, const std::string& to);
    virtual base::Error remove(const std::string& path);
    /// Flushes a directory's entries to stable storage.
    virtual base::Error syncDir(const std::string& dir);
};

/// The real file system.
FileOps& systemFileOps();

/// Reads a whole config file of at most kMaxConfigSize bytes. Open errors are
/// returned unchanged (see isNotExist); "<path> is a directory";
/// "<path> is too large (<n> bytes)".
base::Result<std::string> readFile(const std::string& path);

/// Replaces path with data through a temporary file in the same directory
/// (".<name>.tmp-<random>", 0600): write, sync, close, rename, then sync the
/// directory. On failure the temporary file is removed and path is untouched.
base::Error writeFileAtomic(const std::string& path, std::string_view data, FileOps& ops = systemFileOps());

/// Flushes a directory to stable storage.
base::Error syncDir(const std::string& dir);

}  // namespace halvarin::config
