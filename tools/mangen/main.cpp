// Writes the manual pages and shell completion scripts from the command
// definitions the programs themselves use, so they always match --help.
//
//   halvarin-mangen OUTDIR
//
// OUTDIR receives halvarin.1, halvarin-server.8, halvarin.bash, _halvarin (zsh)
// and halvarin.fish.

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "cli/cli.h"
#include "cli/command.h"
#include "server/command_line.h"
#include "version/version.h"

namespace {

using halvarin::cli::Command;
using halvarin::cli::Flag;

// Text for a roff input line: backslashes, hyphens (so options copy as typed)
// and characters beyond ASCII escaped; a line never starts with a control character.
std::string esc(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else if (c == '\t') {
            out += "        ";
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // One UTF-8 sequence as a named Unicode character.
            int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            unsigned cp = c & (0x3F >> (len - 1));
            // The loop stops at the end of the input, so a truncated sequence yields a partial
            // code point and never reads past s.
            for (int k = 1; k < len && i + 1 < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[++i]) & 0x3F);
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\[u%04X]", cp);
            out += buf;
        }
    }
    // roff takes a line starting with '.' or '\'' as a request; the zero-width \& keeps it as
    // text.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// Splits on '\n' without the newlines. A trailing newline adds no empty last element, but inner
// blank lines stay, so "a\n\nb" gives "a", "", "b".
std::vector<std::string_view> splitLines(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        auto nl = s.find('\n');
        out.push_back(s.substr(0, nl));
        s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
    }
    return out;
}

bool indented(std::string_view l) { return !l.empty() && (l[0] == ' ' || l[0] == '\t'); }

// Help text as roff: plain lines are filled into paragraphs, blank lines start
// a new one, and runs of indented lines (examples, file samples) keep their layout.
std::string body(std::string_view text) {
    std::string out;
    auto lines = splitLines(text);
    for (std::size_t i = 0; i < lines.size();) {
        std::string_view l = lines[i];
        // A whitespace-only line becomes a paragraph break, and each such line emits its own .PP.
        if (l.find_first_not_of(" \t") == std::string_view::npos) {
            out += ".PP\n";
            ++i;
            continue;
        }
        if (!indented(l)) {
            out += esc(l) + "\n";
            ++i;
            continue;
        }
        // Collects the run of indented lines starting at i. Whitespace-only lines inside the run
        // stay in it.
        std::size_t end = i;
        std::size_t common = std::string_view::npos;
        while (end < lines.size() && indented(lines[end])) {
            // common is the smallest count of leading spaces in the run. For example, "    x" and
            // "  y" give 2, so they print as "  x" and "y". A tab-led line counts 0 and so
            // disables stripping for space-led lines.
            common = std::min(common, lines[end].find_first_not_of(" "));
            ++end;
        }
        // Indents the block by 4 and turns off filling so each source line stays one output line.
        out += ".RS 4\n.nf\n";
        for (; i < end; ++i) {
            std::string_view b = lines[i];
            // Space-led lines lose the shared indent; tab-led lines lose all their leading tabs.
            if (b[0] == ' ') b.remove_prefix(std::min(common, b.size()));
            else b = b.substr(b.find_first_not_of('\t'));
            // In no-fill mode an empty input line would be dropped, so \& keeps the blank line.
            out += (b.empty() ? std::string("\\&") : esc(b)) + "\n";
        }
        out += ".fi\n.RE\n";
    }
    return out;
}

std::string flagItem(const Flag& f) {
    // .TP makes this head the tag, with the usage text as the indented body. The shorthand, when
    // present, comes first, as in "-v, --verbose".
    std::string head = f.shorthand ? std::string("\\fB\\-") + f.shorthand + "\\fR, " : "";
    head += "\\fB\\-\\-" + esc(f.name) + "\\fR";
    if (auto t = f.typeText(); !t.empty()) head += " \\fI" + t + "\\fR";
    return ".TP\n" + head + "\n" + esc(f.usageText()) + "\n";
}

// The pointers stay owned by c. Sorting by name makes the page order independent of the order in
// which commands were added.
std::vector<Command*> visibleChildren(const Command& c) {
    std::vector<Command*> out;
    for (const auto& ch : c.commands()) {
        if (!ch->hidden) out.push_back(ch.get());
    }
    std::sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->name() < b->name(); });
    return out;
}

// Recurses depth-first, so each subcommand's .SS follows its parent's help, examples and flags.
void commandSection(Command& c, std::string& out) {
    out += ".SS " + esc(c.useLine()) + "\n";
    out += body(c.longHelp.empty() ? c.shortHelp : c.longHelp);
    if (!c.example.empty()) out += ".PP\nExamples:\n" + body(c.example);
    if (auto flags = c.visibleFlags(false); !flags.empty()) {
        out += ".PP\nFlags:\n.RS 4\n";
        for (const Flag* f : flags) out += flagItem(*f);
        out += ".RE\n";
    }
    for (Command* ch : visibleChildren(c)) commandSection(*ch, out);
}

// Only commands with run set get a synopsis line, but recursion enters every visible child, so a
// group without run still lists its runnable descendants. .br puts each on its own line.
void runnableUseLines(Command& c, std::string& out) {
    for (Command* ch : visibleChildren(c)) {
        if (ch->run) out += ".br\n" + esc(ch->useLine()) + "\n";
        runnableUseLines(*ch, out);
    }
}

