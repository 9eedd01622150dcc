/*
 * Tests the run command's helpers. It checks log option parsing (trimming, case folding,
 * validation messages) and opening a log file with private permissions that appends across
 * reopenings. It also checks the list of inspector listen addresses to try and the warning printed
 * when none can be bound.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/run.h"

using namespace halvarin;
using cli::inspectorCandidates;

TEST(RunPieces, LogOptions) {
    // Keywords are trimmed and lowercased, and "WARNING" maps to Warn.
    auto o = cli::parseLogOptions(" OFF ", "WARNING", "JSON");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->Dest, "none");
    EXPECT_EQ(o->Level, base::Level::Warn);
    EXPECT_EQ(o->Format, "json");
    // Empty level and format are accepted.
    EXPECT_EQ(cli::parseLogOptions("StdErr", "", "")->Dest, "stderr");
    // A path is trimmed but keeps its case.
    EXPECT_EQ(cli::parseLogOptions(" ./Logs/A.log ", "debug", "text")->Dest, "./Logs/A.log");
    EXPECT_EQ(cli::parseLogOptions("none", "verbose", "").error().text(),
              "--log-level \"verbose\" must be debug, info, warn or error");
    EXPECT_EQ(cli::parseLogOptions("none", "info", "xml").error().text(), "--log-format \"xml\" must be text or json");
}

// The log is opened and closed twice. Both rounds' records must be in the file afterwards, which
// shows it is appended, not truncated. The debug record is dropped under the level of a default
// logOptions.
TEST(RunPieces, LogFileCreatedPrivateAndAppended) {
    auto dir = std::filesystem::temp_directory_path() / ("hv-log-" + std::to_string(::getpid()));
    // Starts from no directory, so the mode checks below see directories that openLog itself
    // created.
    std::filesystem::remove_all(dir);
    cli::logOptions o;
    o.Dest = (dir / "logs" / "agent.log").string();
    for (int round = 0; round < 2; ++round) {
        auto log = cli::openLog(o, stdout, stderr);
        ASSERT_TRUE(log) << log.error().text();
        log->logger.info("round", {{"n", round}});
        log->logger.debug("below the level");
        log->close();
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir / "logs").c_str(), &st), 0);
    // The created directory is 0700 and the file is 0600.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(o.Dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(o.Dest);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(all.find("msg=round n=0"), std::string::npos) << all;
    EXPECT_NE(all.find("msg=round n=1"), std::string::npos) << all;
    EXPECT_EQ(all.find("below the level"), std::string::npos);

    // A file where the directory should be fails with the directory message.
    std::ofstream(dir / "blocker") << "x";
    // blocker is a regular file, so creating a directory at its path fails with "not a directory".
    o.Dest = (dir / "blocker" / "a.log").string();
    auto bad = cli::openLog(o, stdout, stderr);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "cannot create the log directory: mkdir " + (dir / "blocker").string() +
                                      ": not a directory");
    // A directory where the file should be: the system's reason, worded like every other message.
    o.Dest = (dir / "logs").string();
    EXPECT_EQ(cli::openLog(o, stdout, stderr).error().text(),
              "cannot open the log file: open " + o.Dest + ": is a directory");
    std::filesystem::remove_all(dir);
}

// Candidates are the requested port and the next nine, stopping at 65535, so 65530 gives six. Port
// 0 and an address without a port yield only the input. Brackets on IPv6 are kept. The warning
// shows the port range when there is one and drops the "inspect: " prefix from the error text.
TEST(RunPieces, InspectorCandidatesAndWarning) {
    auto c = inspectorCandidates("127.0.0.1:4040");
    ASSERT_EQ(c.size(), 10u);
    EXPECT_EQ(c.front(), "127.0.0.1:4040");
    EXPECT_EQ(c.back(), "127.0.0.1:4049");
    EXPECT_EQ(inspectorCandidates("127.0.0.1:65530").size(), 6u);
    EXPECT_EQ(inspectorCandidates("127.0.0.1:0"), std::vector<std::string>{"127.0.0.1:0"});
    EXPECT_EQ(inspectorCandidates("localhost"), std::vector<std::string>{"localhost"});
    EXPECT_EQ(inspectorCandidates("[::1]:4040")[1], "[::1]:4041");
    EXPECT_EQ(cli::inspectorWarning("127.0.0.1:4040", base::Error::msg("inspect: address already in use")),
              "Request inspector disabled: could not listen on 127.0.0.1 ports 4040-4049 (address already in use). "
              "Tunnels still work.");
    EXPECT_EQ(cli::inspectorWarning("localhost", base::Error::msg("boom")),
              "Request inspector disabled: could not listen on localhost (boom). Tunnels still work.");
}
