#pragma once
// A small command tree: sub-commands, persistent and local flags, argument
// rules, help and usage text, suggestions for mistyped commands, and the
// `help` and `completion` commands.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace halvarin::cli {

class Command;

/// One flag. Values are written through the pointer given when declared.
struct Flag {
    enum class Type { String, Bool, Int, StringArray };
    std::string name;
    char shorthand = 0;
    Type type = Type::String;
    std::string usage;
    std::string defText;  // the default as text, shown in help when not the zero value
    void* target = nullptr;
    bool changed = false;
    bool hidden = false;

    /// The value's type name shown after the flag in help ("string", "int"; empty for switches).
    std::string typeText() const;
    /// The usage text with the default appended as help shows it.
    std::string usageText() const;
};

/// A set of flags (local or persistent) of one command.
class FlagSet {
public:
    void addString(std::string* p, std::string name, std::string def, std::string usage);
    void addBool(bool* p, std::string name, bool def, std::string usage, char shorthand = 0);
    void addInt(int* p, std::string name, int def, std::string usage);
    void addStringArray(std::vector<std::string>* p, std::string name, std::string usage);
    Flag* find(std::string_view name);
    Flag* findShort(char c);
    std::vector<Flag>& all() { return flags_; }
    const std::vector<Flag>& all() const { return flags_; }

private:
    std::vector<Flag> flags_;
};

/// Argument rule: (command, arguments) -> error.
using ArgsRule = std::function<base::Error(Command&, const std::vector<std::string>&)>;
/// Action: (command, arguments) -> error.
using RunFn = std::function<base::Error(Command&, const std::vector<std::string>&)>;
/// Turns a flag parsing error into the error the command reports.
using FlagErrorFn = std::function<base::Error(Command&, base::Error)>;

/// A command of the tree.
class Command {
public:
    std::string use;      // "http <addr>"
    std::string shortHelp;
    std::string longHelp;
    std::string example;
    std::string version;  // root only: enables -v/--version
    std::string versionText;
    bool hidden = false;
    bool disableFlagParsing = false;
    ArgsRule args;
    RunFn run;
    FlagErrorFn flagError;

    /// Adds a sub-command and returns it.
    Command* add(std::unique_ptr<Command> c);
    /// The first word of the use line.
    std::string name() const;
    /// "halvarin config add-authtoken".
    std::string commandPath() const;
    /// "halvarin http <addr> [flags]".
    std::string useLine() const;
    Command* parent() const { return parent_; }
    Command* root();
    const std::vector<std::unique_ptr<Command>>& commands() const { return children_; }
    bool hasSubCommands() const;

    FlagSet& flags() { return local_; }
    FlagSet& persistentFlags() { return persistent_; }

    /// Names of sub-commands that resemble `typed` (edit distance <= 2 or a prefix).
    std::vector<std::string> suggestionsFor(const std::string& typed) const;

    /// Help text (long help, usage, flags) as printed by --help.
    std::string helpText();
    /// The usage block.
    std::string usageText();

    /// The context of the running command.
    const base::Context& context() const;
    std::FILE* out() const;
    std::FILE* err() const;

    /// Runs the tree on the arguments (program name excluded).
    base::Error execute(const base::Context& ctx, const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

    /// Candidates for shell completion of the last word.
    std::vector<std::string> complete(const std::vector<std::string>& words);

    /// Visible flags sorted by name: the command's own (inherited false) or its ancestors' persistent ones.
    std::vector<Flag*> visibleFlags(bool inherited);

private:
    friend void addStockCommands(Command& root);
    void addHelpFlags();
    Command* findChild(const std::string& name) const;
    std::string flagUsages(const std::vector<Flag*>& flags) const;
    base::Error parseFlags(const std::vector<std::string>& args, std::vector<std::string>& positional);
    std::pair<Command*, std::vector<std::string>> find(const std::vector<std::string>& args);

    Command* parent_ = nullptr;
    std::vector<std::unique_ptr<Command>> children_;
    FlagSet local_;
    FlagSet persistent_;
    bool helpFlag_ = false;
    bool versionFlag_ = false;
    const base::Context* ctx_ = nullptr;
    std::FILE* out_ = stdout;
    std::FILE* err_ = stderr;
};

/// Adds the `help` and `completion` commands and the -h/--help flags to a whole tree.
void addStockCommands(Command& root);

/// Edit distance between two words.
int levenshtein(const std::string& a, const std::string& b);

}  // namespace halvarin::cli
