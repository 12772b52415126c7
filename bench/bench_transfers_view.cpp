// The transfers view of the real program with a long history, under displays of its own:
//   the time from a click on the transfers item to the first rows of a history of N transfers,
//   with the lists read from the engine first (cold) and from the page's copy (warm);
//   the page script time of one progress tick of R running transfers (one push batch: the pushes
//   handled and the digest that redraws the rows), and the time to the next frame;
//   the peak PSS of the program with its web-engine processes (renderer, zygotes, GPU, utility).
// HV_PROGRAM=<another build>/desktop/Halvoren measures that build's program.
// HV_BENCH_HEAP=FOLDER: at the end, a heap snapshot of the page (after a full garbage collection)
// into that folder, and its largest holders (bench/heap_holders.py).
// The demo's services (scripts/run --services) stand in for the hosted service; the history is
// written by bench_history into the signed-in user's history file before the program starts.
// Usage: bench_transfers_view [transfers (1000)] [running (50)] [rounds (5)]
#include "BrowserStand.h"
#include "DemoAnn.h"
#include "ProcessMemory.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

QString inPage(const QString& expression)
{
    return QStringLiteral("(function (i) { return %1; })(angular.element(document.body).injector())").arg(expression);
}

// The page's main thread time so far (ms, from the protocol's performance metrics): unlike wall
// time, it does not grow when other processes take the machine's cores.
double threadMs(DevToolsClient& page)
{
    const QJsonArray metrics = page.call(QStringLiteral("Performance.getMetrics")).value(QStringLiteral("metrics")).toArray();
    for (const QJsonValue& metric : metrics) {
        if (metric.toObject().value(QStringLiteral("name")).toString() == QLatin1String("ThreadTime"))
            return metric.toObject().value(QStringLiteral("value")).toDouble() * 1000;
    }
    return -1;
}

// The highest PSS of the program with its web-engine processes, sampled while the bench runs.
class PeakMemory : public QObject {
public:
    explicit PeakMemory(ProgramUser& user) : m_user(user)
    {
        connect(&m_timer, &QTimer::timeout, this, &PeakMemory::sample);
        m_timer.start(250);
    }
    void sample()
    {
        const ProcessMemory::Sample now = ProcessMemory::of(m_user.processId());
        if (now.totalKiB() > m_peak.totalKiB())
            m_peak = now;
    }
    ProcessMemory::Sample peak() const { return m_peak; }

private:
    ProgramUser& m_user;
    QTimer m_timer;
    ProcessMemory::Sample m_peak;
};

