/*
 * Implements a command tree with typed flags, help and usage text, and shell completion. Declaring
 * a flag writes its default through the caller's pointer at once. Later, setFlag writes each
 * parsed value through that same pointer. execute first uses find to walk the words down to the
 * deepest matching sub-command. parseFlags then resolves each flag against that command's local
 * flags and the persistent flags of it and every ancestor. Help, version, the argument rule and
 * the action are then tried in that order. out() and err() always come from the root, and
 * context() from the nearest command holding one. addStockCommands should run after the tree is
 * built, because addHelpFlags only reaches commands that exist at that point.
 */
#include "cli/command.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/text.h"

namespace halvarin::cli {

using base::Error;

// ---- flags ------------------------------------------------------------------

void FlagSet::addString(std::string* p, std::string name, std::string def, std::string usage) {
    *p = def;
    // String flags get no shorthand. The default text is stored as given, so an empty default adds
    // no "(default ...)" to help.
    flags_.push_back({std::move(name), 0, Flag::Type::String, std::move(usage), std::move(def), p});
}

// Only a true default is recorded as text, so help shows "(default true)" but nothing for false.
void FlagSet::addBool(bool* p, std::string name, bool def, std::string usage, char shorthand) {
    *p = def;
    flags_.push_back({std::move(name), shorthand, Flag::Type::Bool, std::move(usage), def ? "true" : "", p});
}

void FlagSet::addInt(int* p, std::string name, int def, std::string usage) {
    *p = def;
    // A zero default leaves defText empty and help omits it; a default of 8080 shows "(default
    // 8080)".
    flags_.push_back({std::move(name), 0, Flag::Type::Int, std::move(usage), def ? std::to_string(def) : "", p});
}

void FlagSet::addStringArray(std::vector<std::string>* p, std::string name, std::string usage) {
    // The target is cleared here, and each occurrence of the flag on the command line appends one
    // value, so repeats are collected in order.
    p->clear();
    flags_.push_back({std::move(name), 0, Flag::Type::StringArray, std::move(usage), "", p});
}

// Linear search by exact, case-sensitive name; if a name is declared twice, the first declaration
// wins.
Flag* FlagSet::find(std::string_view name) {
    for (auto& f : flags_) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

// Returns the first flag with this shorthand, so an earlier declaration shadows a later one using
// the same letter.
Flag* FlagSet::findShort(char c) {
    for (auto& f : flags_) {
        if (f.shorthand == c) return &f;
    }
    return nullptr;
}

namespace {

// Integer text with an optional sign and a 0x, 0o, 0b or leading-0 base prefix.
// Errors are the plain reason that ends the flag's message.
Error parseInt(const std::string& s, int& out) {
    auto syntax = [] { return Error::msg("not a whole number"); };
    auto range = [] { return Error::msg("out of range"); };
    // An empty value, a bare sign such as "-", or a bare prefix such as "0x" (caught below) are
    // syntax errors rather than zero.
    if (s.empty()) return syntax();
    std::size_t i = 0;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    int radix = 10;
    std::string digits = s.substr(i);
    // A leading 0 followed by at least one more character picks the base. 0x, 0o and 0b strip two
    // characters; any other second character makes the rest octal. So "017" is 15, "09" fails
    // because 9 is not below 8, and a lone "0" stays decimal.
    if (digits.size() > 1 && digits[0] == '0') {
        // OR with 0x20 folds ASCII upper case to lower, so "0X1F" and "0B101" are accepted too.
        char p = static_cast<char>(digits[1] | 0x20);
        if (p == 'x') radix = 16, digits = digits.substr(2);
        else if (p == 'o') radix = 8, digits = digits.substr(2);
        else if (p == 'b') radix = 2, digits = digits.substr(2);
        else radix = 8, digits = digits.substr(1);
    }
    if (digits.empty()) return syntax();
    unsigned long long v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = (c | 0x20) - 'a' + 10;
        else return syntax();
        // Letters map to 10 through 35, so a digit not below the radix, such as 'g' in hex or '2'
        // in binary, is a syntax error instead of ending the number.
        if (d >= radix) return syntax();
        v = v * static_cast<unsigned long long>(radix) + static_cast<unsigned long long>(d);
        // Long inputs stop with "out of range" once the running value passes LLONG_MAX + 1, the
        // magnitude of LLONG_MIN.
        if (v > static_cast<unsigned long long>(LLONG_MAX) + 1) return range();
    }
    long long sv = neg ? -static_cast<long long>(v) : static_cast<long long>(v);
    // The positive bound is checked on the unsigned magnitude and the negative one on the signed
    // value. "-2147483648" is accepted as INT_MIN, while "2147483648" is out of range.
    if ((!neg && v > static_cast<unsigned long long>(INT_MAX)) || sv < INT_MIN) return range();
    out = static_cast<int>(sv);
    return {};
}

// Only the listed spellings are accepted, so "yes", "tRUE" or "true " with a trailing space are
// rejected.
Error parseBool(const std::string& s, bool& out) {
    static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto y : yes) {
        // The comma operator stores the value first and then returns an empty Error, meaning
        // success.
        if (s == y) return out = true, Error();
    }
    for (auto n : no) {
        if (s == n) return out = false, Error();
    }
    return Error::msg("expected true or false");
}

// Stores one textual value into the flag's typed target. String and StringArray values never fail.
// Bool and Int parse errors get the value and the flag as the user wrote it (shown, such as "-p"
// or "--port") added. On failure the target keeps its earlier value and changed is left alone.
Error setFlag(Flag& f, const std::string& value, const std::string& shown) {
    Error err;
    switch (f.type) {
        case Flag::Type::String: *static_cast<std::string*>(f.target) = value; break;
        case Flag::Type::Bool: err = parseBool(value, *static_cast<bool*>(f.target)); break;
        case Flag::Type::Int: err = parseInt(value, *static_cast<int*>(f.target)); break;
        case Flag::Type::StringArray: static_cast<std::vector<std::string>*>(f.target)->push_back(value); break;
    }
    if (err) {
        return Error::msg("invalid argument " + base::quote(value) + " for " + base::quote(shown) + " flag: " +
                          err.text());
    }
    f.changed = true;
    return {};
}

std::string trimTrailing(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
    return s;
}

}  // namespace

