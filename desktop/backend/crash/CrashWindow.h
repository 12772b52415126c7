#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

// The dialog shown at start when earlier runs crashed: the user may describe what happened,
// choose whether to be asked again, and send or decline the reports. The answer map holds
// "HideCrashWindow" and, when one was typed, "description".
class CrashWindow : public QObject {
    Q_OBJECT
public:
    explicit CrashWindow(QObject* parent = nullptr);
    ~CrashWindow() override;

    void show();
    void close();
    QDialog* dialog() const { return m_dialog.data(); }

signals:
    void dontSendCrash(const QVariantMap& info);
    void sendCrash(const QVariantMap& info);
    void rejected();

private slots:
    void onDontSendButton();
    void onSendButton();

private:
    void build();
    bool hideCrashWindowChecked() const;

    QPointer<QDialog> m_dialog;
    QVariantMap m_info;
};
