/*
 * Forwards each ComPty call to a PtyPair, whose port is the name the serial driver opens.
 */
#include "tz9_com_pty.h"
#include "tz9_pty.h"

namespace tz9test {

struct ComPty::Impl {
    PtyPair pty;
};

ComPty::ComPty() : impl_(std::make_unique<Impl>()) {}
ComPty::~ComPty() = default;
const std::string& ComPty::port() const { return impl_->pty.port(); }
void ComPty::write(const std::string& bytes) { impl_->pty.write(bytes); }
std::string ComPty::read(size_t want, int limit_ms) { return impl_->pty.read(want, limit_ms); }

}  // namespace tz9test