std::string header(const std::string& name, int section, const char* manual) {
    std::string upper = name;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // .TH takes name, section, an empty date, the source ("halvarin" plus version) and the manual
    // title. The name is upper-cased first, so "halvarin-server" becomes HALVARIN\-SERVER.
    return ".TH " + esc(upper) + " " + std::to_string(section) + " \"\" \"halvarin " +
           std::string(halvarin::version::kVersion) + "\" \"" + manual + "\"\n" +
           ".nh\n";  // no hyphenation: flag names and URLs stay whole
}

std::string agentPage(Command& root) {
    std::string out = header("halvarin", 1, "User Commands");
    std::string summary = root.shortHelp;
    // Lower-cases the first letter so the NAME line reads as one phrase after the dash, e.g. "Run
    // x" becomes "halvarin \- run x".
    if (!summary.empty()) summary[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(summary[0])));
    out += ".SH NAME\nhalvarin \\- " + esc(summary) + "\n";
    out += ".SH SYNOPSIS\n.nf\n\\fBhalvarin\\fR [\\fIcommand\\fR] [\\fIflags\\fR]\n";
    runnableUseLines(root, out);
    out += ".fi\n.SH DESCRIPTION\n" + body(root.longHelp);
    out += ".SH COMMANDS\n";
    for (Command* ch : visibleChildren(root)) commandSection(*ch, out);
    out += ".SH GLOBAL FLAGS\nThese flags apply to every command.\n";
    for (const Flag* f : root.visibleFlags(false)) out += flagItem(*f);
    if (!root.example.empty()) out += ".SH EXAMPLES\n" + body(root.example);
    out += ".SH FILES\n.TP\n\\fI$XDG_CONFIG_HOME/halvarin/halvarin.yml\\fR\n"
           "The config file; \\fI~/.config/halvarin/halvarin.yml\\fR when \\fBXDG_CONFIG_HOME\\fR is not set.\n";
    out += ".SH EXIT STATUS\n0 on success and after an orderly interrupt, 1 on any error, "
           "130 when a second interrupt forces the exit.\n";
    out += ".SH SEE ALSO\n\\fBhalvarin\\-server\\fR(8)\n";
    return out;
}

std::string serverPage() {
    auto d = halvarin::server::helpDoc();
    std::string out = header("halvarin-server", 8, "System Administration");
    out += ".SH NAME\nhalvarin\\-server \\- " + esc(d.summary) + "\n";
    out += ".SH SYNOPSIS\n\\fBhalvarin\\-server\\fR [\\fIflags\\fR]\n";
    // .PP separates the description from the notes so they don't fill into one paragraph.
    out += ".SH DESCRIPTION\n" + body(d.description) + ".PP\n" + body(d.notes);
    out += ".SH OPTIONS\n";
    for (const auto& f : d.flags) {
        out += ".TP\n\\fB\\-\\-" + esc(f.name) + "\\fR";
        if (!f.value.empty()) out += " \\fI" + esc(f.value) + "\\fR";
        out += "\n" + esc(f.help) + "\n";
    }
    std::string example;
    // Prefixing two spaces makes every example line indented, so body() keeps the whole example as
    // one no-fill block. The shared indent is then stripped.
    for (auto l : splitLines(d.example)) example += "  " + std::string(l) + "\n";
    out += ".SH EXAMPLES\n" + body(example);
    out += ".SH FILES\n"
           ".TP\n\\fI/etc/default/halvarin\\-server\\fR\n"
           "Settings of the packaged service: \\fBHALVARIN_SERVER_ARGS\\fR holds the flags it runs with.\n"
           ".TP\n\\fI/etc/halvarin\\-server/tokens\\fR\n"
           "The authtokens the packaged service accepts, one per line; readable by root only "
           "and handed to the service as a credential.\n";
    out += ".SH SEE ALSO\n\\fBhalvarin\\fR(1), \\fBsystemd.exec\\fR(5)\n";
    return out;
}

bool writeFile(const std::string& path, const std::string& text) {
    // Binary mode avoids newline translation; trunc replaces any earlier output.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    // Closing before the check lets a failed final flush show up in the stream state.
    f.close();
    if (!f) std::cerr << "halvarin-mangen: cannot write " << path << "\n";
    return static_cast<bool>(f);
}

// The script `halvarin completion SHELL` prints.
bool writeCompletion(Command& root, const std::string& shell, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::cerr << "halvarin-mangen: cannot write " << path << "\n";
        return false;
    }
    halvarin::base::Context ctx;
    // Runs the program's own completion command with its output sent to the file, so the script
    // matches what users get from the CLI.
    auto err = root.execute(ctx, {"completion", shell}, f, stderr);
    bool ok = !err && std::fclose(f) == 0;
    // Reports the command's error text if it failed, otherwise the path whose close failed.
    if (!ok) std::cerr << "halvarin-mangen: " << shell << " completion: " << (err ? err.text() : path) << "\n";
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: halvarin-mangen OUTDIR\n";
        return 2;
    }
    std::string dir = argv[1];
    // The config path in help comes from the environment; describe it for any user.
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", "~", 1);

    halvarin::cli::Cli cli;
    auto root = cli.rootCmd();
    // && stops at the first failure, so later files are not written. The exit status is 1 then,
    // and 2 for bad usage.
    bool ok = writeFile(dir + "/halvarin.1", agentPage(*root)) &&
              writeFile(dir + "/halvarin-server.8", serverPage()) &&
              writeCompletion(*root, "bash", dir + "/halvarin.bash") &&
              writeCompletion(*root, "zsh", dir + "/_halvarin") &&
              writeCompletion(*root, "fish", dir + "/halvarin.fish");
    return ok ? 0 : 1;
}