std::string Flag::typeText() const {
    switch (type) {
        case Flag::Type::String: return "string";
        case Flag::Type::Int: return "int";
        case Flag::Type::StringArray: return "stringArray";
        // Bool flags have no type name, so help prints "--verbose" rather than "--verbose bool".
        case Flag::Type::Bool: return "";
    }
    return "";
}

std::string Flag::usageText() const {
    // String defaults are quoted with base::quote; other types are shown raw, as in "(default
    // 8080)" or "(default true)".
    if (defText.empty()) return usage;
    if (type == Flag::Type::String) return usage + " (default " + base::quote(defText) + ")";
    return usage + " (default " + defText + ")";
}

// ---- commands -------------------------------------------------------------------

Command* Command::add(std::unique_ptr<Command> c) {
    // commandPath, root, out, err, context and the inherited-flag lookups all walk this link
    // upward.
    c->parent_ = this;
    children_.push_back(std::move(c));
    // The pointer stays valid while this command lives, because the child is owned by children_
    // through a unique_ptr.
    return children_.back().get();
}

std::string Command::name() const {
    auto sp = use.find(' ');
    // The name is the use text up to the first space, so "http <addr>" gives "http".
    return sp == std::string::npos ? use : use.substr(0, sp);
}

// Recursive: a child "add" under "config" under a root "app" gives "app config add".
std::string Command::commandPath() const { return parent_ ? parent_->commandPath() + " " + name() : name(); }

Command* Command::root() { return parent_ ? parent_->root() : this; }

bool Command::hasSubCommands() const {
    // Hidden children do not count, so a command whose only children are hidden prints no command
    // list.
    return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return !c->hidden; });
}

std::string Command::useLine() const {
    // The full use text, placeholders included, follows the parent's path.
    std::string line = parent_ ? parent_->commandPath() + " " + use : use;
    // Every non-root command counts as having flags, so its use line always ends in "[flags]".
    bool hasFlags = !local_.all().empty() || !persistent_.all().empty() || parent_ != nullptr;
    // Not appended when the use text already mentions "[flags]".
    if (hasFlags && line.find("[flags]") == std::string::npos) line += " [flags]";
    return line;
}

Command* Command::findChild(const std::string& n) const {
    for (const auto& c : children_) {
        // Exact, case-sensitive match on the name; hidden children are found too, which is how
        // __complete is reached.
        if (c->name() == n) return c.get();
    }
    return nullptr;
}

