/*
 * Runs the desktop program as one test user and drives it through its page's remote debugging
 * port, xdotool and signals. The first start() prepares a home folder, a keyring and a display;
 * later starts reuse them, so the user can quit and come back to what the program saved. Each
 * start launches a new process and waits for its page, and the sign-in, state and picture helpers
 * need that page attached. The process output gathers in m_output and is appended to a log at the
 * next start, on quit and on destruction. fail() keeps a failed step's reason in m_error and
 * returns false for the caller to pass on.
 */
#include "ProgramUser.h"

#include "BrowserStand.h"
#include "LoopbackPort.h"
#include "PageExpressions.h"
#include "TestProcess.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QSettings>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRectF>
#include <QTest>

#include <csignal>

namespace {

// The build tree: the tests' environment names it, else the tree this harness was built in.
QString binaryDir()
{
    const QString dir = qEnvironmentVariable("HV_BINARY_DIR");
    return dir.isEmpty() ? QStringLiteral(HV_DEFAULT_BINARY_DIR) : dir;
}

// HV_PROGRAM names another build's program, so that a bench can compare two builds.
QString program()
{
    const QString other = qEnvironmentVariable("HV_PROGRAM");
    return other.isEmpty() ? binaryDir() + QStringLiteral("/desktop/Halvoren") : other;
}

} // namespace

ProgramUser::ProgramUser(BrowserStand& stand, const QString& login, const QString& password)
    : m_stand(stand), m_login(login), m_password(password)
{
}

ProgramUser::~ProgramUser()
{
    if (isRunning()) {
        m_process->kill();
        // The wait lets the last output arrive for saveLog(), and the display and the keyring stop
        // only after the process that uses them.
        m_process->waitForFinished(10000);
    }
    saveLog();
    m_page.detach();
    m_display.stop();
    m_keyring.stop();
}

namespace {
// The attributes under which the program keeps the sign-in password in the keyring.
QStringList passwordAttributes()
{
    // Names and values alternate, as secret-tool takes them on its command line. start() stores
    // with this list and storedPassword() looks up with it, so a change here reaches both.
    return {QStringLiteral("target"), QStringLiteral("Halvoren - password"), QStringLiteral("user"),
            QStringLiteral("password")};
}
} // namespace

bool ProgramUser::fail(const QString& error)
{
    m_error = error;
    return false;
}

// A process that is still starting counts as running too.
bool ProgramUser::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

// Zero stands for no process: ProcessMemory::of() then returns an empty sample, and ProcessBursts
// does not start.
qint64 ProgramUser::processId() const
{
    return isRunning() ? m_process->processId() : 0;
}

bool ProgramUser::writeSettings(const Options& options)
{
    // Only the keys a start decides: whatever the program saved in an earlier run (the proxy
    // settings, the user's preferences) stays, as it does for a user who starts it again.
    QSettings settings(m_home.filePath(QStringLiteral("config/Morvanta/Halvoren.conf")), QSettings::IniFormat);
    settings.setValue(QStringLiteral("revision"), 3);
    settings.setValue(QStringLiteral("configuration"), QStringLiteral("live"));
    settings.setValue(QStringLiteral("authSource"), QStringLiteral("src-1"));
    if (options.signInAutomatically) {
        settings.setValue(QStringLiteral("username"), m_login);
        settings.setValue(QStringLiteral("signInAutomatically"), true);
    } else {
        // The file outlives a run, so the keys of an earlier automatic sign-in have to be taken
        // out, not just left unset.
        settings.remove(QStringLiteral("username"));
        settings.remove(QStringLiteral("signInAutomatically"));
    }
    // Writes the file now: the program reads it in another process, and status() can only tell of
    // a failed write after it.
    settings.sync();
    return settings.status() == QSettings::NoError;
}

