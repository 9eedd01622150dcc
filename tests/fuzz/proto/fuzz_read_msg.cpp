// Feeds arbitrary bytes to the control-message reader as a stream of
// frames, decodes every payload into every server-to-agent record, and
// checks that what decodes also survives an encode/decode round trip.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/frame.h"
#include "proto/messages.h"

namespace {

using namespace halvarin::proto;

template <class T>
void decodeAndRoundTrip(const Envelope& env) {
    T rec;
    if (!env.Decode(rec)) return;
    auto back = decodeJSON<T>(encodeJSON(rec));
    if (!back || !(*back == rec)) std::abort();
}

template <class T>
void decodeBody(std::string_view body) {
    auto rec = decodeJSON<T>(body);
    if (!rec) return;
    auto back = decodeJSON<T>(encodeJSON(*rec));
    if (!back || !(*back == *rec)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // The same bytes as a broker answer body.
    decodeBody<BrokerResponse>(in);
    decodeBody<BrokerError>(in);
    for (int frames = 0; frames < 64; ++frames) {
        std::size_t before = in.size();
        auto env = readMsgFrom(in);
        if (in.size() > before) std::abort();
        if (!env) {
            if (!env.error().is(ErrEOF) && !env.error().is(ErrUnexpectedEOF) && !env.error().is(ErrInvalidMessage) &&
                !env.error().is(ErrMessageTooLarge)) {
                std::abort();
            }
            if (env.error().is(ErrEOF) || env.error().is(ErrUnexpectedEOF)) break;
            continue;
        }
        if (env->Type.empty()) std::abort();
        decodeAndRoundTrip<AuthResp>(*env);
        decodeAndRoundTrip<TunnelResp>(*env);
        decodeAndRoundTrip<TunnelClosed>(*env);
        decodeAndRoundTrip<Notice>(*env);
        decodeAndRoundTrip<Auth>(*env);
        decodeAndRoundTrip<TunnelReq>(*env);
        // Re-framing the envelope must give a message that reads back the same.
        // A number beyond the range of a double parses as infinity, whose text
        // is not JSON; such payloads are readable but not re-sendable as text.
        std::string text = env->payloadText();
        if (text.find("Infinity") != std::string::npos) continue;
        auto frame = encodeMsgFrame(env->Type, env->Payload ? std::optional<std::string>(text)
                                                            : std::optional<std::string>());
        if (frame) {
            std::string_view again = *frame;
            auto env2 = readMsgFrom(again);
            if (!env2 || env2->Type != env->Type || env2->payloadText() != env->payloadText()) std::abort();
        }
    }
    return 0;
}
