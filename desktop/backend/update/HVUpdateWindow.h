#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

// The update prompt: the new version, its release notes in a web view, and the buttons
// "Remind me later" and "Install Update". The dialog is built when first shown and deleted
// when closed.
class HVUpdateWindow : public QObject {
    Q_OBJECT
public:
    explicit HVUpdateWindow(QObject* parent = nullptr);
    ~HVUpdateWindow() override;

    void setReleaseNotesUrl(const QUrl& url);
    void setVersion(const QString& version);
    // Shown under the caption (the warning that the update clears the transfer list).
    void setExtraText(const QString& text);
    void close();
    void refresh();
    QWidget* dialog() const { return m_dialog.data(); }

public slots:
    void show();
    void loadFinished(bool ok);

signals:
    void installPressed();
    void remindLaterPressed();

private:
    void build();

    QPointer<QWidget> m_dialog;
    QString m_version;
    QString m_extraText;
    QUrl m_releaseNotesUrl;
};