// On success the page is attached and its Angular injector exists. Call it while the program is
// not running: replacing m_process destroys the former QProcess, which kills a process still
// alive.
bool ProgramUser::start(const Options& options)
{
    if (!m_home.isValid())
        return fail(QStringLiteral("no home folder"));
    // No display yet means the first start. Config.cfg is written only here, so m_engineConfig
    // must be set before it; when it is empty, the stand's configuration is used.
    if (m_display.display().isEmpty()) {
        for (const char* folder : {"data/Halvoren", "config/Morvanta", "run", "cache"})
            QDir(m_home.path()).mkpath(QString::fromLatin1(folder));
        // The XDG base directory specification wants the runtime folder open to its owner alone
        // (mode 0700).
        QFile::setPermissions(m_home.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile config(m_home.filePath(QStringLiteral("data/Halvoren/Config.cfg")));
        if (!config.open(QIODevice::WriteOnly) || config.write(m_engineConfig.isEmpty() ? m_stand.engineConfig() : m_engineConfig) < 0)
            return fail(QStringLiteral("cannot write Config.cfg"));
        config.close();
        if (!m_keyring.start())
            return fail(m_keyring.errorString());
        if (!m_display.start(true))
            return fail(m_display.errorString());
    }
    // With keepSettings neither the settings nor the stored password are touched, so the program
    // meets what its last run left.
    if (!options.keepSettings && !writeSettings(options))
        return fail(QStringLiteral("cannot write the settings"));
    if (options.signInAutomatically && !options.keepSettings) {
        // Stored as the program stores it, in this user's keyring (this process's libsecret stays
        // bound to the first keyring it met, so a child of this user's environment stores it).
        QProcess store;
        store.setProcessEnvironment(m_keyring.environment());
        store.start(QStringLiteral("secret-tool"),
                    QStringList{QStringLiteral("store"), QStringLiteral("--label=Halvoren - password"),
                                QStringLiteral("xdg:schema"), QStringLiteral("com.morvanta.Halvoren.Credential")}
                        + passwordAttributes());
        store.write(m_password.toUtf8());
        // secret-tool reads the password from its standard input until that ends; with the channel
        // left open it would wait until the time-out below.
        store.closeWriteChannel();
        if (!store.waitForFinished(20000) || store.exitCode() != 0)
            return fail(QStringLiteral("cannot store the password: ") + QString::fromUtf8(store.readAllStandardError()));
    }

    QProcessEnvironment environment = programEnvironment();
    // Chosen anew for each start; attachToReadyPage() connects to this same port.
    m_port = LoopbackPort::unused();
    environment.insert(QStringLiteral("QTWEBENGINE_REMOTE_DEBUGGING"), QStringLiteral("127.0.0.1:%1").arg(m_port));
    // Must come before the buffer is cleared and m_process replaced: it reads what the former
    // process still had to say and writes the unsaved rest to the log.
    saveLog();
    m_output.clear();
    m_saved = 0;
    m_process = std::make_unique<QProcess>();
    // With standard error merged in, waitForOutput() and the log see both streams.
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setProcessEnvironment(environment);
    m_startedAtMs = QDateTime::currentMSecsSinceEpoch();
    m_process->start(program(), {QStringLiteral("--stdout")});
    if (!m_process->waitForStarted(10000))
        return fail(QStringLiteral("the program did not start"));
    return attachToReadyPage(120000);
}

// timeoutMs covers only the wait for a main view; start() has time limits of its own.
bool ProgramUser::startSignedIn(int timeoutMs)
{
    Options options;
    options.signInAutomatically = true;
    if (!start(options))
        return false;
    if (!m_page.waitFor(inPage(QStringLiteral("i.get('$state').current.name.indexOf('main.') === 0")), timeoutMs))
        return fail(QStringLiteral("the page did not reach a main view: ") + m_page.errorString());
    return true;
}

// Makes the user on the first call and just starts it on later ones, which ignore engineConfig,
// login and password. An empty engineConfig is refused while there is no user yet, and user then
// stays null.
bool ProgramUser::startDemoUser(std::unique_ptr<ProgramUser>& user, BrowserStand& stand, const QByteArray& engineConfig,
                                const QString& login, const QString& password)
{
    if (!user) {
        if (engineConfig.isEmpty())
            return false;
        user = std::make_unique<ProgramUser>(stand, login, password);
        // Set before the first start, the only one that writes Config.cfg.
        user->setEngineConfig(engineConfig);
        if (!user->keepDownloadsAtHome())
            return false;
    }
    return user->startSignedIn();
}

// Call it before the program starts. The file belongs in XDG_CONFIG_HOME, which
// programEnvironment() points at this home's config folder, so downloads go to this home instead
// of the folder of whoever runs the tests. The folder is made here because the first start may not
// have happened yet.
bool ProgramUser::keepDownloadsAtHome()
{
    QDir(m_home.path()).mkpath(QStringLiteral("config"));
    QFile dirs(m_home.filePath(QStringLiteral("config/user-dirs.dirs")));
    if (!dirs.open(QIODevice::WriteOnly) || dirs.write("XDG_DOWNLOAD_DIR=\"" + m_home.path().toUtf8() + "/Downloads\"\n") < 0)
        return fail(QStringLiteral("cannot write the user folders"));
    return true;
}

bool ProgramUser::attachToReadyPage(int timeoutMs)
{
    // A page slower than the window's start-up watch (a loaded machine) is given a new view, and
    // a client attached to the first one would wait on a page that is gone. The window's ready
    // report ends that watch: the page there once it is in the log is the one that stays.
    const QDeadlineTimer deadline(timeoutMs);
    m_page.detach();
    // start() has emptied m_output, so a report found here comes from this run and not from an
    // earlier one.
    if (!waitForOutput("FloatingWindow::onFrontendReady", timeoutMs))
        return fail(QStringLiteral("the window never took its page as ready: ") + QString::fromUtf8(output().right(2000)));
    // The waits share one deadline: of 120 s, a ready report that took 50 s leaves at most 70 s
    // for attaching, and the application gets what remains after that.
    if (!m_page.attach(m_port, QStringLiteral("frontend/main.html"), static_cast<int>(deadline.remainingTime())))
        return fail(m_page.errorString() + QString::fromUtf8(output().right(2000)));
    // injector() gives nothing until Angular has started on the body, and state(), path() and the
    // inPage() expressions all go through it.
    if (!m_page.waitFor(QStringLiteral("window.angular && angular.element(document.body).injector()"),
                        static_cast<int>(deadline.remainingTime())))
        return fail(QStringLiteral("the page never started its application (%1; %2): %3")
                        .arg(m_page.evaluate(QStringLiteral("location.href + ' ' + document.readyState + ' angular:' + "
                                                            "typeof angular + ' ' + document.body.innerHTML.length"))
                                 .toString(),
                             m_page.errorString(), QString::fromUtf8(output().right(2000))));
    return true;
}

// The order decides who wins: the XDG folders replace what the keyring's environment holds,
// m_environment may replace those, the web-engine settings replace m_environment, and the display
// is applied last. start() and startAgain() share this, so a second start meets the same folders
// and display as the first.
QProcessEnvironment ProgramUser::programEnvironment()
{
    QProcessEnvironment environment = m_keyring.environment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("run")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_home.filePath(QStringLiteral("cache")));
    environment.remove(QStringLiteral("XDG_SESSION_ID"));
    // The program takes the platform's proxy by default: the machine's must not choose one.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"})
        environment.remove(QString::fromLatin1(name));
    // Comes after the proxy variables are removed, so a test can still set a proxy of its own.
    for (const QString& name : m_environment.keys())
        environment.insert(name, m_environment.value(name));
    environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    environment.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QStringLiteral("--disable-gpu"));
    return m_display.environment(environment);
}