int levenshtein(const std::string& a, const std::string& b) {
    // Two rows of the dynamic-programming table: prev holds the distances for a's first i-1
    // characters against every prefix of b.
    std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= b.size(); ++j) {
            int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The minimum over a deletion, an insertion and a substitution (free when the
            // characters match); "halp" against "help" gives 1.
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
        }
        // After the swap, prev holds the row just filled, so after the loop it is the final row,
        // even when a is empty.
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

// Case-insensitive. "hlep" matches "help" at distance 2, and "CONF" matches "config" as a prefix.
// An empty string suggests every visible child, since every name starts with it.
std::vector<std::string> Command::suggestionsFor(const std::string& typed) const {
    std::vector<std::string> out;
    std::string lower = base::toLower(typed);
    for (const auto& c : children_) {
        if (c->hidden) continue;
        std::string n = c->name();
        if (levenshtein(lower, base::toLower(n)) <= 2 || base::toLower(n).starts_with(lower)) out.push_back(n);
    }
    return out;
}

std::vector<Flag*> Command::visibleFlags(bool inherited) {
    std::vector<Flag*> out;
    // Own flags are the local set followed by the persistent set; inherited ones are the
    // persistent sets of every ancestor, nearest first, with duplicates kept.
    if (!inherited) {
        for (auto& f : local_.all()) {
            if (!f.hidden) out.push_back(&f);
        }
        for (auto& f : persistent_.all()) {
            if (!f.hidden) out.push_back(&f);
        }
    } else {
        for (Command* p = parent_; p; p = p->parent_) {
            for (auto& f : p->persistent_.all()) {
                if (!f.hidden) out.push_back(&f);
            }
        }
    }
    // Sorted by name, so help lists flags alphabetically whatever their declaration order.
    std::sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
    return out;
}

std::string Command::flagUsages(const std::vector<Flag*>& flags) const {
    std::vector<std::pair<std::string, std::string>> lines;
    std::size_t maxlen = 0;
    for (const Flag* f : flags) {
        // Without a shorthand the line starts with six spaces, so "--name" lines up under the "--"
        // of lines such as "  -h, --help".
        std::string line = f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
        std::string t = f->typeText();
        if (!t.empty()) line += " " + t;
        std::string usage = f->usageText();
        maxlen = std::max(maxlen, line.size());
        lines.emplace_back(std::move(line), std::move(usage));
    }
    std::string out;
    // Usage text starts three spaces after the longest left column; with "  -h, --help" (12
    // characters) as the longest, it starts at column 15.
    for (auto& [l, u] : lines) out += l + std::string(maxlen - l.size() + 3, ' ') + u + "\n";
    return out;
}

std::string Command::usageText() {
    std::string s = "Usage:";
    // Only runnable commands get a use line; a pure group shows just the "[command]" form.
    if (run) s += "\n  " + useLine();
    if (hasSubCommands()) s += "\n  " + commandPath() + " [command]";
    if (!example.empty()) s += "\n\nExamples:\n" + example;
    if (hasSubCommands()) {
        s += "\n\nAvailable Commands:";
        std::vector<Command*> cmds;
        // The name column is at least 11 characters wide, plus one separating space.
        std::size_t pad = 11;
        for (const auto& c : children_) {
            if (c->hidden) continue;
            cmds.push_back(c.get());
            pad = std::max(pad, c->name().size());
        }
        // Sorted by name, independent of the order commands were added.
        std::sort(cmds.begin(), cmds.end(), [](Command* a, Command* b) { return a->name() < b->name(); });
        for (Command* c : cmds) {
            std::string n = c->name();
            s += "\n  " + n + std::string(pad - n.size(), ' ') + " " + c->shortHelp;
        }
    }
    auto local = visibleFlags(false);
    // trimTrailing drops the final newline so that sections join with exactly one blank line.
    if (!local.empty()) s += "\n\nFlags:\n" + trimTrailing(flagUsages(local));
    auto inherited = visibleFlags(true);
    if (!inherited.empty()) s += "\n\nGlobal Flags:\n" + trimTrailing(flagUsages(inherited));
    if (hasSubCommands()) s += "\n\nUse \"" + commandPath() + " [command] --help\" for more information about a command.";
    return s + "\n";
}

std::string Command::helpText() {
    // Long help wins over short help. If both are empty, the usage block starts the text directly.
    std::string head = trimTrailing(longHelp.empty() ? shortHelp : longHelp);
    std::string s;
    if (!head.empty()) s = head + "\n\n";
    return s + usageText();
}

const base::Context& Command::context() const {
    // Returned when no command in the chain holds a context, as before execute has run.
    static const base::Context background;
    for (const Command* c = this; c; c = c->parent_) {
        // The nearest command with a stored context wins; execute stores one on the command it is
        // called on.
        if (c->ctx_) return *c->ctx_;
    }
    return background;
}

// Recurses to the root, so the streams given to execute only take effect when execute is called on
// the root.
std::FILE* Command::out() const { return parent_ ? parent_->out() : out_; }
std::FILE* Command::err() const { return parent_ ? parent_->err() : err_; }

namespace {

// Looks a flag up on the command and its ancestors' persistent flags.
Flag* lookupFlag(Command* c, std::string_view name, bool shorthand) {
    // Local flags are checked only on c itself, persistent flags on c and every ancestor, and the
    // nearest match wins. So a command's own flag shadows an ancestor's persistent flag of the
    // same name. For shorthands only name[0] is used.
    for (Command* p = c; p; p = p->parent()) {
        Flag* f = nullptr;
        if (shorthand) {
            if (p == c) f = p->flags().findShort(name[0]);
            if (!f) f = p->persistentFlags().findShort(name[0]);
        } else {
            if (p == c) f = p->flags().find(name);
            if (!f) f = p->persistentFlags().find(name);
        }
        if (f) return f;
    }
    return nullptr;
}

}  // namespace

// Repeatedly finds the first word that is not a flag, and descends into it if it names a child.
// Only that word is removed; flags stay in the result for parseFlags. For ["--port", "80",
// "config"], "80" is skipped only if cur knows --port as a non-bool flag.
std::pair<Command*, std::vector<std::string>> Command::find(const std::vector<std::string>& args) {
    Command* cur = this;
    std::vector<std::string> rest = args;
    for (;;) {
        // The first word that is not a flag (or a flag's value) names the next command.
        std::size_t idx = rest.size();
        for (std::size_t i = 0; i < rest.size(); ++i) {
            const std::string& a = rest[i];
            // Words after "--" never name commands.
            if (a == "--") break;
            // A lone "-" counts as an ordinary word.
            if (a.size() > 1 && a[0] == '-') {
                // "--name=value" and "-p=value" carry their value inline, so no following word is
                // skipped.
                if (a.find('=') == std::string::npos) {
                    bool isLong = a.starts_with("--");
                    std::string n = isLong ? a.substr(2) : a.substr(1, 1);
                    Flag* f = lookupFlag(cur, n, !isLong);
                    // The next word is skipped as a value only for a known non-bool flag written
                    // as "--name" or exactly "-x". For combined shorthands only the first letter
                    // is looked up.
                    if (f && f->type != Flag::Type::Bool && (isLong || a.size() == 2)) ++i;
                }
                continue;
            }
            idx = i;
            break;
        }
        if (idx == rest.size()) return {cur, rest};
        Command* next = cur->findChild(rest[idx]);
        // An unknown word stays in the remaining words and becomes a positional argument of cur.
        if (!next) return {cur, rest};
        rest.erase(rest.begin() + static_cast<long>(idx));
        cur = next;
    }
}

Error Command::parseFlags(const std::vector<std::string>& args, std::vector<std::string>& positional) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // "--" ends flag parsing; it is dropped and every later word is positional.
        if (a == "--") {
            positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            return {};
        }
        // Plain words and a lone "-" are positional, so flags and arguments may be interleaved.
        if (a.size() < 2 || a[0] != '-') {
            positional.push_back(a);
            continue;
        }
        if (a.starts_with("--")) {
            std::string body = a.substr(2);
            auto eq = body.find('=');
            // Without '=', npos makes n the whole body.
            std::string n = body.substr(0, eq);
            Flag* f = lookupFlag(this, n, false);
            // The first unknown flag aborts parsing, and nothing after it is applied.
            if (!f) return Error::msg("unknown flag: --" + n);
            if (eq != std::string::npos) {
                if (Error e = setFlag(*f, body.substr(eq + 1), "--" + n)) return e;
            } else if (f->type == Flag::Type::Bool) {
                if (Error e = setFlag(*f, "true", "--" + n)) return e;
            } else if (i + 1 < args.size()) {
                // The next word is taken as the value even if it starts with '-', so "--name -x"
                // sets name to "-x".
                if (Error e = setFlag(*f, args[++i], "--" + n)) return e;
            } else {
                return Error::msg("flag needs an argument: --" + n);
            }
            continue;
        }
        // Shorthand flags, possibly combined ("-hv").
        for (std::size_t k = 1; k < a.size(); ++k) {
            char c = a[k];
            Flag* f = lookupFlag(this, std::string_view(&c, 1), true);
            if (!f) return Error::msg(std::string("unknown shorthand flag: '") + c + "' in " + a);
            std::string shown = std::string("-") + c;
            if (f->type == Flag::Type::Bool) {
                std::string v = "true";
                // "-v=false" takes everything after '='; setting k to the word's size ends the
                // loop over this word.
                if (k + 1 < a.size() && a[k + 1] == '=') {
                    v = a.substr(k + 2);
                    k = a.size();
                }
                if (Error e = setFlag(*f, v, shown)) return e;
                continue;
            }
            std::string v;
            // A non-bool shorthand consumes the rest of its word: "-p8080" and "-p=8080" both give
            // "8080", and "-vp8080" sets v and then p.
            if (k + 1 < a.size()) {
                v = a.substr(a[k + 1] == '=' ? k + 2 : k + 1);
            } else if (i + 1 < args.size()) {
                v = args[++i];
            } else {
                return Error::msg(std::string("flag needs an argument: '") + c + "' in " + a);
            }
            if (Error e = setFlag(*f, v, shown)) return e;
            // The value used up the word, so no further letters are read as shorthands.
            break;
        }
    }
    return {};
}

