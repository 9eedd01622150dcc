#pragma once
// Helpers shared by the command-line tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace halvarin::cli::testing {

/// Everything written to a temporary file so far.
inline std::string slurp(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    return out;
}

/// A fresh config directory as $XDG_CONFIG_HOME for each test, and none of
/// the variables that would override the file.
class ConfigDirTest : public ::testing::Test {
protected:
    std::filesystem::path dir;
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("hv-cli-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        for (const char* v : {"HALVARIN_AUTHTOKEN", "HALVARIN_API_KEY", "HALVARIN_SERVER", "HALVARIN_TRUST_SERVER",
                              "NO_COLOR"}) {
            unsetenv(v);
        }
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string configPath() const { return (dir / "halvarin.yml").string(); }
};

}  // namespace halvarin::cli::testing