// Starts the program once more beside the running one and expects that second process to end by
// itself with code 0. It is given no debugging port, as start() alone adds that. If it outlasts
// timeoutMs, the destruction of its QProcess kills it.
bool ProgramUser::startAgain(const QStringList& arguments, int timeoutMs)
{
    if (!isRunning())
        return fail(QStringLiteral("the program is not running"));
    QProcess second;
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.setProcessEnvironment(programEnvironment());
    second.start(program(), arguments);
    if (!second.waitForFinished(timeoutMs))
        return fail(QStringLiteral("the second start did not end"));
    if (second.exitStatus() != QProcess::NormalExit || second.exitCode() != 0)
        return fail(QStringLiteral("the second start ended with %1: %2")
                        .arg(second.exitCode())
                        .arg(QString::fromUtf8(second.readAll().right(2000))));
    return true;
}

// Ends the program with SIGTERM and demands a normal exit with code 0. A process that merely dies
// of the signal counts as a failure, so the program has to catch it and leave by itself. After a
// time-out the process is still running, and the destructor kills it.
bool ProgramUser::quit(int timeoutMs)
{
    if (!isRunning())
        return fail(QStringLiteral("the program is not running"));
    m_page.detach();
    ::kill(static_cast<pid_t>(m_process->processId()), SIGTERM);
    if (!m_process->waitForFinished(timeoutMs))
        return fail(QStringLiteral("the program did not end"));
    // Before the exit check, so that the log and the error text below hold the last output of a
    // failed run too.
    saveLog();
    if (m_process->exitStatus() != QProcess::NormalExit || m_process->exitCode() != 0)
        return fail(QStringLiteral("the program ended with %1: %2").arg(m_process->exitCode())
                        .arg(QString::fromUtf8(m_output.right(2000))));
    return true;
}

