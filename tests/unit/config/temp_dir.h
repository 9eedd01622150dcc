/*
 * Test helpers. TempDir makes a fresh directory under the system temp path, works on files inside
 * it by relative path, and deletes the whole tree when destroyed. ScopedEnv sets or unsets one
 * environment variable and puts back the earlier value, or its absence, when destroyed, so one
 * test's environment does not leak into the next.
 */
#pragma once
// A private temporary directory for one test, removed with everything in it.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace halvarin::config::testing {

class TempDir {
public:
    TempDir() {
        // mkdtemp rewrites the trailing X's in place, so the template is passed as a writable
        // buffer, and the returned pointer names the created directory.
        std::string tmpl = (std::filesystem::temp_directory_path() / "hvcfg-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // Giving the owner full rights on the root first lets removal proceed after a test made it
        // read-only; the error_code overloads keep the destructor from throwing.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // An empty rel gives the root itself; otherwise, for example, path("a/b.yml") is the root
    // followed by "/a/b.yml".
    std::string path(const std::string& rel = "") const { return rel.empty() ? path_ : path_ + "/" + rel; }

    void write(const std::string& rel, const std::string& data) const {
        std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
        // The temporary stream closes at the end of this statement, so the file is complete when
        // write returns.
        std::ofstream(path(rel), std::ios::binary) << data;
    }

    std::string read(const std::string& rel) const {
        std::ifstream f(path(rel), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    /// Names in a directory (hidden ones included).
    std::vector<std::string> list(const std::string& rel = "") const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path(rel))) out.push_back(e.path().filename().string());
        // Sorted because directory iteration order is unspecified.
        std::sort(out.begin(), out.end());
        return out;
    }

    unsigned mode(const std::string& rel) const {
        struct stat st;
        ::stat(path(rel).c_str(), &st);
        // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
        // sticky bits: a regular file with st_mode 0100600 yields 0600.
        return st.st_mode & 07777;
    }

private:
    std::string path_;
};

/// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv or unsetenv can change it; old_ stays empty when
        // the variable was not set.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace halvarin::config::testing
