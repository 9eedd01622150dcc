// Loads arbitrary bytes as a config file and checks what must always hold:
// nothing crashes, a loaded config encodes and reads back unchanged, a save
// over any old text reads back as the saved config, and the node layer writes
// every tree it reads as text that reads back as the same tree.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/internal.h"
#include "config/validate.h"
#include "config/yaml_node.h"

using namespace halvarin::config;

namespace {

[[noreturn]] void fail(const char* what, std::string_view a = {}, std::string_view b = {}) {
    std::fprintf(stderr, "%s\n--- a\n%.*s\n--- b\n%.*s\n", what, static_cast<int>(a.size()), a.data(),
                 static_cast<int>(b.size()), b.data());
    std::abort();
}

bool sameTree(const yaml::Node& a, const yaml::Node& b) {
    if (a.kind != b.kind || a.anchor != b.anchor || a.children.size() != b.children.size()) return false;
    // Null is null however it is spelled ("", "~", "null").
    if (a.isScalar() && (a.tag != b.tag || (a.value != b.value && a.tag != yaml::kNullTag))) return false;
    if (a.isAlias() && a.value != b.value) return false;
    if (!a.isScalar() && !a.isAlias() && a.tag != b.tag) return false;
    for (std::size_t i = 0; i < a.children.size(); ++i) {
        if (!sameTree(a.children[i], b.children[i])) return false;
    }
    return true;
}

/// Collections used as mapping keys ("? [a]: b"); comments around them may move between saves.
bool hasComplexKeys(const yaml::Node& n) {
    for (std::size_t i = 0; i < n.children.size(); ++i) {
        if (n.isMapping() && i % 2 == 0 && !n.children[i].isScalar() && !n.children[i].isAlias()) return true;
        if (hasComplexKeys(n.children[i])) return true;
    }
    return false;
}

void checkNodeLayer(std::string_view text) {
    auto doc = yaml::parse(text);
    if (!doc) return;
    auto out = yaml::emit(*doc);
    if (!out) fail("emit failed", text, out.error().text());
    auto again = yaml::parse(*out);
    if (!again) fail("emitted text does not parse", text, *out + "\n" + again.error().text());
    if (doc->root.has_value() != again->root.has_value()) fail("document lost", text, *out);
    if (doc->root && !sameTree(*doc->root, *again->root)) fail("tree changed", text, *out);
    auto twice = yaml::emit(*again);
    if (!twice) fail("second emit failed", *out);
    if (*twice != *out && !(doc->root && hasComplexKeys(*doc->root))) fail("emit is not stable", *out, *twice);
}

void checkConfig(std::string_view text) {
    auto cfg = parse(text);
    Config target;
    if (cfg) {
        auto enc = encode(*cfg);
        if (!enc) fail("encode failed", text, enc.error().text());
        auto back = parse(*enc);
        if (!back) fail("encoding does not load", *enc, back.error().text());
        if (!(*back == *cfg)) fail("config changed by encode and load", text, *enc);
        (void)Validate(*cfg);
        target = *cfg;
        target.AuthToken += "_changed";
        if (!target.Tunnels.empty()) target.Tunnels.erase(target.Tunnels.begin());
    } else {
        target.AuthToken = "hvat_token";
        target.Tunnels["web"].Proto = "http";
        target.Tunnels["web"].Addr = "3000";
    }
    auto rendered = render(target, text);
    if (!rendered) fail("render failed", text, rendered.error().text());
    auto loaded = parse(*rendered);
    if (!loaded) fail("saved file does not load", *rendered, loaded.error().text());
    if (!(*loaded == target)) fail("saved file loads as another config", text, *rendered);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    checkNodeLayer(text);
    checkConfig(text);
    return 0;
}