// Takes the users in the given order and leaves every pointer null. Users not made or not running
// are accepted, and the result of quit() is ignored, so a test that needs a proper exit must call
// quit() itself.
void ProgramUser::quitAll(std::initializer_list<std::unique_ptr<ProgramUser>*> users)
{
    for (std::unique_ptr<ProgramUser>* user : users) {
        if (*user && (*user)->isRunning())
            (*user)->quit();
        user->reset();
    }
}

// Shows the last 8000 bytes of each output; a null user is skipped.
void ProgramUser::showOutputs(std::initializer_list<ProgramUser*> users)
{
    for (ProgramUser* user : users) {
        if (user)
            qWarning().noquote() << user->login() << ":\n" << QString::fromUtf8(user->output().right(8000));
    }
}

// Null when the look-up fails or runs out of time. secret-tool also exits with an error when
// nothing matches, so null is the answer for a password that was not stored as well.
QString ProgramUser::storedPassword()
{
    QProcess lookup;
    lookup.setProcessEnvironment(m_keyring.environment());
    lookup.start(QStringLiteral("secret-tool"), QStringList{QStringLiteral("lookup")} + passwordAttributes());
    if (!lookup.waitForFinished(20000) || lookup.exitCode() != 0)
        return QString();
    return QString::fromUtf8(lookup.readAllStandardOutput());
}

QString ProgramUser::outputFolder() const
{
    const QString folder = binaryDir() + QStringLiteral("/tests/screenshots/") + QFileInfo(QString::fromLocal8Bit(QTest::currentAppName())).fileName();
    QDir().mkpath(folder);
    return folder;
}

// m_saved counts the bytes of m_output already handed to the log: with 5000 saved and 5200
// gathered, only the last 200 are appended. A quit() followed by the destructor therefore writes
// nothing twice.
void ProgramUser::saveLog()
{
    if (!m_process)
        return;
    output();
    // The part before the @ names the file: bob@host gives bob-program.log. Without an @,
    // indexOf() is -1 and left(-1) keeps the whole login.
    QFile log(outputFolder() + QStringLiteral("/") + m_login.left(m_login.indexOf(QLatin1Char('@')))
              + QStringLiteral("-program.log"));
    if (log.open(QIODevice::Append))
        log.write(m_output.mid(m_saved));
    m_saved = m_output.size();
}

