#include "agent/forward.h"

namespace halvarin::agent {

std::shared_ptr<LocalTransport> newLocalTransport(bool verify) { return std::make_shared<LocalTransport>(verify); }

Handler newProxy(const tunnel& t) {
    return std::make_shared<localProxy>(t.target, t.spec.HostHeader, t.transport);
}

Handler requestLogger(std::string name, Handler next) {
    return std::make_shared<requestLogHandler>(std::move(name), std::move(next));
}

void LineLogger::write(std::string_view line) const {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    logger_.debug(line);
}

}  // namespace halvarin::agent
