#include <thread>

#include "kq_plat_thread.h"

struct KqPlatThread::Impl {
    std::thread thread;
};

KqPlatThread::KqPlatThread() : impl_(new Impl) {}
KqPlatThread::~KqPlatThread() { join_at_unload(); }

void KqPlatThread::start(std::function<void()> fn) { impl_->thread = std::thread(std::move(fn)); }

bool KqPlatThread::join_at_unload() {
    if (impl_->thread.joinable()) impl_->thread.join();
    return true;
}
