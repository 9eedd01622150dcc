#pragma once
// Texts the views derive from the agent's records.

#include <string>

#include "agent/agent.h"

namespace halvarin::termui {

/// Server name (or id), with " (region)" when known; empty when unknown.
std::string ServerText(const agent::Status& status);
/// E-mail (or name), with " (Plan: plan)" when known; empty when unknown.
std::string accountText(const proto::AccountInfo& account);
/// "GET /api/items 404 Not Found 3.4ms"; with colour the status text is coloured by class.
std::string FormatRequest(const agent::RequestLog& request, bool color);

}  // namespace halvarin::termui
