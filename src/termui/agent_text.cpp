/*
 * Turns agent status, account details and request records into the short one-line texts the
 * terminal views display. Each helper trims its fields and falls back from a preferred field to a
 * secondary one, returning an empty string when neither is set.
 */
#include "termui/agent_text.h"

#include "base/text.h"
#include "termui/terminal.h"
#include "termui/text.h"

namespace halvarin::termui {

std::string ServerText(const agent::Status& status) {
    std::string name(base::trimSpace(status.ServerName));
    // The id stands in only when the name is blank after trimming.
    if (name.empty()) name = base::trimSpace(status.ServerID);
    if (name.empty()) return "";
    std::string region(base::trimSpace(status.ServerRegion));
    return region.empty() ? name : name + " (" + region + ")";
}

std::string accountText(const proto::AccountInfo& account) {
    std::string label(base::trimSpace(account.Email));
    if (label.empty()) label = base::trimSpace(account.Name);
    if (label.empty()) return "";
    std::string plan(base::trimSpace(account.Plan));
    return plan.empty() ? label : label + " (Plan: " + plan + ")";
}

std::string FormatRequest(const agent::RequestLog& r, bool color) {
    std::string status = StatusText(r.Status);
    // Colour is added only for non-empty status text; statuses below 100 get no colour code and
    // are left plain.
    if (color && !status.empty()) {
        const char* c = nullptr;
        if (r.Status >= 500) c = "\x1b[31m";
        else if (r.Status >= 400) c = "\x1b[33m";
        else if (r.Status >= 300) c = "\x1b[36m";
        else if (r.Status >= 200) c = "\x1b[32m";
        else if (r.Status >= 100) c = "\x1b[36m";
        // The reset sequence follows the status so that the duration after it is not coloured.
        if (c) status = std::string(c) + status + "\x1b[0m";
    }
    return Sanitize(r.Method) + " " + Sanitize(r.Path) + " " + status + " " + FormatDuration(r.Duration);
}

}  // namespace halvarin::termui
