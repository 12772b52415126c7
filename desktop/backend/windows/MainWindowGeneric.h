#pragma once

#include <QPointer>
#include <QWidget>

// A top-level window with one content widget that fills it, a minimise report and its geometry
// kept across runs under "mainwindow_geometry".
class MainWindowGeneric : public QWidget {
    Q_OBJECT

public:
    MainWindowGeneric();

    void setContentWidget(QPointer<QWidget> widget);
    // Detaches the widget when it is the content; it is not deleted.
    void takeContentWidget(QPointer<QWidget> widget);
    QWidget* contentWidget() const { return m_content; }

public slots:
    void enterMaximized();

signals:
    void hasBeenMinimised();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private slots:
    void listenToWindowStateChanged(Qt::WindowState ws);

private:
    void saveGeometryToSettings();

    QPointer<QWidget> m_content;
};
