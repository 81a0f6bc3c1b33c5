#pragma once
// One long piece of an action on a thread of its own (a QThread). Its reports reach the thread that
// made the worker as queued signals; Finished follows the last of them there.

#include "shared/progress.hpp"

#include <QByteArray>
#include <QObject>

#include <atomic>
#include <exception>
#include <functional>

class QThread;

namespace qwyn {

class ActionWorker : public QObject {
    Q_OBJECT
public:
    // cancel, when given, is asked at every report: once set, the report throws ActionCancelled.
    ActionWorker(std::function<void(Progress&)> work, const std::atomic<bool>* cancel);
    // Waits for the thread; the work has ended by then whenever Finished was seen.
    ~ActionWorker() override;
    ActionWorker(const ActionWorker&) = delete;
    ActionWorker& operator=(const ActionWorker&) = delete;

    void Start();
    // After Finished: what the work threw, or null.
    std::exception_ptr Error() const { return error_; }

signals:
    void StepReported(const QByteArray& text);
    void CountReported(quint64 done, quint64 total);
    void StepCountReported(const QByteArray& text, quint64 done, quint64 total);
    void Finished();

private:
    class Reports;
    void Run();

    std::function<void(Progress&)> work_;
    const std::atomic<bool>* cancel_;
    std::exception_ptr error_;
    QThread* thread_ = nullptr;
};

}  // namespace qwyn
