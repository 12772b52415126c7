// Speed of the page's native side, under a private Xvfb display:
//   round trip of page requests over the bridge (sequential "shell:" requests from the page's
//   request layer to GET /events and back), mean and 99th percentile, also without the page;
//   time from process start to the product page's ready report (fresh processes).
// Usage: bench_page_bridge [requests (1000)] [starts (5)]
#include "EventsContainer.h"
#include "FloatingWindow.h"
#include "FrontendRoutes.h"
#include "PageScript.h"
#include "ShellEnvironment.h"
#include "WebView.h"
#include "XhrBridge.h"
#include "XvfbDisplay.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <QWebEnginePage>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

QElapsedTimer g_sinceStart;

class ReadyUi : public QObject {
    Q_OBJECT
public:
    FloatingWindow* window = nullptr;
    qint64 readyAtMs = -1;
    Q_INVOKABLE void frontendReady()
    {
        readyAtMs = g_sinceStart.elapsed();
        window->onFrontendReady();
        emit ready();
    }
signals:
    void ready();
};

bool waitFor(ReadyUi& ui, int timeoutMs)
{
    if (ui.readyAtMs >= 0)
        return true;
    QEventLoop loop;
    QObject::connect(&ui, &ReadyUi::ready, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return ui.readyAtMs >= 0;
}

void setUpEnvironment()
{
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

// One start: the window loads the product page; prints the milliseconds to its ready report.
int startOnce(int argc, char* argv[])
{
    setUpEnvironment();
    QApplication app(argc, argv);
    XhrBridge bridge;
    ShellEnvironment shell(nullptr, nullptr);
    ReadyUi ui;
    FloatingWindow window(&ui, &bridge, nullptr);
    ui.window = &window;
    window.resize(800, 600);
    window.show();
    window.load(QStringLiteral("qrc:///frontend/main.html"));
    if (!waitFor(ui, 30000))
        return 1;
    std::printf("%lld\n", static_cast<long long>(ui.readyAtMs));
    return 0;
}

void printStats(const char* what, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (double v : values)
        sum += v;
    const size_t p99 = std::min(values.size() - 1, static_cast<size_t>(values.size() * 0.99));
    std::printf("%-44s n=%zu  mean %.3f ms  p99 %.3f ms  max %.3f ms\n", what, values.size(), sum / values.size(),
                values[p99], values.back());
}

} // namespace

int main(int argc, char* argv[])
{
    g_sinceStart.start();
    if (argc > 1 && QByteArray(argv[1]) == "--start-once")
        return startOnce(argc, argv);

    const int requests = argc > 1 ? QByteArray(argv[1]).toInt() : 1000;
    const int starts = argc > 2 ? QByteArray(argv[2]).toInt() : 5;

    XvfbDisplay display;
    if (!display.start()) {
        std::fprintf(stderr, "bench_page_bridge: %s\n", qPrintable(display.errorString()));
        return 1;
    }
    setUpEnvironment();
    QApplication app(argc, argv);

    XhrBridge bridge;
    EventsContainer events;
    ShellEnvironment shell(nullptr, nullptr);
    FrontendRoutes::registerTypes();
    FrontendRoutes::addRoutes(bridge, nullptr, nullptr, events, nullptr);
    QStringList contacts;
    for (int i = 0; i < 50; ++i)
        contacts << QStringLiteral("contact%1@halvoren").arg(i);
    events.contactsChanged(contacts);

    // Native dispatch alone: request in, answer signal out.
    {
        std::vector<double> times;
        QElapsedTimer timer;
        int answered = 0;
        QObject::connect(&bridge, &XhrBridge::responseReady, [&answered](int, const QVariantMap&, bool) { ++answered; });
        for (int i = 0; i < requests; ++i) {
            timer.start();
            bridge.request(i + 1, QStringLiteral("/events"), QStringLiteral("GET"), QVariantMap());
            times.push_back(timer.nsecsElapsed() / 1e6);
        }
        printStats("native dispatch GET /events", times);
    }

    ReadyUi ui;
    FloatingWindow window(&ui, &bridge, nullptr);
    ui.window = &window;
    window.resize(800, 600);
    window.show();
    window.load(QStringLiteral("qrc:///frontend/main.html"));
    if (!waitFor(ui, 30000)) {
        std::fprintf(stderr, "bench_page_bridge: the page never reported ready\n");
        return 1;
    }
    QWebEnginePage* page = window.view()->page();
    const QString script = QStringLiteral(R"(
        window.benchTimes = null;
        (function () {
            var times = [], left = %1;
            function next() {
                var request = new XMLHttpRequest();
                var started = performance.now();
                request.open('GET', 'shell:/events', true);
                request.onreadystatechange = function () {
                    if (request.readyState !== 4) return;
                    times.push(performance.now() - started);
                    if (--left > 0) next(); else window.benchTimes = times;
                };
                request.send();
            }
            next();
        })();
        true;)").arg(requests);
    PageScript::run(page, script);
    QVariantList times;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 120000) {
        times = PageScript::run(page, QStringLiteral("window.benchTimes")).toList();
        if (!times.isEmpty())
            break;
        PageScript::spin(50);
    }
    if (times.isEmpty()) {
        std::fprintf(stderr, "bench_page_bridge: the page's requests did not finish\n");
        return 1;
    }
    std::vector<double> pageTimes;
    for (const QVariant& t : times)
        pageTimes.push_back(t.toDouble());
    printStats("page round trip GET /events (50 contacts)", pageTimes);

    std::vector<double> startTimes;
    for (int i = 0; i < starts; ++i) {
        QProcess process;
        process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--start-once")});
        if (!process.waitForFinished(60000) || process.exitCode() != 0) {
            std::fprintf(stderr, "bench_page_bridge: a start failed\n");
            return 1;
        }
        startTimes.push_back(process.readAllStandardOutput().trimmed().toDouble());
    }
    printStats("process start to page ready", startTimes);
    return 0;
}

#include "bench_page_bridge.moc"
