// Speed of the contacts view with the roster bench's set (500 contacts), in the page's own scripts
// and templates over fake native objects, in the program's browser engine under a private Xvfb
// display: the time from the first contacts push to the painted list, and the page's script time
// for one presence change (a push of the whole roster with one contact changed), median and worst
// of 20. Targets: under 500 ms to open, under 5 ms of page script per presence change.
// Usage: bench_contacts_view [contacts (500)] [runs (5)]
#include "PageScript.h"
#include "XvfbDisplay.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QUrl>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

QVariantMap runOnce(const QString& page, int contacts)
{
    QWebEngineView view;
    view.resize(900, 700);
    view.show();
    QUrl url = QUrl::fromLocalFile(page);
    url.setQuery(QStringLiteral("contacts=%1").arg(contacts));
    view.load(url);
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 120000) {
        const QVariantMap result
            = PageScript::run(view.page(), QStringLiteral("window.hvBenchResult ? JSON.parse(JSON.stringify(window.hvBenchResult)) : null"))
                  .toMap();
        if (result.value(QStringLiteral("done")).toBool())
            return result;
        PageScript::spin(100);
    }
    return {};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char* argv[])
{
    XvfbDisplay display;
    if (!XvfbDisplay::available() || !display.start()) {
        std::fprintf(stderr, "bench_contacts_view needs Xvfb: %s\n", qPrintable(display.errorString()));
        return 1;
    }
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --allow-file-access-from-files");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    const int contacts = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 500;
    const int runs = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 5;
    const QString page = QStringLiteral(HV_CONTACTS_BENCH_PAGE);
    if (!QFileInfo::exists(page)) {
        std::fprintf(stderr, "%s is missing: build first\n", qPrintable(page));
        return 1;
    }

    std::vector<double> opens, presenceMedians, presenceWorst;
    for (int run = 0; run < runs; ++run) {
        const QVariantMap result = runOnce(page, contacts);
        if (result.isEmpty()) {
            std::fprintf(stderr, "run %d: the page did not finish\n", run + 1);
            return 1;
        }
        if (result.value(QStringLiteral("error")).isValid()) {
            std::fprintf(stderr, "run %d: %s\n", run + 1, qPrintable(result.value(QStringLiteral("error")).toString()));
            return 1;
        }
        opens.push_back(result.value(QStringLiteral("openMs")).toDouble());
        presenceMedians.push_back(result.value(QStringLiteral("presenceMedianMs")).toDouble());
        presenceWorst.push_back(result.value(QStringLiteral("presenceMaxMs")).toDouble());
        std::printf("run %d: %d contacts, %d rows painted, open %.1f ms, presence change median %.2f ms, worst %.2f ms\n",
                    run + 1, contacts, result.value(QStringLiteral("rows")).toInt(), opens.back(), presenceMedians.back(),
                    presenceWorst.back());
    }
    std::printf("contacts view, %d contacts, %d runs: open median %.1f ms (target < 500), presence change median %.2f ms "
                "(target < 5), worst %.2f ms\n",
                contacts, runs, median(opens), median(presenceMedians),
                *std::max_element(presenceWorst.begin(), presenceWorst.end()));
    return 0;
}