Error Command::execute(const base::Context& ctx, const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    // The context is kept by address, so it must stay alive while commands run and while context()
    // is used.
    ctx_ = &ctx;
    out_ = out;
    err_ = err;
    auto [cmd, rest] = find(args);
    std::vector<std::string> positional;
    // All remaining words, including "--" and anything flag-like, go to the argument rule and the
    // action unchanged; help and version flags are not parsed.
    if (cmd->disableFlagParsing) {
        positional = rest;
    } else if (Error e = cmd->parseFlags(rest, positional)) {
        Command* r = cmd;
        while (r && !r->flagError) r = r->parent_;
        return r ? r->flagError(*cmd, e) : e;
    }
    // Help wins over version, the argument rule and the action, and returns success.
    if (cmd->helpFlag_) {
        std::string h = cmd->helpText();
        std::fwrite(h.data(), 1, h.size(), out);
        return {};
    }
    if (cmd->versionFlag_) {
        std::string v = cmd->versionText + "\n";
        std::fwrite(v.data(), 1, v.size(), out);
        return {};
    }
    // The argument rule runs before the no-action check, so even a command without an action can
    // reject arguments.
    if (cmd->args) {
        if (Error e = cmd->args(*cmd, positional)) return e;
    }
    // A command without an action prints its help and succeeds.
    if (!cmd->run) {
        std::string h = cmd->helpText();
        std::fwrite(h.data(), 1, h.size(), out);
        return {};
    }
    return cmd->run(*cmd, positional);
}

