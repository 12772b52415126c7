/*
 * Catches fatal signals inside the crashing process and manages the report files that result.
 * startCrashHandler does all the preparation: it opens and locks the pending file, fixes both
 * paths in static buffers, installs the signal handlers and warms up libunwind. onFatalSignal then
 * only writes to that descriptor, renames the file and lets the signal end the process. Since a
 * signal handler reaches its data through globals, one Faultcatch at a time can be started per
 * process. The remaining methods work on finished reports by file name, where the uuid ties a
 * report to its metadata.
 */
#include "crash/Faultcatch.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUuid>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace {
const QString crashSuffix = QStringLiteral(".crash");
const QString metaSuffix = QStringLiteral(".meta");
const QString pendingSuffix = QStringLiteral(".pending");

const int fatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Bounds the walk when a damaged stack would make it run on or loop.
const int maxFrames = 128;
// A stack overflow leaves no room on the normal stack, so the handler, with its 4096-byte read
// block and the unwind cursor, runs on this one.
const size_t altStackSize = 256 * 1024;

// Everything the handler touches is prepared before it can run: it may not allocate or format.
int reportFd = -1;
char pendingPath[PATH_MAX];
char crashPath[PATH_MAX];
std::atomic<bool> handling{false};
// Filled by startCrashHandler and put back by the destructor, index for index with fatalSignals.
struct sigaction previousActions[sizeof(fatalSignals) / sizeof(fatalSignals[0])];
// Allocated once and kept for later handlers, since it stays registered after a Faultcatch is
// destroyed.
void* altStack = nullptr;

// libunwind is loaded privately (RTLD_LOCAL): linked normally, its _Unwind_* functions would
// take the place of the compiler's runtime for every C++ exception of the program.
#define HV_SYMBOL_TEXT(name) #name
// The extra step expands the argument before it becomes text. libunwind's header defines names
// such as unw_step as macros for platform-specific symbols, so stringizing directly would look up
// "unw_step", not the exported name.
#define HV_SYMBOL(name) HV_SYMBOL_TEXT(name)
// Either all three pointers are set or none, so testing step alone tells whether unwinding is
// possible.
struct Unwinder {
    decltype(&unw_init_local2) initLocal = nullptr;
    decltype(&unw_step) step = nullptr;
    decltype(&unw_get_reg) getReg = nullptr;
};
Unwinder unwinder;

void loadUnwinder()
{
    if (unwinder.step)
        return;
    void* library = dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        qWarning() << "Faultcatch: libunwind cannot be loaded; crash reports carry no backtrace";
        return;
    }
    Unwinder found;
    found.initLocal = reinterpret_cast<decltype(found.initLocal)>(dlsym(library, HV_SYMBOL(unw_init_local2)));
    found.step = reinterpret_cast<decltype(found.step)>(dlsym(library, HV_SYMBOL(unw_step)));
    found.getReg = reinterpret_cast<decltype(found.getReg)>(dlsym(library, HV_SYMBOL(unw_get_reg)));
    // Taken over only when complete. The library is never closed, so the pointers stay valid for
    // the handler.
    if (found.initLocal && found.step && found.getReg)
        unwinder = found;
}