// Moves what the process has written into m_output and returns everything since the last start,
// not just the new part.
QByteArray ProgramUser::output()
{
    if (m_process)
        m_output += m_process->readAll();
    return m_output;
}

bool ProgramUser::waitForOutput(const QByteArray& text, int timeoutMs)
{
    if (!m_process)
        return false;
    // Takes in what has already arrived, so that text printed before this call is found too.
    output();
    return TestProcess::waitForOutput(*m_process, m_output, text, timeoutMs);
}

QString ProgramUser::state()
{
    return m_page.evaluate(QStringLiteral(
        "angular.element(document.body).injector().get('$state').current.name")).toString();
}

QString ProgramUser::path()
{
    return m_page.evaluate(QStringLiteral(
        "angular.element(document.body).injector().get('$location').path()")).toString();
}

bool ProgramUser::waitForState(const QString& state, int timeoutMs)
{
    // The name goes into a single-quoted script string as it is, so it must hold no quote or
    // backslash.
    if (m_page.waitFor(QStringLiteral("angular.element(document.body).injector().get('$state').current.name === '%1'")
                           .arg(state), timeoutMs))
        return true;
    // The parameter hides the method of the same name, hence this->.
    return fail(QStringLiteral("the page is in %1 (%2), not %3").arg(this->state(), path(), state));
}

// Returns once the form is submitted, without waiting for the outcome: follow it with
// waitForState().
bool ProgramUser::signInByHand(const QString& password)
{
    // offsetParent is null for an element that is not displayed, so a form that is merely in the
    // document does not pass.
    if (!m_page.waitFor(QStringLiteral("document.querySelector('.hv-sign-in input[name=login]') && "
                                       "document.querySelector('.hv-sign-in input[name=login]').offsetParent !== null")))
        return fail(QStringLiteral("no sign-in form: ") + m_page.errorString());
    if (!m_page.fill(QStringLiteral(".hv-sign-in input[name=login]"), m_login))
        return fail(QStringLiteral("cannot type the user name"));
    // Only a null password stands for the user's own; an empty one that is not null is typed as
    // given.
    if (!m_page.fill(QStringLiteral(".hv-sign-in input[name=password]"), password.isNull() ? m_password : password))
        return fail(QStringLiteral("cannot type the password"));
    if (!m_page.click(QStringLiteral(".hv-sign-in button[type=submit]")))
        return fail(m_page.errorString());
    return true;
}

// Every call takes a new number, so call it once per picture. When m_shots becomes 3 for bob@host
// in the test function signIn, the name "list" gives signIn-bob-03-list.png; the two digits keep
// files in the order taken.
QString ProgramUser::shotPath(const QString& name)
{
    const QString user = m_login.left(m_login.indexOf(QLatin1Char('@')));
    return QStringLiteral("%1/%2-%3-%4-%5.png")
        .arg(outputFolder(), QString::fromLatin1(QTest::currentTestFunction()), user)
        .arg(++m_shots, 2, 10, QLatin1Char('0'))
        .arg(name);
}

QString ProgramUser::screenshot(const QString& name)
{
    const QString path = shotPath(name);
    // Let the page finish drawing what the last step changed.
    QTest::qWait(300);
    // When the page gives no picture, the whole display is taken instead; null is returned only
    // when both fail.
    if (m_page.screenshot(path) || m_display.screenshot(path))
        return path;
    return QString();
}

// Shows what lies outside the page as well, such as the tray menu in signOutFromTray().
QString ProgramUser::displayScreenshot(const QString& name)
{
    const QString path = shotPath(name);
    return m_display.screenshot(path) ? path : QString();
}

