// The memory of the real program during one long upload: ann sends a large file to bob against
// the demo's services with the storage's parts slowed, and watches it in her outgoing list while
// the engine pushes its progress. Each minute: the PSS of the page's renderer and of the whole
// program (with every web-engine process), the page's heap, DOM nodes and listeners, and the
// progress. After the first minute both PSS figures should stay within 10 % of that minute's.
// Usage: bench_long_transfer [minutes (10)] [part rate, bytes a second per part (150000)]
// HV_PROGRAM=<another build>/desktop/Halvoren measures that build's program.
#include "../tests/e2e/SentFolder.h"
#include "BrowserStand.h"
#include "DemoAnn.h"
#include "ProcessMemory.h"

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>

namespace {

QString inPage(const QString& expression)
{
    return QStringLiteral("(function (i) { return %1; })(angular.element(document.body).injector())").arg(expression);
}

QString jsonText(const QString& text)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

QMap<QString, double> pageMetrics(DevToolsClient& page)
{
    QMap<QString, double> values;
    const QJsonArray metrics = page.call(QStringLiteral("Performance.getMetrics")).value(QStringLiteral("metrics")).toArray();
    for (const QJsonValue& metric : metrics)
        values[metric.toObject().value(QStringLiteral("name")).toString()] = metric.toObject().value(QStringLiteral("value")).toDouble();
    return values;
}

bool fail(const QString& what, ProgramUser& user)
{
    std::fprintf(stderr, "bench_long_transfer: %s (%s) %s\n", qPrintable(what), qPrintable(user.page().errorString()),
                 qPrintable(QString::fromUtf8(user.output().right(2000))));
    return false;
}

// ann drops the file on her send view, picks bob, gives a title and sends, as by hand.
bool send(ProgramUser& ann, const QString& path)
{
    DevToolsClient& page = ann.page();
    if (!page.click(QStringLiteral(".hv-menu-send a")) || !ann.waitForState(QStringLiteral("main.sendfile.views")))
        return fail(QStringLiteral("no send view"), ann);
    page.evaluate(QStringLiteral("ui.droppedFiles(10, 10, [%1]), true").arg(jsonText(path)));
    if (!page.waitFor(QStringLiteral("document.querySelectorAll('.sf-item').length === 1")))
        return fail(QStringLiteral("the file was not listed"), ann);
    if (!page.click(QStringLiteral(".sf-info .select2-choice"))
        || !page.waitFor(QStringLiteral("!!document.querySelector('.select2-drop-active .select2-input')")))
        return fail(QStringLiteral("no recipient box"), ann);
    page.type(QStringLiteral("Bob"));
    if (!page.waitFor(QStringLiteral("!!document.querySelector('.select2-drop-active .select2-result-selectable')"), 30000))
        return fail(QStringLiteral("bob is not among the choices"), ann);
    page.evaluate(QStringLiteral("jQuery('.sf-recipient').data('select2').selectHighlighted(),"
                                 " jQuery('.sf-recipient').select2('close'), true"));
    if (!page.click(QStringLiteral(".sf-title")))
        return fail(QStringLiteral("no title box"), ann);
    page.type(QStringLiteral("Long upload"));
    if (!page.click(QStringLiteral(".sf-send")) || !ann.waitForState(QStringLiteral("main.transfers.list.outgoing"), 60000))
        return fail(QStringLiteral("the send did not start"), ann);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
    const int partRate = argc > 2 ? std::atoi(argv[2]) : 150000;
    const QString missing = BrowserStand::missing();
    if (!missing.isEmpty()) {
        std::fprintf(stderr, "bench_long_transfer: %s\n", qPrintable(missing));
        return 1;
    }
    QTemporaryDir run;
    // Six parts in flight: the file is big enough to still be sending when the bench ends.
    const qint64 size = qint64(partRate) * 6 * (minutes * 60) * 2;
    const QString file = run.filePath(QStringLiteral("send/long.bin"));
    if (!sentfolder::writePattern(file, size, 5)) {
        std::fprintf(stderr, "bench_long_transfer: cannot write %s\n", qPrintable(file));
        return 1;
    }
    qputenv("HV_SERVICE_S3_PART_RATE", QByteArray::number(partRate));
    DemoAnn demo;
    if (!demo.prepare(run.filePath(QStringLiteral("demo"))) || !demo.start()) {
        std::fprintf(stderr, "bench_long_transfer: %s\n", qPrintable(demo.errorString()));
        return 1;
    }
    ProgramUser& ann = demo.user();
    if (!send(ann, file))
        return 1;
    ann.page().call(QStringLiteral("Performance.enable"));
    const QString progress = inPage(QStringLiteral(
        "(function (t) { return t ? t.status + ' ' + t.getLocalPercent() + '%' : 'none'; })"
        "(i.get('TransfersRepository').getOutgoingSync()[0])"));
    std::printf("long upload of %.0f MB, parts at %d bytes a second, outgoing list open\n", size / 1e6, partRate);
    std::printf("PSS in MiB; anon: its anonymous part (what the processes allocate, unlike library pages, whose\n"
                "share moves with other programs on the machine)\n");
    std::printf("minute  renderer (anon)  program (anon)  own  other engine  JS heap MiB  DOM nodes  listeners  transfer\n");
    ProcessMemory::Sample first;
    double worst = 0, worstAnon = 0;
    for (int minute = 0; minute <= minutes; ++minute) {
        if (minute > 0)
            QTest::qWait(60000);
        const ProcessMemory::Sample now = ProcessMemory::of(ann.processId());
        const QMap<QString, double> metrics = pageMetrics(ann.page());
        std::printf("%6d  %8.1f (%5.1f)  %7.1f (%5.1f)  %5.1f  %12.1f  %11.1f  %9.0f  %9.0f  %s\n", minute,
                    now.rendererKiB / 1024.0, now.rendererAnonKiB / 1024.0, now.totalKiB() / 1024.0, now.anonKiB / 1024.0,
                    now.programKiB / 1024.0, now.otherEngineKiB / 1024.0,
                    metrics.value(QStringLiteral("JSHeapUsedSize")) / 1048576.0, metrics.value(QStringLiteral("Nodes")),
                    metrics.value(QStringLiteral("JSEventListeners")), qPrintable(ann.page().evaluate(progress).toString()));
        std::fflush(stdout);
        if (minute == 1)
            first = now;
        if (minute > 1) {
            worst = std::max({worst, double(now.rendererKiB) / first.rendererKiB - 1,
                              double(now.totalKiB()) / first.totalKiB() - 1});
            worstAnon = std::max({worstAnon, double(now.rendererAnonKiB) / first.rendererAnonKiB - 1,
                                  double(now.anonKiB) / first.anonKiB - 1});
        }
    }
    // What of the growth is garbage that the page's next full collection frees.
    ann.page().call(QStringLiteral("HeapProfiler.collectGarbage"));
    QTest::qWait(5000);
    const ProcessMemory::Sample collected = ProcessMemory::of(ann.processId());
    std::printf("after a full garbage collection: renderer %.1f MiB (anon %.1f), program %.1f MiB (anon %.1f)\n",
                collected.rendererKiB / 1024.0, collected.rendererAnonKiB / 1024.0, collected.totalKiB() / 1024.0,
                collected.anonKiB / 1024.0);
    ann.screenshot(QStringLiteral("long-upload"));
    std::printf("largest growth after the first minute (renderer or program): PSS %.1f %%, anonymous part %.1f %% "
                "(bound 10 %%)\n", worst * 100, worstAnon * 100);
    demo.stop();
    return 0;
}
