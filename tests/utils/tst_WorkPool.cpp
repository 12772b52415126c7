#include "XvfbDisplay.h"
#include "src/Xhr/PoolHeld.h"
#include "utils/WorkPool.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QtTest>

using transfertest::PoolHeld;

// Qt splits some of its own work over its global pool and waits for it on the calling thread:
// a large image's conversion, and so a window's icon under X as the window is shown. The program's
// long work (digests of files of many gigabytes) holds every thread of its pool; Qt's work must
// go on meanwhile. Each case holds the program's pool full and does Qt's work on this thread: had
// it waited for the held threads, it would end only once the watchdog freed them, and say so.
class tst_WorkPool : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb")); }

    void largeImageConverts()
    {
        // Large enough to be cut into many pieces for the pool's threads.
        QImage image(2048, 2048, QImage::Format_ARGB32_Premultiplied);
        image.fill(QColor(200, 100, 50, 128));
        PoolHeld pool;
        const QImage converted = image.convertToFormat(QImage::Format_ARGB32);
        QVERIFY2(pool.stillFull(), "the conversion waited until the program's pool was freed");
        QCOMPARE(converted.format(), QImage::Format_ARGB32);
        QCOMPARE(qAlpha(converted.pixel(2047, 2047)), 128);
    }

    // The question box of a delete, with the program's icon of a window (with an alpha channel,
    // so that X gets it converted).
    void questionBoxShows()
    {
        QPixmap icon(256, 256);
        icon.fill(Qt::transparent);
        QApplication::setWindowIcon(QIcon(icon));
        QMessageBox box(QMessageBox::Question, QStringLiteral("Delete"), QStringLiteral("Delete this transfer?"),
                        QMessageBox::Yes | QMessageBox::No);
        {
            PoolHeld pool;
            box.show();
            QVERIFY2(pool.stillFull(), "showing the box waited until the program's pool was freed");
        }
        QVERIFY(box.isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(&box));
    }
};

int main(int argc, char* argv[])
{
    XvfbDisplay display;
    if (!XvfbDisplay::available() || !display.start()) {
        qCritical("tst_WorkPool needs Xvfb: %s", qPrintable(display.errorString()));
        return 1;
    }
    QApplication app(argc, argv);
    tst_WorkPool test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_WorkPool.moc"
