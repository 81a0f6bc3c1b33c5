#include "frame/action_worker.hpp"

#include "frame/screen_frame.hpp"

#include <QThread>

#include <algorithm>

namespace qwyn {

// The work's Progress, on the worker thread. Counts that would not move the bar by a thousandth
// are dropped, so a fast loop cannot flood the screen's event queue.
class ActionWorker::Reports : public Progress {
public:
    explicit Reports(ActionWorker& owner) : owner_(owner) {}

    void Step(const std::string& text) override {
        CheckCancel();
        emit owner_.StepReported(QByteArray::fromStdString(text));
    }
    void Count(std::uint64_t done, std::uint64_t total) override {
        CheckCancel();
        if (Moved(done, total)) emit owner_.CountReported(done, total);
    }
    void StepCount(const std::string& text, std::uint64_t done, std::uint64_t total) override {
        CheckCancel();
        if (Moved(done, total)) emit owner_.StepCountReported(QByteArray::fromStdString(text), done, total);
    }

private:
    void CheckCancel() const {
        if (owner_.cancel_ && owner_.cancel_->load()) throw ActionCancelled();
    }
    bool Moved(std::uint64_t done, std::uint64_t total) {
        // Without a total, every 64 KiB.
        const std::uint64_t shown =
            total == 0 ? done >> 16
                       : static_cast<std::uint64_t>(static_cast<long double>(std::min(done, total)) * 1000 / total);
        if (total == lastTotal_ && shown == lastShown_) return false;
        lastTotal_ = total;
        lastShown_ = shown;
        return true;
    }

    ActionWorker& owner_;
    std::uint64_t lastTotal_ = ~std::uint64_t{0};
    std::uint64_t lastShown_ = 0;
};

ActionWorker::ActionWorker(std::function<void(Progress&)> work, const std::atomic<bool>* cancel)
    : work_(std::move(work)), cancel_(cancel) {}

ActionWorker::~ActionWorker() {
    if (thread_) {
        thread_->wait();
        delete thread_;
    }
}

namespace {

// A thread that runs one function (QThread::create would bring std::future's shared state into the
// library's exported symbols).
class RunThread : public QThread {
public:
    explicit RunThread(std::function<void()> run) : run_(std::move(run)) {}

protected:
    void run() override { run_(); }

private:
    std::function<void()> run_;
};

}  // namespace

void ActionWorker::Start() {
    thread_ = new RunThread([this] { Run(); });
    // Emitted on the worker thread, so it reaches this object's thread queued, after every report.
    connect(thread_, &QThread::finished, this, &ActionWorker::Finished, Qt::QueuedConnection);
    thread_->start();
}

void ActionWorker::Run() {
    // Nothing may leave the thread: what the work throws goes to the thread that waits for it.
    try {
        Reports reports(*this);
        work_(reports);
    } catch (...) {
        error_ = std::current_exception();
    }
}

}  // namespace qwyn
