#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGINT and SIGTERM into a Qt signal in the GUI thread, so that Ctrl-C or a session's
// end quits the program in order (signing out first) instead of killing it mid-write.
class StopSignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit StopSignalWatcher(QObject* parent = nullptr);
    ~StopSignalWatcher() override;

signals:
    void stopRequested(int i_signal);

private:
    void readSignal();
    static void handle(int signal);

    QSocketNotifier* m_notifier = nullptr;
};
