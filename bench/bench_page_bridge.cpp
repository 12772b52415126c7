// Speed of the page:
//   native dispatch of GET /events, without a page;
//   the real program with its real page and objects, against the stand-in and prosody, each on a
//   private display: process start to the sign-in view painted (signed-out starts), process start
//   to the main screen painted after an automatic sign-in, the round trip of page requests
//   (GET /events) over the bridge, and the page's script time per push event.
// Usage: bench_page_bridge [requests (1000)] [starts (5)]
#include "BrowserStand.h"
#include "bridge/EventsContainer.h"
#include "bridge/FrontendRoutes.h"
#include "ProgramUser.h"
#include "bridge/XhrBridge.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Takes the values by copy, so sorting them for the percentile leaves the caller's order alone.
void printStats(const char* what, std::vector<double> values)
{
    // An empty set ends here: below, size() - 1 would wrap around, the mean would divide by zero
    // and back() would have no element.
    if (values.empty()) {
        std::printf("%-52s no values\n", what);
        return;
    }
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (double v : values)
        sum += v;
    // The index is cut down to a whole number: 1000 values give 990, the 991st smallest, while 5
    // values give 4, so with few starts the p99 is simply the maximum.
    const size_t p99 = std::min(values.size() - 1, static_cast<size_t>(values.size() * 0.99));
    std::printf("%-52s n=%zu  mean %.3f ms  p99 %.3f ms  max %.3f ms\n", what, values.size(), sum / values.size(),
                values[p99], values.back());
}

// A result that is not a list becomes an empty vector, so a page script that gave nothing shows up
// as "no values" in printStats instead of ending the run.
std::vector<double> numbers(const QVariant& list)
{
    std::vector<double> values;
    for (const QVariant& value : list.toList())
        values.push_back(value.toDouble());
    return values;
}

// Milliseconds from the program's start to the first painting of the state's view.
double toFirstView(ProgramUser& user, const QString& state)
{
    // The page records each painted view under its state name; the typeof test keeps the wait
    // going until that entry holds a number.
    const QString painted = QStringLiteral("window.hvViewsPainted && typeof window.hvViewsPainted['%1'] === 'number'").arg(state);
    if (!user.page().waitFor(painted, 120000))
        return -1;
    // The recorded time counts from the page's timeOrigin; adding that makes it epoch
    // milliseconds, which can be compared with the process start. With timeOrigin 1000600, painted
    // 250 and a start at 1000000, the result is 850.
    const double at = user.page()
                          .evaluate(QStringLiteral("performance.timeOrigin + window.hvViewsPainted['%1']").arg(state))
                          .toDouble();
    return at - double(user.startedAtMs());
}

// Where a start's time goes: milliseconds from the process start to each step, from the program's
// log (its lines carry the time) and the page's own clock.
struct Phase {
    const char* name;
    // Matched as a substring of the line, so it has to follow the wording of the program's log
    // messages.
    const char* logLine; // the step's log line, or null for a page figure
};
// The order matters for the null entries: startPhases fills the first three from the page's
// figures in the order its script returns them, and the last entry of the table must stay the main
// screen.
const Phase phases[] = {
    {"log started (libraries loaded, main reached)", "Logger started"},
    {"engine configuration asked", "Config execute"},
    {"web view created, page asked", "DesktopApplication::loadFrontend"},
    {"engine configuration answered", "Config finished"},
    {"page navigation start", nullptr},
    {"page scripts loaded (DOMContentLoaded)", nullptr},
    {"page first paint", nullptr},
    {"page loaded (native loadFinished)", "FloatingWindow::onLoadFinished"},
    {"page application started (frontendReady)", "UI::frontendReady"},
    {"sign-in started", "signing in automatically"},
    {"middle tier signed in", "MTServices::authFinished"},
    {"messaging online", "ConnectXMPP -> Online"},
    {"signed in (native)", "DesktopApplication::signInSuccessful"},
    {"main screen painted", nullptr},
};
const int phaseCount = int(sizeof(phases) / sizeof(phases[0]));