// Async-signal-safe output: write(2) and hand-made number texts only.
void put(const char* text)
{
    size_t left = strlen(text);
    while (left > 0) {
        // write may take only part of the text, so the loop continues with the rest. An
        // interrupted call is repeated; any other failure drops the remaining text, as the handler
        // has nowhere to report it.
        const ssize_t written = ::write(reportFd, text, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text += written;
        left -= size_t(written);
    }
}

void putHex(unsigned long value)
{
    // Room for "0x", the 16 digits of a 64-bit value and the terminator.
    char text[2 + 16 + 1];
    char* end = text + sizeof(text) - 1;
    *end = '\0';
    char* p = end;
    // Digits are filled in from the right: 0x2f stores 'f', then '2', then the prefix in front.
    // The do loop makes 0 come out as "0x0".
    do {
        *--p = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    *--p = 'x';
    *--p = '0';
    put(p);
}

void putDecimal(long value)
{
    char text[24];
    char* p = text + sizeof(text) - 1;
    *p = '\0';
    const bool negative = value < 0;
    // Negating in unsigned arithmetic also works for the smallest long, whose positive counterpart
    // does not fit in a long. For -6 this gives 6, and the sign is added after the digits.
    unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        *--p = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative)
        *--p = '-';
    put(p);
}

// Returns literals, so the handler needs no library call that might allocate.
const char* signalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

void writeBacktrace(void* context)
{
    unw_cursor_t cursor;
    // The signal's context starts the walk at the faulting instruction rather than in here.
    if (!unwinder.step
        || unwinder.initLocal(&cursor, static_cast<unw_context_t*>(context), UNW_INIT_SIGNAL_FRAME) != 0) {
        put("(no backtrace)\n");
        return;
    }
    for (int frame = 0; frame < maxFrames; ++frame) {
        // Zeroed so that a register that cannot be read prints as 0x0 rather than as a leftover
        // value.
        unw_word_t ip = 0;
        unw_word_t sp = 0;
        unwinder.getReg(&cursor, UNW_REG_IP, &ip);
        unwinder.getReg(&cursor, UNW_REG_SP, &sp);
        put("#");
        putDecimal(frame);
        put(" ip ");
        putHex(ip);
        put(" sp ");
        putHex(sp);
        put("\n");
        // The frame is printed before stepping, so the faulting one is always included. Zero means
        // the last frame was reached, a negative value an error; both end the walk.
        if (unwinder.step(&cursor) <= 0)
            break;
    }
}

// The backtrace holds bare addresses, and load addresses can change from run to run; the map is
// what lets a reader assign each address to a module.
void copyModuleMap()
{
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) {
        put("(no module map)\n");
        return;
    }
    char block[4096];
    for (;;) {
        // One byte is held back for the terminator, because put() expects a C string.
        const ssize_t got = ::read(maps, block, sizeof(block) - 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        block[got] = '\0';
        put(block);
    }
    ::close(maps);
}

// Runs on whichever thread received the signal. Anything added here must be async-signal-safe: no
// allocation, no Qt, no stdio.
void onFatalSignal(int signal, siginfo_t* info, void* context)
{
    // A second thread that crashes meanwhile waits for the first to end the process.
    if (handling.exchange(true)) {
        const timespec second{1, 0};
        for (;;)
            nanosleep(&second, nullptr);
    }
    // Without an open report file only the default action below remains.
    if (reportFd >= 0) {
        put("Halvoren crash report\nsignal: ");
        putDecimal(signal);
        put(" ");
        put(signalName(signal));
        put("\ncode: ");
        putDecimal(info ? info->si_code : 0);
        put("\nfault address: ");
        putHex(reinterpret_cast<unsigned long>(info ? info->si_addr : nullptr));
        put("\npid: ");
        putDecimal(long(getpid()));
        put("\nthread: ");
        putDecimal(long(syscall(SYS_gettid)));
        put("\ntime: ");
        putDecimal(long(time(nullptr)));
        put("\n\nbacktrace of the crashing thread:\n");
        writeBacktrace(context);
        put("\nmodule map:\n");
        copyModuleMap();
        ::fsync(reportFd);
        ::close(reportFd);
        // The rename follows fsync and close, so the ".crash" name appears only once writing has
        // ended, and getCrashReports never lists a report still being written.
        reportFd = -1;
        ::rename(pendingPath, crashPath);
    }
    // The default action ends the process: at once for a raised signal, on return for a fault.
    struct sigaction fallback;
    memset(&fallback, 0, sizeof(fallback));
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // The signal is blocked while its own handler runs, so this one stays pending and ends the
    // process when the handler returns.
    raise(signal);
}

bool copyPath(char* target, const QString& path)
{
    const QByteArray bytes = QFile::encodeName(path);
    // The terminator needs a byte too: with a PATH_MAX of 4096, a path of 4095 bytes is the
    // longest accepted.
    if (bytes.size() >= PATH_MAX)
        return false;
    memcpy(target, bytes.constData(), size_t(bytes.size()) + 1);
    return true;
}
} // namespace

Faultcatch::Faultcatch(const QString& handler, const QString& folder, const QString& folder2)
    : m_folder(folder)
    , m_uuid(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    Q_UNUSED(handler)
    Q_UNUSED(folder2)
    QDir().mkpath(m_folder);
    // Also applied to a folder that already existed; reports and metadata name the user, so only
    // the owner gets access.
    QFile::setPermissions(m_folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

Faultcatch::~Faultcatch()
{
    if (!m_started)
        return;
    // The handlers are taken out before the descriptor is closed, so a signal arriving in between
    // does not write to a closed file.
    for (size_t i = 0; i < sizeof(fatalSignals) / sizeof(fatalSignals[0]); ++i)
        sigaction(fatalSignals[i], &previousActions[i], nullptr);
    if (reportFd >= 0) {
        ::close(reportFd);
        reportFd = -1;
    }
    QFile::remove(QDir(m_folder).filePath(m_uuid + pendingSuffix));
    QFile::remove(QDir(m_folder).filePath(m_uuid + metaSuffix));
}

// Keys are unique: setting one again replaces its value. The file is rewritten on every call
// because the signal handler cannot write metadata itself.
void Faultcatch::addMetaData(const QString& key, const QString& value)
{
    auto found = std::find_if(m_metaData.begin(), m_metaData.end(),
                              [&key](const QPair<QString, QString>& pair) { return pair.first == key; });
    if (found != m_metaData.end())
        found->second = value;
    else
        m_metaData.append(qMakePair(key, value));
    writeMetaData();
}

void Faultcatch::writeMetaData()
{
    QJsonObject object;
    for (const auto& pair : qAsConst(m_metaData))
        object.insert(pair.first, pair.second);
    // QSaveFile replaces the target only on commit, so a crash in the middle of writing leaves the
    // previous metadata intact.
    QSaveFile file(QDir(m_folder).filePath(m_uuid + metaSuffix));
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(object).toJson()) < 0 || !file.commit())
        qWarning().noquote() << "Faultcatch: cannot write the crash metadata in" << m_folder;
}

