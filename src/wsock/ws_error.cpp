/*
 * Defines the "websocket" error category as a single function-local static, so every code from
 * makeWebSocketError shares one category object and compares equal by category. closeStatusOf
 * reads the close status back out, and maps kTextMessage and codes of other categories to 0.
 */
#include <fmt/format.h>

#include "wsock/websocket.h"

namespace halvarin::wsock {

namespace {

class WebSocketCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "websocket"; }
    std::string message(int v) const override {
        switch (v) {
            case kTextMessage: return "websocket: unexpected text message";
            case kNoStatusReceived: return "websocket closed without a status";
            case kAbnormalClosure: return "websocket connection lost without a close frame";
            // Any other value is taken as a close status; for example, 1003 reads "websocket
            // closed with status 1003".
            default: return fmt::format("websocket closed with status {}", v);
        }
    }
};

}  // namespace

const boost::system::error_category& websocketCategory() {
    static const WebSocketCategory cat;
    return cat;
}

boost::system::error_code makeWebSocketError(int value) { return {value, websocketCategory()}; }

int closeStatusOf(const boost::system::error_code& ec) {
    if (ec.category() != websocketCategory() || ec.value() == kTextMessage) return 0;
    return ec.value();
}

}  // namespace halvarin::wsock