// Gives one figure per entry of phases, in the same order, with -1 for a step that was not found.
// The mainScreen argument is the time toFirstView already measured.
std::vector<double> startPhases(ProgramUser& user, double mainScreen)
{
    std::vector<double> at(phaseCount, -1);
    QFile log(user.home() + QStringLiteral("/data/Halvoren/logs/Halvoren.log"));
    QList<QByteArray> lines;
    if (log.open(QIODevice::ReadOnly))
        lines = log.readAll().split('\n');
    // The log can hold several starts, as one ProgramUser serves them all; reading begins at the
    // last "Logger started", or an earlier start's lines would be taken for this one's.
    int first = 0;
    for (int i = 0; i < lines.size(); ++i) {
        if (lines.at(i).contains("Logger started"))
            first = i;
    }
    for (int i = first; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        for (int p = 0; p < phaseCount; ++p) {
            // The first matching line wins, so a message repeated later in the same start does not
            // move its step.
            if (!phases[p].logLine || at[p] >= 0 || !line.contains(phases[p].logLine))
                continue;
            // 2026-12-14T22:50:01:123Z text
            const QDateTime time = QDateTime::fromString(QString::fromLatin1(line.left(19)), Qt::ISODate);
            if (time.isValid()) {
                // The parsed text has lost its Z and counts as local time; setting the spec to UTC
                // keeps the clock reading and changes only its meaning. The milliseconds follow at
                // positions 20 to 22, "123" in the sample line.
                QDateTime utc = time;
                utc.setTimeSpec(Qt::UTC);
                at[p] = double(utc.toMSecsSinceEpoch() + line.mid(20, 3).toInt() - user.startedAtMs());
            }
        }
    }
    // The two timing fields are epoch milliseconds already, but a paint entry counts from
    // timeOrigin, which is therefore added. A page without a first paint reports 0.
    const QVariantList page = user.page()
                                  .evaluate(QStringLiteral(
                                      "(function (t) { var paint = performance.getEntriesByName('first-paint')[0];"
                                      " return [t.navigationStart, t.domContentLoadedEventEnd,"
                                      " paint ? performance.timeOrigin + paint.startTime : 0]; })(performance.timing)"))
                                  .toList();
    // p walks the table while n advances only on null entries, pairing the nth null entry with the
    // nth page figure. The fourth null entry finds no figure left and is set after the loop.
    for (int p = 0, n = 0; p < phaseCount; ++p) {
        if (phases[p].logLine || n >= page.size())
            continue;
        // A timing field of 0 means that the event has not happened, so it becomes -1 rather than
        // a huge negative difference.
        const double value = page.at(n++).toDouble();
        at[p] = value > 0 ? value - double(user.startedAtMs()) : -1;
    }
    at[phaseCount - 1] = mainScreen;
    return at;
}

// Each request starts only after the one before has been answered, so a time is one undisturbed
// round trip and not a wait in a queue. The count is tested after an answer: 3 sends three
// requests, and 0 would still send one.
const char* const roundTrips = R"(new Promise(function (done) {
    var times = [], left = %1;
    function next() {
        var request = new XMLHttpRequest();
        var started = performance.now();
        request.open('GET', 'shell:/events', true);
        request.onreadystatechange = function () {
            if (request.readyState !== 4) return;
            times.push(performance.now() - started);
            if (--left > 0) next(); else done(times);
        };
        request.send();
    }
    next();
}))";

