#pragma once
// Terminal size and reading secrets with echo switched off.

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace halvarin::termui {

/// "termui: not a terminal".
extern const base::Error ErrNotTerminal;
/// "termui: input is too long" (compare by identity).
extern const base::Error ErrInputTooLong;

/// The variable as an integer in 1..10000, else 0. `getenv` defaults to the process environment.
int envInt(const std::string& name, const std::function<std::string(const std::string&)>& getenv = {});
/// Columns from COLUMNS (80 when unusable) and rows from LINES (0 when unusable).
std::pair<int, int> envSize(const std::function<std::string(const std::string&)>& getenv = {});
/// The terminal's columns and rows; false unless it reports a non-zero column count.
bool termSize(std::FILE* f, int& cols, int& rows);
/// The terminal's size, else envSize().
std::pair<int, int> Size(std::FILE* f);

/// Switches echo off (keeping line editing and Ctrl+C); the restore action runs at most once.
base::Result<std::function<void()>> disableEcho(std::FILE* f);

/// Reads one line (without its line feed and one trailing carriage return) from fd, at most
/// max bytes (4096 when max is outside 1..65536). Collected bytes are wiped on failure.
base::Result<std::string> readLine(int fd, int max);
/// readLine with surrounding white space removed.
base::Result<std::string> ReadSecretLine(int fd, int max);
/// Reads a line from the terminal f with echo off; cancellation of ctx returns its error at once.
base::Result<std::string> ReadSecret(const base::Context& ctx, std::FILE* f, int max);

/// Overwrites a secret's bytes before it is released.
void wipe(std::string& s);

}  // namespace halvarin::termui
