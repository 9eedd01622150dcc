/*
 * Tests the config package against real files in a temporary directory. Load reads a YAML file
 * into a Config, and parse does the same from a string. Save writes a Config back by merging it
 * into the file's existing text, as render does in memory, so comments, quoting, key order and
 * untouched lines survive. When the old text cannot be merged, Save writes a fresh file:
 * kHeaderComment followed by encode's output. FailingOps makes one chosen file step of Save fail,
 * and CleanEnv and ScopedEnv control the environment variables that the Effective* helpers let
 * override file values.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "config/config.h"
#include "config/internal.h"
#include "temp_dir.h"
#include "version/build_info.h"

using namespace halvarin;
using namespace halvarin::config;
using config::testing::ScopedEnv;
using config::testing::TempDir;

namespace {

// Mixes comments on their own lines, trailing comments, a commented-out key and a closing comment,
// along with single, double and no quoting and a bare number as addr. The tunnels are in the order
// web, db, api rather than sorted, so a rewrite that reordered them would show up in the
// byte-for-byte comparisons below.
const std::string kHandWritten =
    "# Halvarin agent configuration. Validate with: halvarin config check\n"
    "\n"
    "# Token from the dashboard\n"
    "authtoken: hvat_old_token   # keep this secret\n"
    "server_url: 'wss://tunnel.example.com/_halvarin/tunnel'\n"
    "web_addr: \"127.0.0.1:4040\"\n"
    "\n"
    "# Named tunnels\n"
    "tunnels:\n"
    "  # the web app\n"
    "  web:\n"
    "    proto: http\n"
    "    addr: 3000   # dev server\n"
    "    subdomain: \"myapp\"\n"
    "    basic_auth:\n"
    "      - \"alice:secret\"   # alice\n"
    "      - 'bob:hunter2'\n"
    "    # inspect: false\n"
    "  db:   # postgres\n"
    "    proto: tcp\n"
    "    addr: localhost:5432\n"
    "    remote_port: 15432\n"
    "  # the api\n"
    "  api:\n"
    "    proto: http\n"
    "    addr: http://localhost:8081\n"
    "    inspect: no\n"
    "    # end of api\n"
    "\n"
    "# end of file\n";

// Only the first occurrence is replaced; if from is absent, s comes back unchanged. For example,
// replaced(kHandWritten, "hvat_old_token", "hvat_new_token") changes only the authtoken line,
// because the token appears once.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    auto at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// Other TunnelDef fields keep their defaults, so equality checks against loaded configs also
// compare those defaults.
TunnelDef def(std::string proto, std::string addr) {
    TunnelDef d;
    d.Proto = std::move(proto);
    d.Addr = std::move(addr);
    return d;
}

// Dereferences encode's result, so it is only valid for configs that encode; the test with invalid
// UTF-8 never passes through here.
std::string fresh(const Config& cfg) { return std::string(kHeaderComment) + *encode(cfg); }

/// Clears the environment variables that override the file.
struct CleanEnv {
    // A null value removes the variable for as long as the member lives; the DefaultPath test
    // below relies on the same form to remove XDG_CONFIG_HOME.
    ScopedEnv a{"HALVARIN_SERVER", nullptr};
    ScopedEnv b{"HALVARIN_AUTHTOKEN", nullptr};
    ScopedEnv c{"HALVARIN_API_KEY", nullptr};
};

}  // namespace

TEST(ConfigLoad, ReadsTheHandWrittenFile) {
    TempDir dir;
    dir.write("halvarin.yml", kHandWritten);
    auto cfg = Load(dir.path("halvarin.yml"));
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->AuthToken, "hvat_old_token");
    EXPECT_EQ(cfg->ServerURL, "wss://tunnel.example.com/_halvarin/tunnel");
    // Names come back sorted, not in file order (web, db, api).
    EXPECT_EQ(TunnelNames(*cfg), (std::vector<std::string>{"api", "db", "web"}));
    const TunnelDef& web = cfg->Tunnels.at("web");
    EXPECT_EQ(web.Addr, "3000");  // a number where text is expected is read as its text
    EXPECT_EQ(web.BasicAuth, (std::vector<std::string>{"alice:secret", "bob:hunter2"}));
    // The inspect line under web is commented out, so the absent value counts as enabled.
    EXPECT_TRUE(InspectEnabled(web));
    EXPECT_EQ(cfg->Tunnels.at("db").RemotePort, 15432);
    // The YAML word "no" is read as false.
    EXPECT_FALSE(InspectEnabled(cfg->Tunnels.at("api")));
}

TEST(ConfigSave, ChangingTheAuthtokenKeepsEverythingElse) {
    TempDir dir;
    std::string path = dir.path("halvarin.yml");
    dir.write("halvarin.yml", kHandWritten);
    auto cfg = Load(path);
    ASSERT_TRUE(cfg);
    cfg->AuthToken = "hvat_new_token";
    // Save returns an error that tests false on success, which is why a passing save is asserted
    // false throughout.
    ASSERT_FALSE(Save(*cfg, path));
    // Only the token may differ: comments, quotes, blank lines and spacing are kept as written.
    EXPECT_EQ(dir.read("halvarin.yml"), replaced(kHandWritten, "hvat_old_token", "hvat_new_token"));
    EXPECT_EQ(dir.mode("halvarin.yml"), 0600u);
    // Only the config file is listed, so no temporary file is left next to it after a successful
    // save.
    EXPECT_EQ(dir.list(), std::vector<std::string>{"halvarin.yml"});
}

TEST(ConfigSave, RemovingATunnelDropsItWithItsComments) {
    TempDir dir;
    std::string path = dir.path("halvarin.yml");
    dir.write("halvarin.yml", kHandWritten);
    auto cfg = Load(path);
    ASSERT_TRUE(cfg);
    cfg->Tunnels.erase("web");
    cfg->Tunnels.erase("api");
    ASSERT_FALSE(Save(*cfg, path));
    // The removed tunnels take their own-line comments with them: "# the web app", "# the api" and
    // "# end of api", as well as web's "# inspect: false". The trailing comment on db, the blank
    // line and "# end of file" stay.
    EXPECT_EQ(dir.read("halvarin.yml"),
              "# Halvarin agent configuration. Validate with: halvarin config check\n"
              "\n"
              "# Token from the dashboard\n"
              "authtoken: hvat_old_token   # keep this secret\n"
              "server_url: 'wss://tunnel.example.com/_halvarin/tunnel'\n"
              "web_addr: \"127.0.0.1:4040\"\n"
              "\n"
              "# Named tunnels\n"
              "tunnels:\n"
              "  db:   # postgres\n"
              "    proto: tcp\n"
              "    addr: localhost:5432\n"
              "    remote_port: 15432\n"
              "\n"
              "# end of file\n");
}

// The existing file lists keys in a different order from the model and lacks server_url entirely.
TEST(ConfigSave, ChangedAndNewValuesAreMergedInPlace) {
    TempDir dir;
    std::string path = dir.path("halvarin.yml");
    dir.write("halvarin.yml",
              "tunnels: {}   # none yet\n"
              "authtoken: 'hvat_x'\n"
              "web_addr: 9000 # inspector\n");
    Config cfg;
    cfg.AuthToken = "hvat_x";
    cfg.WebAddr = "9001";
    cfg.ServerURL = "wss://s.example/_halvarin/tunnel";
    cfg.Tunnels["web"] = def("http", "3000");
    cfg.Tunnels["web"].Inspect = false;
    ASSERT_FALSE(Save(cfg, path));
    // Existing keys keep their place and trailing comments, and the flow "{}" becomes a block
    // mapping that keeps "# none yet". The unchanged authtoken keeps its single quotes, while the
    // changed web_addr is written in double quotes because "9001" would otherwise read as a
    // number. The new server_url is appended at the end.
    EXPECT_EQ(dir.read("halvarin.yml"),
              "tunnels:   # none yet\n"
              "  web:\n"
              "    proto: http\n"
              "    addr: \"3000\"\n"
              "    inspect: false\n"
              "authtoken: 'hvat_x'\n"
              "web_addr: \"9001\" # inspector\n"
              "server_url: wss://s.example/_halvarin/tunnel\n");
    auto back = Load(path);
    ASSERT_TRUE(back);
    // Round trip: the merged text must load back equal to what was saved.
    EXPECT_EQ(*back, cfg);
}

// An edited item whose list keeps its length keeps the comment above it and its trailing comment;
// only its value is rewritten, here without quotes.
TEST(ConfigSave, ListsKeepTheirItemsCommentsWhileTheirLengthStays) {
    const std::string old =
        "tunnels:\n"
        "  w:\n"
        "    proto: http\n"
        "    addr: 80\n"
        "    basic_auth:   # who may enter\n"
        "      # the admin\n"
        "      - 'admin:one'   # rotated monthly\n"
        "      - guest:two\n"
        "    inspect: yes\n";
    auto cfg = parse(old);
    ASSERT_TRUE(cfg);
    cfg->Tunnels["w"].BasicAuth[0] = "admin:three";
    EXPECT_EQ(*render(*cfg, old), replaced(old, "'admin:one'", "admin:three"));

    // Once the list grows, it is written out again from scratch: item comments such as "# the
    // admin" and "# rotated monthly" are dropped, while the comment on the basic_auth key and the
    // unchanged addr: 80 remain.
    cfg->Tunnels["w"].BasicAuth.push_back("new:four");
    EXPECT_EQ(*render(*cfg, old),
              "tunnels:\n"
              "  w:\n"
              "    proto: http\n"
              "    addr: 80\n"
              "    basic_auth:   # who may enter\n"
              "      - admin:three\n"
              "      - guest:two\n"
              "      - new:four\n"
              "    inspect: yes\n");
}

// CRLF input comes out with plain LF endings, and the unchanged flow mapping for w is copied as
// written.
TEST(ConfigSave, WindowsLineEndingsMergeToo) {
    const std::string old = "# head\r\n\r\nauthtoken: old  # token\r\ntunnels:\r\n  w: {proto: http, addr: a:b}\r\n";
    auto cfg = parse(old);
    ASSERT_TRUE(cfg);
    cfg->AuthToken = "new";
    EXPECT_EQ(*render(*cfg, old), "# head\n\nauthtoken: new  # token\ntunnels:\n  w: {proto: http, addr: a:b}\n");
}

TEST(ConfigSave, FilesThatCannotBeMergedAreReplacedWithAFreshOne) {
    Config cfg;
    cfg.AuthToken = "hvat_new";
    cfg.Tunnels["a"] = def("http", "3000");
    cfg.Tunnels["b"] = def("http", "3000");
    // Inputs that cannot be merged: empty, whitespace only, a top-level list, comments only,
    // anchors with aliases, and a second document.
    const char* olds[] = {
        "",
        " \n\t\n",
        "- a\n- b\n",
        "# everything commented out\n# authtoken: x\n",
        "# shared settings\n"
        "authtoken: &tok hvat_old   # note\n"
        "tunnels:\n"
        "  a: &web\n"
        "    proto: http\n"
        "    addr: 3000\n"
        "  b: *web\n",
        "authtoken: x\n---\n- second document\n",
    };
    for (const char* old : olds) {
        TempDir dir;
        std::string path = dir.path("halvarin.yml");
        dir.write("halvarin.yml", old);
        ASSERT_FALSE(Save(cfg, path));
        std::string got = dir.read("halvarin.yml");
        // The multi-document input is the exception: the output has no header comment, and the
        // second document is gone.
        if (std::string_view(old).find("---") != std::string_view::npos) {
            EXPECT_EQ(got, "authtoken: hvat_new\ntunnels:\n  a:\n    proto: http\n    addr: \"3000\"\n  b:\n    proto: http\n"
                           "    addr: \"3000\"\n")
                << "only the first document is merged";
        } else {
            EXPECT_EQ(got, fresh(cfg)) << old;
        }
        auto back = Load(path);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, cfg);
    }
    EXPECT_EQ(fresh(cfg),
              "# Halvarin agent configuration. Validate with: halvarin config check\n"
              "authtoken: hvat_new\n"
              "tunnels:\n"
              "  a:\n"
              "    proto: http\n"
              "    addr: \"3000\"\n"
              "  b:\n"
              "    proto: http\n"
              "    addr: \"3000\"\n");
    // 69 is the length of the header line shown above, newline included.
    EXPECT_EQ(kHeaderComment.size(), 69u);
}

// The first text fails because a top-level anchor needs a key the model does not know, and the
// error carries that key's line number.
TEST(ConfigSave, AnAliasedFileStillLoads) {
    auto cfg = parse(
        "defaults: &d\n  proto: http\n  inspect: false\n"
        "tunnels:\n  a:\n    <<: *d\n    addr: 1\n  b:\n    <<: [*d]\n    addr: 2\n    proto: tcp\n");
    ASSERT_FALSE(cfg);  // "defaults" is not a key of the file
    EXPECT_EQ(cfg.error().text(), "line 1: unknown key \"defaults\"");
    cfg = parse(
        "tunnels:\n  a: &d\n    proto: http\n    addr: 1\n    inspect: false\n"
        "  b:\n    <<: *d\n    addr: 2\n    proto: tcp\n");
    // Inside tunnels, an anchor on a and a merge key in b work: b's own proto and addr win over
    // the merged ones, while inspect: false is inherited.
    ASSERT_TRUE(cfg) << cfg.error().text();
    TunnelDef want = def("tcp", "2");
    want.Inspect = false;
    EXPECT_EQ(cfg->Tunnels.at("b"), want);
}

// Save writes through the link into its target, so the link remains a link, the target keeps its
// trailing comment, and no temporary file is left in the target's directory.
TEST(ConfigSave, FollowsASymbolicLinkAndKeepsIt) {
    TempDir dir;
    dir.write("real/halvarin.yml", "authtoken: hvat_a # mine\n");
    std::filesystem::create_symlink(dir.path("real/halvarin.yml"), dir.path("link.yml"));
    Config cfg;
    cfg.AuthToken = "hvat_b";
    ASSERT_FALSE(Save(cfg, dir.path("link.yml")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path("link.yml")));
    EXPECT_EQ(dir.read("real/halvarin.yml"), "authtoken: hvat_b # mine\n");
    EXPECT_EQ(dir.list("real"), std::vector<std::string>{"halvarin.yml"});
}

// Missing parent directories are created with mode 0700, and the new file gets mode 0600 plus the
// header comment.
TEST(ConfigSave, CreatesAPrivateDirectoryAndFile) {
    TempDir dir;
    std::string path = dir.path("a/b/halvarin.yml");
    Config cfg;
    cfg.AuthToken = "hvat_x";
    ASSERT_FALSE(Save(cfg, path));
    EXPECT_EQ(dir.mode("a"), 0700u);
    EXPECT_EQ(dir.mode("a/b"), 0700u);
    EXPECT_EQ(dir.mode("a/b/halvarin.yml"), 0600u);
    EXPECT_EQ(dir.read("a/b/halvarin.yml"), std::string(kHeaderComment) + "authtoken: hvat_x\n");
    // An empty path is rejected with a message that names no file.
    EXPECT_EQ(Save(cfg, "").text(), "config: empty path");
}

namespace {

/// File operations that fail at one chosen step; a write fails after writing half.
class FailingOps : public FileOps {
public:
    // step_ names the operation to fail; any other string, including an unknown one, lets every
    // call go through to FileOps.
    explicit FailingOps(std::string step) : step_(std::move(step)) {}

    base::Error mkdirAll(const std::string& dir, mode_t perm) override {
        if (step_ == "mkdir") return pathError("mkdir", dir, EACCES);
        return FileOps::mkdirAll(dir, perm);
    }
    // base::fail turns the error into a failed Result, since this step returns a descriptor on
    // success.
    base::Result<int> createExclusive(const std::string& path, mode_t perm) override {
        if (step_ == "create") return base::fail(pathError("open", path, ENOSPC));
        return FileOps::createExclusive(path, perm);
    }
    base::Error chmod(int fd, const std::string& path, mode_t perm) override {
        if (step_ == "chmod") return pathError("chmod", path, EPERM);
        return FileOps::chmod(fd, path, perm);
    }
    // Half the data really is written before the error, so a partially written temporary file
    // exists and has to be removed by the code under test.
    base::Error write(int fd, const std::string& path, std::string_view data) override {
        if (step_ == "write") {
            FileOps::write(fd, path, data.substr(0, data.size() / 2));
            return pathError("write", path, ENOSPC);
        }
        return FileOps::write(fd, path, data);
    }
    base::Error sync(int fd, const std::string& path) override {
        if (step_ == "sync") return pathError("sync", path, EIO);
        return FileOps::sync(fd, path);
    }
    // The real close always runs first, so the descriptor is released even when the failure is
    // injected.
    base::Error close(int fd, const std::string& path) override {
        base::Error e = FileOps::close(fd, path);
        if (step_ == "close") return pathError("close", path, EIO);
        return e;
    }
    base::Error rename(const std::string& from, const std::string& to) override {
        // Both names are joined with a space, which gives the "rename FROM TO" form of the
        // expected message.
        if (step_ == "rename") return pathError("rename", from + " " + to, EXDEV);
        return FileOps::rename(from, to);
    }
    base::Error syncDir(const std::string& dir) override {
        if (step_ == "syncdir") return pathError("sync", dir, EIO);
        return FileOps::syncDir(dir);
    }

private:
    // Set once at construction; compared against each operation's name on every call.
    std::string step_;
};

}  // namespace

// For each failing step, the error names the target path and the failure, and the original file is
// unchanged.
TEST(ConfigSave, AnInterruptedSaveLeavesTheOldFileAsItWas) {
    struct Case {
        const char* step;
        const char* reason;
    } cases[] = {
        {"mkdir", "mkdir DIR: permission denied"},
        {"create", "open DIR/.halvarin.yml.tmp-N: no space left on device"},
        {"chmod", "chmod DIR/.halvarin.yml.tmp-N: operation not permitted"},
        {"write", "write DIR/.halvarin.yml.tmp-N: no space left on device"},
        {"sync", "sync DIR/.halvarin.yml.tmp-N: input/output error"},
        {"close", "close DIR/.halvarin.yml.tmp-N: input/output error"},
        {"rename", "rename DIR/.halvarin.yml.tmp-N DIR/halvarin.yml: invalid cross-device link"},
    };
    Config cfg;
    cfg.AuthToken = "hvat_new_token";
    for (const auto& c : cases) {
        TempDir dir;
        std::string path = dir.path("halvarin.yml");
        dir.write("halvarin.yml", kHandWritten);
        FailingOps ops(c.step);
        // The third argument routes every file operation of Save through ops.
        base::Error err = Save(cfg, path, ops);
        ASSERT_TRUE(err) << c.step;
        // The random part of the temporary name differs from run to run.
        std::string text = err.text();
        // Every occurrence of the temporary directory is replaced with DIR. The search restarts
        // from the beginning each time, which ends because "DIR" cannot contain the path.
        for (auto at = text.find(dir.path()); at != std::string::npos; at = text.find(dir.path())) {
            text.replace(at, dir.path().size(), "DIR");
        }
        // The digits after each ".tmp-" become N, so "DIR/.halvarin.yml.tmp-48213" reads
        // "DIR/.halvarin.yml.tmp-N". When the digits run to the end, find_first_not_of gives npos
        // and replace cuts at the end of the string.
        for (auto at = text.find(".tmp-"); at != std::string::npos; at = text.find(".tmp-", at + 1)) {
            auto end = text.find_first_not_of("0123456789", at + 5);
            text.replace(at + 5, end - (at + 5), "N");
        }
        EXPECT_EQ(text, std::string("config: save DIR/halvarin.yml: ") + c.reason);
        EXPECT_EQ(dir.read("halvarin.yml"), kHandWritten) << c.step;
        // Even after the failed write of half the data, only the config file remains, so the
        // temporary file was cleaned up.
        EXPECT_EQ(dir.list(), std::vector<std::string>{"halvarin.yml"}) << c.step;
    }
    // A failure to flush the directory after the rename does not undo the save.
    TempDir dir;
    // The directory is new and empty, so a successful save here yields exactly the fresh file.
    FailingOps ops("syncdir");
    EXPECT_FALSE(Save(cfg, dir.path("halvarin.yml"), ops));
    EXPECT_EQ(dir.read("halvarin.yml"), fresh(cfg));
}

// A missing file is not an error: it loads as an empty Config.
TEST(ConfigLoad, FileProblemsNameThePath) {
    TempDir dir;
    auto missing = Load(dir.path("none.yml"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, Config{});

    EXPECT_EQ(Load("").error().text(), "config: empty path");
    EXPECT_EQ(Load(dir.path()).error().text(), "config: " + dir.path() + " is a directory");

    // One byte over the limit fails. With 4194305 bytes in the message, kMaxConfigSize is 4194304,
    // and the file below, at exactly that size, loads.
    dir.write("big.yml", "#" + std::string(kMaxConfigSize, 'x'));
    EXPECT_EQ(Load(dir.path("big.yml")).error().text(),
              "config: " + dir.path("big.yml") + " is too large (4194305 bytes)");
    dir.write("limit.yml", "#" + std::string(kMaxConfigSize - 1, 'x'));
    EXPECT_TRUE(Load(dir.path("limit.yml")));

    dir.write("bad.yml", "authtoken: x\nnope: 1\ntunnels:\n  web:\n    proto: http\n    bogus: 2\n");
    // File-level problems use the form "config: PATH ...", while content problems use "config
    // PATH: ...". Several key errors are joined with "; ", each with its line and, inside a
    // tunnel, the tunnel's name.
    EXPECT_EQ(Load(dir.path("bad.yml")).error().text(),
              "config " + dir.path("bad.yml") + ": line 2: unknown key \"nope\"; line 6: unknown key \"bogus\" in tunnel \"web\"");

    dir.write("syntax.yml", "authtoken: [x\n");
    EXPECT_EQ(Load(dir.path("syntax.yml")).error().text(),
              "config " + dir.path("syntax.yml") +
                  ": yaml: line 2: did not find expected ',' or ']' (while parsing a flow sequence at line 1)");
}

// A case whose expected message is not empty must fail with exactly that text; the others must
// decode.
TEST(ConfigParse, WrongKindsAndSpellings) {
    struct Case {
        const char* text;
        const char* err;  // empty: decodes
    } cases[] = {
        {"tunnels:\n  w:\n    remote_port: abc\n    inspect: maybe\n",
         "line 3: tunnel \"w\": remote_port: cannot read \"abc\" as a whole number; "
         "line 4: tunnel \"w\": inspect: cannot read \"maybe\" as true or false"},
        {"authtoken: [a]\n", "line 1: authtoken: expected text, not a list"},
        {"tunnels: [a]\n", "line 1: tunnels: expected a mapping of tunnel names, not a list"},
        {"tunnels:\n  w: text\n", "line 2: tunnel \"w\": expected a mapping, not \"text\""},
        {"tunnels:\n  w:\n    basic_auth: a:b\n", "line 3: tunnel \"w\": basic_auth: expected a list of text, not \"a:b\""},
        {"tunnels:\n  w:\n    basic_auth: [a, {b: c}]\n",
         "line 3: tunnel \"w\": basic_auth[1]: expected text, not a mapping"},
        {"tunnels:\n  w:\n    remote_port: '80'\n", "line 3: tunnel \"w\": remote_port: cannot read \"80\" as a whole number"},
        {"tunnels:\n  w:\n    remote_port: 99999999999999999999\n",
         "line 3: tunnel \"w\": remote_port: cannot read \"99999999999999999999\" as a whole number"},
        {"authtoken: a\nauthtoken: b\n", "line 2: key \"authtoken\" already defined at line 1"},
        {"tunnels:\n  w: {}\n  w: {}\n", "line 3: key \"w\" in tunnels already defined at line 2"},
        {"[a]: 1\n", "line 1: a key must be text, not a list"},
        {"- x\n", "line 1: the config must be a mapping, not a list"},
        {"just text\n", "line 1: the config must be a mapping, not \"just text\""},
        {"", ""},
        {"~\n", ""},
        {"authtoken:\nweb_addr: 4040\ntunnels:\n  w:\n    remote_port: 0x50\n    inspect: yes\n    basic_auth:\n", ""},
    };
    for (const auto& c : cases) {
        // Quoted '80' is text, so it is not taken as a port. 0x50, yes, a bare 4040 and empty
        // values are accepted, as the check below confirms with their values.
        auto cfg = parse(c.text);
        if (*c.err) {
            ASSERT_FALSE(cfg) << c.text;
            EXPECT_EQ(cfg.error().text(), c.err);
        } else {
            EXPECT_TRUE(cfg) << c.text << cfg.error().text();
        }
    }
    // The same input as the last case, minus the empty basic_auth, checked field by field: 4040
    // becomes the text "4040", 0x50 becomes 80 and yes becomes true.
    auto lenient = parse("authtoken:\nweb_addr: 4040\ntunnels:\n  w:\n    remote_port: 0x50\n    inspect: yes\n");
    ASSERT_TRUE(lenient);
    EXPECT_EQ(lenient->WebAddr, "4040");
    EXPECT_EQ(lenient->Tunnels.at("w").RemotePort, 80);
    EXPECT_EQ(lenient->Tunnels.at("w").Inspect, true);
}

// parse has to stop with the aliasing error instead of expanding about 6.9e10 entries (8^12).
TEST(ConfigParse, AliasExpansionIsBounded) {
    // Each level merges the previous one eight times: 8^12 entries if expanded.
    std::string bomb = "tunnels:\n  t0: &m0 {proto: http}\n";
    for (int i = 1; i <= 12; ++i) {
        std::string prev = "*m" + std::to_string(i - 1);
        // For example, i = 1 appends "  t1: &m1 {<<: [*m0, *m0, *m0, *m0, *m0, *m0, *m0, *m0]}".
        bomb += "  t" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [";
        for (int k = 0; k < 8; ++k) bomb += (k ? ", " : "") + prev;
        bomb += "]}\n";
    }
    auto cfg = parse(bomb);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().text(), "yaml: document contains excessive aliasing");
}

// Fields are written in model order, not the order they were set, and tunnels are sorted by name.
// Text that would read as another type, such as "false" or "22", is quoted, and non-ASCII UTF-8 is
// written plainly.
TEST(ConfigEncode, WritesFieldsInModelOrder) {
    Config cfg;
    cfg.WebAddr = "false";
    cfg.AuthToken = "hvat_x";
    cfg.InspectSecretHeaders = {"X-Session", "X-Csrf"};
    cfg.Tunnels["z-ssh"] = def("tcp", "22");
    cfg.Tunnels["z-ssh"].RemotePort = 2222;
    TunnelDef& app = cfg.Tunnels["app"] = def("http", "localhost:8080");
    app.Domain = "app.example.com";
    app.BasicAuth = {"u:p", "ü:ß"};
    app.HostHeader = "rewrite";
    app.Inspect = true;
    EXPECT_EQ(*encode(cfg),
              "authtoken: hvat_x\n"
              "web_addr: \"false\"\n"
              "inspect_secret_headers:\n"
              "  - X-Session\n"
              "  - X-Csrf\n"
              "tunnels:\n"
              "  app:\n"
              "    proto: http\n"
              "    addr: localhost:8080\n"
              "    domain: app.example.com\n"
              "    basic_auth:\n"
              "      - u:p\n"
              "      - ü:ß\n"
              "    host_header: rewrite\n"
              "    inspect: true\n"
              "  z-ssh:\n"
              "    proto: tcp\n"
              "    addr: \"22\"\n"
              "    remote_port: 2222\n");
    auto back = parse(*encode(cfg));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, cfg);
    // An empty Config encodes as an empty flow mapping.
    EXPECT_EQ(*encode(Config{}), "{}\n");
    Config bad;
    bad.AuthToken = "\xff";
    EXPECT_FALSE(encode(bad));
    // The error names encode, not the path, so the encoding failure surfaces before any file step
    // under the missing directory.
    EXPECT_EQ(Save(bad, "/nonexistent/x.yml").text(), "config: encode: cannot write text that is not valid UTF-8");
}

// With no config, the built-in default is used. A file value is trimmed, lowercased and completed
// with a scheme and path.
TEST(ConfigEnv, EffectiveServerURL) {
    CleanEnv clean;
    EXPECT_EQ(EffectiveServerURL(nullptr), version::kDefaultServerURL);
    Config cfg;
    cfg.ServerURL = "  Tunnel.Example.com  ";
    EXPECT_EQ(EffectiveServerURL(cfg), "wss://tunnel.example.com/_halvarin/tunnel");
    // The environment value wins and is only trimmed, not normalized, so a bad scheme comes
    // through unchanged.
    ScopedEnv env("HALVARIN_SERVER", "  ftp://nope  ");
    EXPECT_EQ(EffectiveServerURL(cfg), "ftp://nope");  // left for validation to report
    // Declared in the same scope, this overrides env; a value that is only whitespace counts as
    // unset, so the file value applies again.
    ScopedEnv env2("HALVARIN_SERVER", "   ");
    EXPECT_EQ(EffectiveServerURL(cfg), "wss://tunnel.example.com/_halvarin/tunnel");
}

// The order of preference is HALVARIN_AUTHTOKEN, then HALVARIN_API_KEY, then the file, with
// surrounding whitespace trimmed from each.
TEST(ConfigEnv, EffectiveAuthTokenPrefersTheEnvironment) {
    CleanEnv clean;
    Config cfg;
    cfg.AuthToken = " from-file ";
    EXPECT_EQ(EffectiveAuthToken(nullptr), "");
    EXPECT_EQ(EffectiveAuthToken(cfg), "from-file");
    ScopedEnv key("HALVARIN_API_KEY", "api-key");
    EXPECT_EQ(EffectiveAuthToken(cfg), "api-key");
    ScopedEnv tok("HALVARIN_AUTHTOKEN", " hvat_env ");
    EXPECT_EQ(EffectiveAuthToken(cfg), "hvat_env");
}

TEST(ConfigEnv, EffectiveWebAddr) {
    struct Case {
        const char* in;
        const char* addr;
        bool enabled;
    } cases[] = {
        {"", "127.0.0.1:4040", true},     {"  FALSE ", "", false},         {"9000", "127.0.0.1:9000", true},
        {":4041", "127.0.0.1:4041", true}, {"0.0.0.0:80", "0.0.0.0:80", true}, {"not an address", "not an address", true},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.WebAddr = c.in;
        WebAddr w = EffectiveWebAddr(cfg);
        EXPECT_EQ(w.address, c.addr) << c.in;
        EXPECT_EQ(w.enabled, c.enabled) << c.in;
    }
    EXPECT_EQ(EffectiveWebAddr(nullptr).address, "127.0.0.1:4040");
}

TEST(ConfigEnv, NamesAndCredentialKinds) {
    Config cfg;
    cfg.Tunnels["b"];
    cfg.Tunnels["Zed"];
    cfg.Tunnels["api"];
    // Sorting is by byte value, so uppercase "Zed" comes before "api".
    EXPECT_EQ(TunnelNames(cfg), (std::vector<std::string>{"Zed", "api", "b"}));
    EXPECT_TRUE(TunnelNames(nullptr).empty());
    // Surrounding whitespace, including the trailing newline, does not stop a match on the prefix.
    std::string token = " " + std::string(version::kAuthtokenPrefix) + "_abc\n";
    EXPECT_TRUE(IsAuthtoken(token));
    EXPECT_FALSE(IsAuthtoken("key_abc"));
    EXPECT_FALSE(IsAuthtoken(""));
}

// XDG_CONFIG_HOME is used only when it is absolute; otherwise, or when unset, HOME/.config is
// used, and with neither the lookup fails. Each block restores the previous value when it ends.
TEST(ConfigEnv, DefaultPathFollowsTheBaseDirectoryRules) {
    ScopedEnv home("HOME", "/home/u");
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
        EXPECT_EQ(*DefaultPath(), "/xdg/halvarin/halvarin.yml");
    }
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "relative/dir");
        EXPECT_EQ(*DefaultPath(), "/home/u/.config/halvarin/halvarin.yml");
    }
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(*DefaultPath(), "/home/u/.config/halvarin/halvarin.yml");
    ScopedEnv noHome("HOME", nullptr);
    EXPECT_EQ(DefaultPath().error().text(), "locate user config directory: neither $XDG_CONFIG_HOME nor $HOME are defined");
}
