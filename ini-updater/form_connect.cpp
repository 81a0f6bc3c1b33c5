/*
 * A fixed-size form whose constructor does the whole connection job: FormCreate finds the program
 * folder, keeps a registry object for the form's lifetime, runs UpdateConnection and queues a
 * quit.
 */
#include "ini-updater/form_connect.hpp"

#include "ini-updater/connect_job.hpp"

#include <QCoreApplication>
#include <QFont>

TFormConnect::TFormConnect(QWidget* parent) : QWidget(parent) {
    setObjectName("FormConnect");
    setWindowTitle("QwynConnect.ini Writer");
    setFixedSize(272, 57);
    setFont(QFont("Tahoma", 8));
    FormCreate();
}

void TFormConnect::FormCreate() {
    programFolder_ = qwyn::connect::ProgramFolder();
    registry_ = std::make_unique<qwyn::registry::Registry>();
    // A throw here skips the queued quit and leaves the constructor.
    dataDir_ = qwyn::connect::UpdateConnection(programFolder_, *registry_);
    // Ends the message loop as soon as it starts.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}