// One push event at a time through the page's pipeline (event, handlers, digest), with the data the
// program's own routes answer for the signed-in user and the unread counters.
const char* const pushEvents = R"((function () {
    var i = angular.element(document.body).injector();
    var factory = i.get('HostEvtFactory'), handler = i.get('HostEvtHandler'), $rootScope = i.get('$rootScope');
    var $http = i.get('$http');
    return Promise.all([$http.get('loggedInUser'), $http.get('events')]).then(function (answers) {
        var user = answers[0].data.loggedInUser || answers[0].data, events = answers[1].data;
        var times = [];
        for (var n = 0; n < %1; ++n) {
            var key = n % 2 ? 'loggedInUser' : 'events';
            var data = angular.copy(n % 2 ? user : events);
            var started = performance.now();
            $rootScope.$apply(function () { handler.handleEvent(factory.getEvent(key, data)); });
            times.push(performance.now() - started);
        }
        return times;
    });
})())";

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int requests = argc > 1 ? QByteArray(argv[1]).toInt() : 1000;
    const int starts = argc > 2 ? QByteArray(argv[2]).toInt() : 5;

    // Native dispatch alone: request in, answer signal out.
    {
        XhrBridge bridge;
        EventsContainer events;
        FrontendRoutes::registerTypes();
        // Of the objects the routes can work on, only the events container is given, since /events
        // is the one path requested here.
        FrontendRoutes::addRoutes(bridge, nullptr, nullptr, events, nullptr);
        QStringList contacts;
        for (int i = 0; i < 50; ++i)
            contacts << QStringLiteral("contact%1@halvoren").arg(i);
        events.contactsChanged(contacts);
        std::vector<double> times;
        QElapsedTimer timer;
        for (int i = 0; i < requests; ++i) {
            timer.start();
            // The ids start at 1 and differ for each request. Only work done inside this call is
            // timed; nanoseconds divided by 1e6 are milliseconds, so 250000 become 0.25.
            bridge.request(i + 1, QStringLiteral("/events"), QStringLiteral("GET"), QVariantMap());
            times.push_back(timer.nsecsElapsed() / 1e6);
        }
        printStats("native dispatch GET /events (50 contacts)", times);
    }

    // Checked only now, so the native figure is printed even on a machine that cannot run the
    // browser part.
    const QString missing = BrowserStand::missing();
    if (!missing.isEmpty()) {
        std::fprintf(stderr, "bench_page_bridge: %s\n", qPrintable(missing));
        return 1;
    }
    BrowserStand stand;
    const QString login = QStringLiteral("ann@example.com");
    const QString password = QStringLiteral("ann-bench-password");
    if (!stand.start() || !stand.addUser(login, password)) {
        std::fprintf(stderr, "bench_page_bridge: %s\n", qPrintable(stand.errorString()));
        return 1;
    }
    ProgramUser user(stand, login, password);
    std::vector<double> signInView, mainScreen;
    std::vector<std::vector<double>> phaseTimes(phaseCount);
    for (int i = 0; i < starts; ++i) {
        // Each round makes a signed-out start and then an automatic one, so 5 starts run the
        // program ten times. The automatic one comes last because the page measurements need a
        // signed-in program.
        for (bool automatic : {false, true}) {
            ProgramUser::Options options;
            options.signInAutomatically = automatic;
            if (!user.start(options)) {
                std::fprintf(stderr, "bench_page_bridge: %s\n", qPrintable(user.errorString()));
                return 1;
            }
            const double ms = toFirstView(user, automatic ? QStringLiteral("main.sendfile.views") : QStringLiteral("login"));
            if (ms < 0) {
                std::fprintf(stderr, "bench_page_bridge: no first view (%s)\n", qPrintable(user.path()));
                return 1;
            }
            (automatic ? mainScreen : signInView).push_back(ms);
            if (automatic) {
                const std::vector<double> at = startPhases(user, ms);
                for (int p = 0; p < phaseCount; ++p)
                    phaseTimes[p].push_back(at[p]);
            }
            // This leaves only the inner loop, but i is at its last value, so the outer loop ends
            // as well.
            if (automatic && i == starts - 1)
                break; // stays signed in for the page measurements
            if (!user.quit()) {
                std::fprintf(stderr, "bench_page_bridge: %s\n", qPrintable(user.errorString()));
                return 1;
            }
        }
    }
    printStats("process start to sign-in view painted", signInView);
    printStats("process start to main screen (automatic sign-in)", mainScreen);
    std::printf("where an automatic sign-in's start goes (ms after the process start; median of %zu):\n", mainScreen.size());
    for (int p = 0; p < phaseCount; ++p) {
        std::vector<double> values = phaseTimes[p];
        std::sort(values.begin(), values.end());
        // The median is the element at size / 2: the third of 5 values, and the upper middle one
        // of an even count. A step missing from a start counts as -1 and sorts to the front, which
        // pulls the median down.
        std::printf("  %-52s %8.0f\n", phases[p].name, values.empty() ? -1.0 : values[values.size() / 2]);
    }

    // The five minutes cover the whole series, since the promise resolves only after the last
    // request.
    printStats("page round trip GET /events (real program)",
               numbers(user.page().evaluate(QString::fromLatin1(roundTrips).arg(requests), 300000)));
    printStats("page script per push event (loggedInUser, events)",
               numbers(user.page().evaluate(QString::fromLatin1(pushEvents).arg(requests), 300000)));
    user.quit();
    return 0;
}