QImage ProgramUser::elementPicture(const QString& selector, const QString& name)
{
    // The rectangle comes in CSS pixels and the picture in device pixels: at a ratio of 2, a left
    // edge of 10.5 becomes 21. Taking the focus away keeps a text cursor or focus ring out of the
    // picture.
    const QVariantList box = m_page.evaluate(QStringLiteral(
        "(function () { var e = document.querySelector('%1'); if (!e) return null; "
        "if (document.activeElement) document.activeElement.blur(); var r = e.getBoundingClientRect(); "
        "var s = window.devicePixelRatio || 1; return [r.left * s, r.top * s, r.width * s, r.height * s]; })()")
        .arg(QString(selector).replace(QLatin1String("\\"), QLatin1String("\\\\")).replace(QLatin1Char('\''), QLatin1String("\\'"))))
        .toList();
    // A missing element evaluates to null, which makes an empty list.
    if (box.size() != 4)
        return QImage();
    const QString path = shotPath(name);
    QTest::qWait(300);
    if (!m_page.screenshot(path))
        return QImage();
    const QRectF area(box.at(0).toDouble(), box.at(1).toDouble(), box.at(2).toDouble(), box.at(3).toDouble());
    // toAlignedRect() rounds outwards, so no edge is cut: left 10.4 with width 20.2 covers pixels
    // 10 to 31, a width of 21.
    return QImage(path).copy(area.toAlignedRect());
}

// Counts the pixels that clearly differ from the most frequent colour, which is taken as the
// background. Pictures under 4 pixels in width or height give 0.
int ProgramUser::markedPixels(const QImage& picture)
{
    if (picture.width() < 4 || picture.height() < 4)
        return 0;
    // Two pixels are cut from each side so that the element's border does not count: a 100 x 30
    // picture is measured over 96 x 26.
    const QImage inside = picture.copy(2, 2, picture.width() - 4, picture.height() - 4).convertToFormat(QImage::Format_RGB32);
    QHash<QRgb, int> counts;
    for (int y = 0; y < inside.height(); ++y)
        for (int x = 0; x < inside.width(); ++x)
            ++counts[inside.pixel(x, y)];
    QRgb main = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            main = it.key();
        }
    int marked = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const int distance = qAbs(qRed(it.key()) - qRed(main)) + qAbs(qGreen(it.key()) - qGreen(main))
                             + qAbs(qBlue(it.key()) - qBlue(main));
        // The three channel differences are added up. On white, a grey of 215 is 3 x 40 = 120 away
        // and does not count, while 214 is 123 away and does, so faint edge smoothing stays out.
        if (distance > 120)
            marked += it.value();
    }
    return marked;
}

// Runs on this user's display and returns what was printed. A failure is not reported: without
// xdotool the result is empty, which callers notice as a search that found no window.
QString ProgramUser::xdotool(const QStringList& arguments)
{
    QProcess process;
    process.setProcessEnvironment(m_display.environment(QProcessEnvironment::systemEnvironment()));
    process.start(QStringLiteral("xdotool"), arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Finds the screen position of the page's top left corner, which mouseDoubleClick() adds to page
// coordinates.
bool ProgramUser::pageOrigin(QPoint& origin)
{
    // The program's largest window holds the page; the pointer is moved into it twice (a move
    // to where it already is tells nothing), and the page's last mouse move gives both places.
    int x = 0, y = 0, width = 0, height = 0;
    const QStringList windows = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                         QString::number(processId())})
                                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& window : windows) {
        // --shell prints lines such as WIDTH=1200, split here at the equals sign; a key that is
        // missing reads as 0.
        QMap<QString, int> geometry;
        for (const QString& line :
             xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window}).split(QLatin1Char('\n')))
            geometry.insert(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1).toInt());
        if (geometry.value(QStringLiteral("WIDTH")) * geometry.value(QStringLiteral("HEIGHT")) <= width * height)
            continue;
        x = geometry.value(QStringLiteral("X"));
        y = geometry.value(QStringLiteral("Y"));
        width = geometry.value(QStringLiteral("WIDTH"));
        height = geometry.value(QStringLiteral("HEIGHT"));
    }
    if (width == 0)
        return fail(QStringLiteral("no window of the program on its display (is xdotool installed?)"));
    // The reset drops the offset of an earlier call, so the wait below needs a new move. Listening
    // in the capture phase sees the move even if an element of the page stops the event.
    m_page.evaluate(QStringLiteral("window.hvPointerOffset = null; window.addEventListener('mousemove', function (e) {"
                                   " window.hvPointerOffset = [e.screenX - e.clientX, e.screenY - e.clientY]; }, true); true"));
    for (int step : {0, 1})
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(x + width / 2 + step),
                 QString::number(y + height / 2 + step)});
    if (!m_page.waitFor(QStringLiteral("!!window.hvPointerOffset"), 5000))
        return fail(QStringLiteral("the page saw no move of the pointer"));
    // A move seen at screen (700, 500) and page (600, 420) puts the origin at (100, 80).
    const QVariantList offset = m_page.evaluate(QStringLiteral("window.hvPointerOffset")).toList();
    origin = QPoint(offset.value(0).toInt(), offset.value(1).toInt());
    return true;
}

