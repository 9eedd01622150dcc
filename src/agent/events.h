#pragma once
// What the agent reports: its connection state, and events for state
// changes, failures, tunnels going up and down, server notices and
// forwarded requests.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace halvarin::proto {
struct Notice;
}

namespace halvarin::agent {

/// The agent's connection state.
enum class State {
    Connecting,    ///< "connecting": built, or no session of this run has come online yet.
    Online,        ///< "online": a session is authenticated with a tunnel server.
    Reconnecting,  ///< "reconnecting": the last session ended; waiting or trying again.
    Closed,        ///< "closed": Run has returned.
};

/// "connecting", "online", "reconnecting", "closed".
std::string_view stateText(State s);

/// The kind of an Event.
enum class EventType {
    StateChanged,  ///< "state": `State` holds the new state.
    Error,         ///< "error": `Err` says why a session failed or the run gave up.
    TunnelUp,      ///< "tunnel_up": `Tunnel` is up with its public URL.
    TunnelDown,    ///< "tunnel_down": `Tunnel` is down, `Tunnel->Err` says why.
    Notice,        ///< "notice": `Notice` from the server.
    Request,       ///< "request": `Request` describes a finished HTTP request.
};

/// "state", "error", "tunnel_up", "tunnel_down", "notice", "request".
std::string_view eventTypeText(EventType t);

/// One tunnel as reported to views.
struct TunnelStatus {
    std::string Name;
    std::string Proto;      ///< "http" or "tcp".
    std::string PublicURL;  ///< Set when the tunnel comes up; kept across a disconnect.
    std::string LocalAddr;  ///< The local address as shown to users.
    bool Up = false;
    std::string Err;  ///< Why it is down; empty when up or never tried.
    std::string ServerID;
    std::string ServerName;
};

/// One forwarded HTTP request.
struct RequestLog {
    std::string Tunnel;
    std::string Method;
    std::string Path;  ///< Escaped path without query, "/" when empty, at most 2048 bytes.
    int Status = 0;
    base::Duration Duration{0};  ///< From the start of the request until its handler returned.
    std::string RemoteAddr;
    std::chrono::system_clock::time_point Time;  ///< When the request started.
};

/// An event. Each type fills exactly one of State, Tunnel, Notice, Request,
/// Err. The records pointed to are fresh copies that nobody changes later.
struct Event {
    EventType Type = EventType::StateChanged;
    agent::State State = agent::State::Connecting;
    std::shared_ptr<const TunnelStatus> Tunnel;
    std::shared_ptr<const proto::Notice> Notice;
    std::shared_ptr<const RequestLog> Request;
    base::Error Err;
};

}  // namespace halvarin::agent