bool Faultcatch::startCrashHandler()
{
    // The second test catches another Faultcatch object, since the descriptor and path buffers are
    // shared by the whole process.
    if (m_started || reportFd >= 0) {
        qWarning() << "Faultcatch::startCrashHandler: a crash handler already runs in this process";
        return false;
    }
    // Done before this process creates its own pending file, which therefore is not among those
    // examined.
    removeStalePending();
    const QDir folder(m_folder);
    if (!copyPath(pendingPath, folder.filePath(m_uuid + pendingSuffix))
        || !copyPath(crashPath, folder.filePath(m_uuid + crashSuffix)))
        return false;
    // O_NOFOLLOW refuses a symbolic link in place of the file. O_CLOEXEC keeps programs started
    // from here from inheriting the descriptor, and with it the lock, beyond this process's life.
    reportFd = ::open(pendingPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (reportFd < 0) {
        qWarning().noquote() << "Faultcatch::startCrashHandler: cannot open a report file in" << m_folder;
        return false;
    }
    // The lock tells a later start that this file belongs to a process that still runs.
    ::flock(reportFd, LOCK_EX | LOCK_NB);
    writeMetaData();

    if (!altStack) {
        altStack = malloc(altStackSize);
        stack_t stack;
        memset(&stack, 0, sizeof(stack));
        stack.ss_sp = altStack;
        stack.ss_size = altStackSize;
        // Registers the stack for the calling thread.
        sigaltstack(&stack, nullptr);
    }
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = onFatalSignal;
    // SA_SIGINFO supplies the fault address and context; without SA_ONSTACK the alternate stack
    // would not be used.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof(fatalSignals) / sizeof(fatalSignals[0]); ++i)
        sigaction(fatalSignals[i], &action, &previousActions[i]);
    // libunwind is loaded and finds its tables on first use: that work is done now, not in
    // the handler.
    loadUnwinder();
    if (unwinder.step) {
        ucontext_t context;
        unw_cursor_t cursor;
        getcontext(&context);
        // One trial step from here makes libunwind do its first-use work. The flag is 0 because
        // this context comes from getcontext, not from a signal.
        if (unwinder.initLocal(&cursor, reinterpret_cast<unw_context_t*>(&context), 0) == 0)
            unwinder.step(&cursor);
    }
    // Set only at the end, so the destructor undoes nothing after an early return.
    m_started = true;
    return true;
}

void Faultcatch::removeStalePending()
{
    const QDir folder(m_folder);
    for (const QFileInfo& entry : folder.entryInfoList({QStringLiteral("*") + pendingSuffix}, QDir::Files)) {
        const int fd = ::open(QFile::encodeName(entry.absoluteFilePath()).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        // The kernel drops a lock when its process ends, however it ends. Getting it here means
        // the owner is gone without having finished a report.
        const bool unused = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        if (!unused)
            continue;
        QFile::remove(entry.absoluteFilePath());
        QFile::remove(folder.filePath(entry.completeBaseName() + metaSuffix));
    }
}

// Reads the folder again on each call, so the number follows deletions at once.
int Faultcatch::crashReportCount() const
{
    return int(getCrashReports().size());
}

std::vector<QString> Faultcatch::getCrashReports() const
{
    std::vector<QString> reports;
    // Time order puts the newest first; reversed, the oldest report leads.
    const QFileInfoList entries = QDir(m_folder).entryInfoList({QStringLiteral("*") + crashSuffix}, QDir::Files,
                                                              QDir::Time | QDir::Reversed);
    for (const QFileInfo& entry : entries)
        reports.push_back(entry.absoluteFilePath());
    return reports;
}

QString Faultcatch::getUUId(const QString& report) const
{
    return QFileInfo(report).completeBaseName();
}

QString Faultcatch::getMetaData(const QString& report, const QString& key) const
{
    const QFileInfo info(report);
    QFile file(info.dir().filePath(info.completeBaseName() + metaSuffix));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // A missing file, broken JSON, an unknown key or a value that is not a string all give an
    // empty string, which callers treat as "not set".
    return QJsonDocument::fromJson(file.readAll()).object().value(key).toString();
}

void Faultcatch::deleteCrashReport(const QString& report)
{
    // suffix() comes without the dot, so mid(1) turns ".crash" into "crash" for the comparison.
    const QFileInfo info(report);
    // Only reports of this folder are deleted, whatever path a caller hands in.
    if (info.absolutePath() != QFileInfo(m_folder).absoluteFilePath() || info.suffix() != crashSuffix.mid(1))
        return;
    QFile::remove(info.absoluteFilePath());
    QFile::remove(info.dir().filePath(info.completeBaseName() + metaSuffix));
}

void Faultcatch::simulateCrash()
{
    qWarning() << "Faultcatch::simulateCrash: crashing on purpose";
    // volatile keeps the compiler from dropping the write as having no effect.
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    // Reached only if the write did not end the process; it still raises a handled signal and
    // keeps the promise not to return.
    abort();
}