bool ProgramUser::mouseDoubleClick(const QString& selector)
{
    double x = 0, y = 0;
    if (!m_page.centre(selector, x, y))
        return fail(m_page.errorString());
    QPoint origin;
    if (!pageOrigin(origin))
        return false;
    QProcess process;
    process.setProcessEnvironment(m_display.environment(QProcessEnvironment::systemEnvironment()));
    // With the origin at (100, 80) and a centre of (250.6, 40.2), the pointer goes to (351, 120).
    // The process is run here and not through xdotool(), which would drop the exit code and the
    // error text.
    process.start(QStringLiteral("xdotool"),
                  {QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(origin.x() + qRound(x)),
                   QString::number(origin.y() + qRound(y)), QStringLiteral("click"), QStringLiteral("--repeat"),
                   QStringLiteral("2"), QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1")});
    if (!process.waitForFinished(10000) || process.exitCode() != 0)
        return fail(QStringLiteral("xdotool did not double-click: ") + QString::fromUtf8(process.readAllStandardError()));
    return true;
}

// Returns once the keys are sent and does not wait for the sign-out, so the caller has to check
// the page's state.
bool ProgramUser::signOutFromTray()
{
    // The program's icon is the only one in trayer's panel, which packs icons to its right end.
    // trayer has helper windows of its class too (10 x 10, some off the screen): the panel is
    // the widest.
    int x = 0, y = 0, width = 0, height = 0;
    const QStringList windows = xdotool({QStringLiteral("search"), QStringLiteral("--class"), QStringLiteral("trayer")})
                                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& window : windows) {
        QMap<QString, int> geometry;
        for (const QString& line :
             xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window}).split(QLatin1Char('\n')))
            geometry.insert(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1).toInt());
        if (geometry.value(QStringLiteral("WIDTH")) <= width)
            continue;
        x = geometry.value(QStringLiteral("X"));
        y = geometry.value(QStringLiteral("Y"));
        width = geometry.value(QStringLiteral("WIDTH"));
        height = geometry.value(QStringLiteral("HEIGHT"));
    }
    // A panel is wider than high; with no window found both are 0, which ends here too.
    if (width <= height)
        return fail(QStringLiteral("no tray panel (is xdotool installed?)"));
    // The last icon is taken to be as wide as the panel is high: a panel at x 0, 200 wide and 24
    // high, is clicked at 188. Button 3, the right one, opens the menu.
    xdotool({QStringLiteral("mousemove"), QString::number(x + width - height / 2), QString::number(y + height / 2),
             QStringLiteral("click"), QStringLiteral("3")});
    // The menu needs time to open before it can take the keys below.
    QTest::qWait(1500);
    displayScreenshot(QStringLiteral("tray-menu"));
    // Signed in, "Sign Out" is the entry above "Exit", the last one: up twice from none chosen.
    xdotool({QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Return")});
    return true;
}