QString historyFile(const QString& home)
{
    QDirIterator it(home + QStringLiteral("/data/Halvoren/history"), {QStringLiteral("transfers")}, QDir::Files,
                    QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

// The page's JS heap in use (MiB, from the protocol's performance metrics), garbage included.
double jsHeapMiB(DevToolsClient& page)
{
    const QJsonArray metrics = page.call(QStringLiteral("Performance.getMetrics")).value(QStringLiteral("metrics")).toArray();
    for (const QJsonValue& metric : metrics) {
        if (metric.toObject().value(QStringLiteral("name")).toString() == QLatin1String("JSHeapUsedSize"))
            return metric.toObject().value(QStringLiteral("value")).toDouble() / 1048576;
    }
    return -1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

// Milliseconds from the navigation to rows on screen; cold: the page reads both lists first.
const char* kOpenScript = R"JS(
new Promise(function (done) {
    var i = angular.element(document.body).injector();
    var repository = i.get('TransfersRepository');
    if (%1)
        repository.clearSync();
    i.get('$rootScope').$apply(function () { i.get('$location').path('/sendfile/'); });
    setTimeout(function () {
        var start = performance.now();
        var item = document.querySelector('.hv-menu-transfers a');
        if (item)
            item.click();
        else
            i.get('$rootScope').$apply(function () { i.get('$location').path('/transfers/incoming'); });
        (function check() {
            var rows = document.querySelectorAll('.transfer-row').length;
            if (rows > 0 && repository.isRead())
                requestAnimationFrame(function () { done([performance.now() - start, rows, repository.getIncomingSync().length + repository.getOutgoingSync().length]); });
            else
                requestAnimationFrame(check);
        })();
    }, 300);
})
)JS";

// One tick: a push of the running transfers with more bytes each, as the engine sends them. The
// pushes' maps are made before the clock starts: only the page's handling is timed.
const char* kTickScript = R"JS(
new Promise(function (done) {
    var i = angular.element(document.body).injector();
    var repository = i.get('TransfersRepository');
    var handler = i.get('HostEvtHandler');
    var pushes = repository.getIncomingSync().slice(0, %1).map(function (t) {
        var map = JSON.parse(JSON.stringify(t.source));
        map.status = 'running';
        map.elapsedMSecs = (map.elapsedMSecs || 0) + 1000;
        map.transferSpeed = 1048576;
        Object.keys(map.files || {}).forEach(function (key) {
            var f = map.files[key];
            f.transferredBytes = Math.min(f.totalBytes, ((f.transferredBytes || 0) + 1048576 * (%2 + 1)) % (f.totalBytes || 1));
        });
        return { type: 'downloads', args: t.backendId, data: map };
    });
    var start = performance.now();
    pushes.forEach(function (push) { handler.handleEvent(push); });
    i.get('$rootScope').$digest();
    var sync = performance.now() - start;
    requestAnimationFrame(function () { done([sync, performance.now() - start]); });
})
)JS";

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int transfers = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int running = argc > 2 ? std::atoi(argv[2]) : 50;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const QString missing = BrowserStand::missing();
    if (!missing.isEmpty()) {
        std::fprintf(stderr, "bench_transfers_view: %s\n", qPrintable(missing));
        return 1;
    }
    QTemporaryDir run;
    DemoAnn demo;
    // A first start makes the user's history file; the bench's history replaces it.
    if (!demo.prepare(run.filePath(QStringLiteral("demo"))) || !demo.start() || !demo.user().quit()) {
        std::fprintf(stderr, "bench_transfers_view: %s %s\n", qPrintable(demo.errorString()),
                     qPrintable(demo.user().errorString()));
        return 1;
    }
    ProgramUser& ann = demo.user();
    const QString history = historyFile(ann.home());
    const QString maker = QCoreApplication::applicationDirPath() + QStringLiteral("/bench_history");
    if (history.isEmpty() || QProcess::execute(maker, {QStringLiteral("make"), history, QString::number(transfers)}) != 0) {
        std::fprintf(stderr, "no history written (%s)\n", qPrintable(history));
        return 1;
    }
    PeakMemory memory(ann);
    if (!demo.start()) {
        std::fprintf(stderr, "the program did not sign in again: %s\n", qPrintable(demo.errorString()));
        return 1;
    }
    ann.page().call(QStringLiteral("Performance.enable"));
    std::vector<double> cold, warm, tickSync, tickFrame, tickThread;
    // The memory at each stage: signed in, the view opened, the ticks run.
    struct Stage {
        const char* name;
        ProcessMemory::Sample memory;
        double jsHeapMiB;
    };
    std::vector<Stage> stages;
    const auto stage = [&](const char* name) {
        QTest::qWait(2000);
        stages.push_back({name, ProcessMemory::of(ann.processId()), jsHeapMiB(ann.page())});
    };
    stage("signed in");
    int rows = 0, listed = 0;
    for (int round = 0; round < rounds; ++round) {
        for (bool fromEngine : {true, false}) {
            const QVariantList result =
                ann.page().evaluate(QString::fromLatin1(kOpenScript).arg(fromEngine ? "true" : "false"), 120000).toList();
            if (result.size() < 3) {
                std::fprintf(stderr, "the view did not open: %s\n", qPrintable(ann.page().errorString()));
                return 1;
            }
            (fromEngine ? cold : warm).push_back(result.at(0).toDouble());
            rows = result.at(1).toInt();
            listed = result.at(2).toInt();
        }
    }
    ann.screenshot(QStringLiteral("bench-history"));
    stage("view opened");
    // HV_BENCH_PROFILE=FOLDER: CPU profiles of one cold open and one tick, for the DevTools.
    const QString profiles = qEnvironmentVariable("HV_BENCH_PROFILE");
    if (!profiles.isEmpty()) {
        DevToolsClient& page = ann.page();
        page.call(QStringLiteral("Profiler.enable"));
        page.call(QStringLiteral("Profiler.setSamplingInterval"), {{QStringLiteral("interval"), 100}});
        const auto profile = [&](const QString& name, const QString& script) {
            page.call(QStringLiteral("Profiler.start"));
            page.evaluate(script, 120000);
            QFile out(profiles + QLatin1Char('/') + name + QStringLiteral(".cpuprofile"));
            out.open(QIODevice::WriteOnly);
            out.write(QJsonDocument(page.call(QStringLiteral("Profiler.stop")).value(QStringLiteral("profile")).toObject()).toJson());
        };
        profile(QStringLiteral("open"), QString::fromLatin1(kOpenScript).arg("true"));
        profile(QStringLiteral("tick"), QString::fromLatin1(kTickScript).arg(running).arg(99));
        const QVariantList sizes = page.evaluate(inPage(QStringLiteral(
            "new Promise(function (done) { i.get('$http').get('downloads').then(function (r) {"
            " done([JSON.stringify(r.data).length]); }); })"))).toList();
        std::printf("  downloads reply: %d characters of JSON\n", sizes.value(0).toInt());
    }
    for (int round = 0; round < rounds * 4; ++round) {
        const double threadBefore = threadMs(ann.page());
        const QVariantList result = ann.page().evaluate(QString::fromLatin1(kTickScript).arg(running).arg(round)).toList();
        tickThread.push_back(threadMs(ann.page()) - threadBefore);
        if (result.size() < 2) {
            std::fprintf(stderr, "the tick did not run: %s\n", qPrintable(ann.page().errorString()));
            return 1;
        }
        tickSync.push_back(result.at(0).toDouble());
        tickFrame.push_back(result.at(1).toDouble());
        QTest::qWait(1000);
    }
    ann.screenshot(QStringLiteral("bench-running"));
    stage("ticks run");
    memory.sample();
    const ProcessMemory::Sample peak = memory.peak();
    std::printf("transfers view, history of %d transfers (%d listed, %d rows built)\n", transfers, listed, rows);
    std::printf("  open, lists read from the engine: median %.1f ms, worst %.1f ms (target < 500 ms)\n", median(cold),
                *std::max_element(cold.begin(), cold.end()));
    std::printf("  open, lists already in the page:  median %.1f ms, worst %.1f ms\n", median(warm),
                *std::max_element(warm.begin(), warm.end()));
    std::printf("  one progress tick of %d running transfers: page script %.2f ms median (%.2f ms worst) "
                "(target < 10 ms); to the next frame %.1f ms median; page thread time per tick %.1f ms median\n",
                running, median(tickSync), *std::max_element(tickSync.begin(), tickSync.end()), median(tickFrame),
                median(tickThread));
    std::printf("  peak PSS: %.1f MiB (target <= 300 MiB): program %.1f MiB, web renderer %.1f MiB, other web-engine "
                "processes %.1f MiB; anonymous part %.1f MiB (renderer %.1f MiB)\n",
                peak.totalKiB() / 1024.0, peak.programKiB / 1024.0, peak.rendererKiB / 1024.0, peak.otherEngineKiB / 1024.0,
                peak.anonKiB / 1024.0, peak.rendererAnonKiB / 1024.0);
    for (const Stage& at : stages)
        std::printf("  PSS %s: %.1f MiB (program %.1f, renderer %.1f, other %.1f; anonymous part %.1f, renderer's %.1f); "
                    "page JS heap in use %.1f MiB\n",
                    at.name, at.memory.totalKiB() / 1024.0, at.memory.programKiB / 1024.0, at.memory.rendererKiB / 1024.0,
                    at.memory.otherEngineKiB / 1024.0, at.memory.anonKiB / 1024.0, at.memory.rendererAnonKiB / 1024.0,
                    at.jsHeapMiB);
    // Taken last: the snapshot itself costs the renderer memory.
    const QString heap = qEnvironmentVariable("HV_BENCH_HEAP");
    if (!heap.isEmpty()) {
        const QString file = heap + QStringLiteral("/transfers-view-%1.heapsnapshot").arg(transfers);
        if (!ann.page().heapSnapshot(file)) {
            std::fprintf(stderr, "no heap snapshot: %s\n", qPrintable(ann.page().errorString()));
        } else {
            std::fflush(stdout);
            QProcess::execute(QStringLiteral("python3"), {QStringLiteral(HV_HEAP_HOLDERS), file});
        }
    }
    demo.stop();
    return 0;
}