std::vector<std::string> Command::complete(const std::vector<std::string>& words) {
    // All words but the last pick the command; the last is the partial word being completed. With
    // no words, it completes the root's children with an empty prefix.
    std::vector<std::string> prior(words.begin(), words.empty() ? words.end() : words.end() - 1);
    std::string last = words.empty() ? "" : words.back();
    auto [cmd, rest] = find(prior);
    std::vector<std::string> out;
    // Only long names are offered, in declaration order: cmd's local flags, then the persistent
    // flags of cmd and each ancestor. A bare "-" matches them all.
    if (last.starts_with("-")) {
        auto addFlags = [&](FlagSet& fs) {
            for (const auto& f : fs.all()) {
                if (!f.hidden && ("--" + f.name).starts_with(last)) out.push_back("--" + f.name);
            }
        };
        addFlags(cmd->local_);
        for (Command* p = cmd; p; p = p->parent_) addFlags(p->persistent_);
        return out;
    }
    // A value is expected when the previous word is a flag that takes one.
    if (!prior.empty() && prior.back().starts_with("--") && prior.back().find('=') == std::string::npos) {
        Flag* f = lookupFlag(cmd, prior.back().substr(2), false);
        // No candidates are offered after a flag that takes a value; the bash and zsh scripts then
        // fall back to file completion.
        if (f && f->type != Flag::Type::Bool) return out;
    }
    for (const auto& c : cmd->children_) {
        // Visible children of the chosen command whose names start with the partial word, sorted;
        // hidden ones such as __complete are never offered.
        if (!c->hidden && c->name().starts_with(last)) out.push_back(c->name());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// ---- stock commands -------------------------------------------------------------

namespace {

// Each script calls the program's hidden __complete command with the words typed so far and offers
// its output lines; prog is pasted into function names as it is. In bash, the words from index 1
// through COMP_CWORD end with the current partial word, and a newline IFS splits one candidate per
// line.
std::string bashScript(const std::string& prog) {
    return "# bash completion for " + prog + "\n"
           "_" + prog + "_complete() {\n"
           "    local IFS=$'\\n'\n"
           "    COMPREPLY=($(\"${COMP_WORDS[0]}\" __complete \"${COMP_WORDS[@]:1:COMP_CWORD}\" 2>/dev/null))\n"
           "    if [[ ${#COMPREPLY[@]} -eq 0 ]]; then\n"
           "        compopt -o default 2>/dev/null\n"
           "    fi\n"
           "}\n"
           "complete -F _" + prog + "_complete " + prog + "\n";
}

// The words from 2 through CURRENT are passed. An empty result, or an empty first line, falls back
// to _files. The funcstack test lets the file work both as an autoloaded completion function and
// when sourced.
std::string zshScript(const std::string& prog) {
    return "#compdef " + prog + "\n"
           "# zsh completion for " + prog + "\n"
           "_" + prog + "() {\n"
           "    local -a candidates\n"
           "    candidates=(\"${(@f)$(${words[1]} __complete \"${(@)words[2,CURRENT]}\" 2>/dev/null)}\")\n"
           "    if (( ${#candidates[@]} )) && [[ -n ${candidates[1]} ]]; then\n"
           "        compadd -a candidates\n"
           "    else\n"
           "        _files\n"
           "    fi\n"
           "}\n"
           "if [ \"$funcstack[1]\" = \"_" + prog + "\" ]; then\n"
           "    _" + prog + " \"$@\"\n"
           "else\n"
           "    compdef _" + prog + " " + prog + "\n"
           "fi\n";
}

// The tokens before the cursor plus the current token are passed, and -f turns off fish's own file
// completion for the program.
std::string fishScript(const std::string& prog) {
    return "# fish completion for " + prog + "\n"
           "function __" + prog + "_complete\n"
           "    set -l words (commandline -opc) (commandline -ct)\n"
           "    $words[1] __complete $words[2..-1] 2>/dev/null\n"
           "end\n"
           "complete -c " + prog + " -f -a '(__" + prog + "_complete)'\n";
}

// When the cursor sits on an empty word, an empty string is appended so __complete sees an empty
// last word and lists everything.
std::string powershellScript(const std::string& prog) {
    return "# powershell completion for " + prog + "\n"
           "Register-ArgumentCompleter -CommandName '" + prog + "' -ScriptBlock {\n"
           "    param($wordToComplete, $commandAst, $cursorPosition)\n"
           "    $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })\n"
           "    if ($wordToComplete -eq '') { $words += '' }\n"
           "    $program = $commandAst.CommandElements[0].ToString()\n"
           "    & $program __complete @words 2>$null | ForEach-Object {\n"
           "        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n"
           "    }\n"
           "}\n";
}

void write(std::FILE* f, const std::string& s) { std::fwrite(s.data(), 1, s.size(), f); }

}  // namespace

void Command::addHelpFlags() {
    // Skipped when "help" was already declared on this command; version is added only on the root,
    // and only when version is set.
    if (!local_.find("help")) local_.addBool(&helpFlag_, "help", false, "help for " + name(), 'h');
    if (!parent_ && !version.empty() && !local_.find("version")) {
        local_.addBool(&versionFlag_, "version", false, "version for " + name(), 'v');
    }
    // Recursion reaches only the children that exist now; commands added later get no help flag.
    for (auto& c : children_) c->addHelpFlags();
}

void addStockCommands(Command& root) {
    std::string prog = root.name();

    auto help = std::make_unique<Command>();
    help->use = "help [command]";
    help->shortHelp = "Help about any command";
    help->longHelp = "Help provides help for any command in the application.\nSimply type " + prog +
                     " help [path to command] for full details.";
    // root is captured by reference, so it must outlive any run of this command. Topics are
    // matched by exact name from the root, hidden commands included.
    help->run = [&root](Command& self, const std::vector<std::string>& args) -> Error {
        Command* cur = &root;
        for (const auto& a : args) {
            Command* next = nullptr;
            for (const auto& c : cur->commands()) {
                if (c->name() == a) next = c.get();
            }
            if (!next) {
                // An unknown topic prints the message and the root's usage, and still returns
                // success.
                write(self.out(), "Unknown help topic " + base::quote(base::join(args, " ")) + "\n" + root.usageText());
                return {};
            }
            cur = next;
        }
        write(self.out(), cur->helpText());
        return {};
    };
    root.add(std::move(help));

    auto completion = std::make_unique<Command>();
    completion->use = "completion";
    completion->shortHelp = "Generate the autocompletion script for the specified shell";
    completion->longHelp = "Generate the autocompletion script for " + prog +
                           " for the specified shell.\nSee each sub-command's help for details on how to use the "
                           "generated script.";
    // Arguments naming a shell are consumed by find as sub-commands, so any word left here is not
    // a known shell.
    completion->args = [](Command& c, const std::vector<std::string>& args) -> Error {
        if (args.empty()) return {};
        return Error::msg("unknown command " + base::quote(args[0]) + " for " + base::quote(c.commandPath()));
    };
    struct Shell {
        const char* name;
        std::string (*script)(const std::string&);
        const char* howto;
    };
    static const Shell shells[] = {
        {"bash", bashScript, "To load completions in your current shell session:\n\n\tsource <(PROG completion bash)\n\n"
                             "To load completions for every new session, execute once:\n\n"
                             "\tPROG completion bash > /etc/bash_completion.d/PROG"},
        {"zsh", zshScript, "To load completions in your current shell session:\n\n\tsource <(PROG completion zsh)\n\n"
                           "To load completions for every new session, execute once:\n\n"
                           "\tPROG completion zsh > \"${fpath[1]}/_PROG\""},
        {"fish", fishScript, "To load completions in your current shell session:\n\n\tPROG completion fish | source\n\n"
                             "To load completions for every new session, execute once:\n\n"
                             "\tPROG completion fish > ~/.config/fish/completions/PROG.fish"},
        {"powershell", powershellScript,
         "To load completions in your current shell session:\n\n\tPROG completion powershell | Out-String | "
         "Invoke-Expression\n\nTo load completions for every new session, add the output of the above command\n"
         "to your powershell profile."},
    };
    for (const auto& sh : shells) {
        auto c = std::make_unique<Command>();
        c->use = sh.name;
        c->shortHelp = std::string("Generate the autocompletion script for ") + sh.name;
        std::string how = sh.howto;
        // Every occurrence of the PROG placeholder is replaced with the program's name.
        for (std::size_t p; (p = how.find("PROG")) != std::string::npos;) how.replace(p, 4, prog);
        c->longHelp = "Generate the autocompletion script for the " + std::string(sh.name) + " shell.\n\n" + how;
        c->args = [](Command& cmd, const std::vector<std::string>& args) -> Error {
            if (args.empty()) return {};
            return Error::msg(base::quote(cmd.commandPath()) + " takes no arguments, got " +
                              base::quote(base::join(args, " ")));
        };
        // The function pointer and prog are copied into the action, so it does not depend on the
        // loop's locals.
        auto script = sh.script;
        c->run = [script, prog](Command& self, const std::vector<std::string>&) -> Error {
            write(self.out(), script(prog));
            return {};
        };
        completion->add(std::move(c));
    }
    root.add(std::move(completion));

    // Called by the completion scripts with the words typed so far.
    auto complete = std::make_unique<Command>();
    // The completion scripts invoke the program with this exact name.
    complete->use = "__complete";
    complete->hidden = true;
    // Flag parsing is off so partial words such as "--po" reach complete untouched; hidden keeps
    // the command out of help, suggestions and completion.
    complete->disableFlagParsing = true;
    complete->run = [&root](Command& self, const std::vector<std::string>& args) -> Error {
        // One candidate per line, matching the newline splitting in the shell scripts.
        for (const auto& cand : root.complete(args)) write(self.out(), cand + "\n");
        return {};
    };
    root.add(std::move(complete));
    // Runs last, so help and completion and each shell sub-command get -h/--help too.
    root.addHelpFlags();
}

}  // namespace halvarin::cli
