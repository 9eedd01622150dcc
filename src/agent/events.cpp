/*
 * Maps the agent's state and event-type enumerations to the fixed lowercase texts their
 * declarations list; each result views a string literal, so nothing is allocated.
 */
#include "agent/events.h"

namespace halvarin::agent {

std::string_view stateText(State s) {
    switch (s) {
        case State::Connecting: return "connecting";
        case State::Online: return "online";
        case State::Reconnecting: return "reconnecting";
        case State::Closed: return "closed";
    }
    // Only a value outside the enumerators reaches this line, and it reads as the first state.
    return "connecting";
}

std::string_view eventTypeText(EventType t) {
    switch (t) {
        case EventType::StateChanged: return "state";
        case EventType::Error: return "error";
        case EventType::TunnelUp: return "tunnel_up";
        case EventType::TunnelDown: return "tunnel_down";
        case EventType::Notice: return "notice";
        case EventType::Request: return "request";
    }
    return "state";
}

}  // namespace halvarin::agent
