#pragma once
// The agent's record of one configured tunnel, kept across sessions.

#include <memory>
#include <string>

#include "agent/options.h"
#include "agent/target.h"

namespace halvarin::agent {

class LocalTransport;

/// A tunnel server as the broker names it.
struct serverInfo {
    std::string ID;
    std::string Name;
    std::string Region;
};

/// One configured tunnel. New fills spec, target, display, transport and
/// handler; the run-time fields after them are guarded by the agent mutex.
struct tunnel {
    TunnelSpec spec;       ///< Normalised.
    agent::target target;  ///< Parsed local address.
    std::string display;   ///< The local address as shown to users.
    std::shared_ptr<LocalTransport> transport;  ///< HTTP tunnels only.
    Handler handler;                            ///< HTTP tunnels only.

    bool up = false;
    std::string publicURL;
    std::string err;  ///< Why the tunnel is down.
    bool permanent = false;  ///< Failed for good in this run.
    std::string failCode;    ///< Error code of the last failure.
    std::string reclaimHost;  ///< Public host last assigned, asked for again after a reconnect.
    int reclaimPort = 0;      ///< Public port last assigned, asked for again after a reconnect.
    serverInfo server;        ///< The tunnel server that holds or last held the tunnel.
};

}  // namespace halvarin::agent
