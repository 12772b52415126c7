/*
 * Decides what a transfer's status becomes when another one is requested, and converts statuses to
 * and from their stored names. The decision is a lookup in kTable by current and requested id,
 * where a cell holds either the resulting id or a marker. A stop of running work is a two-step
 * path: the table first gives a transitional status, and endOfTransition() later turns that into
 * the settled one. The name table and kTable are both indexed by id, so a new or renumbered status
 * has to change in the enum and in both tables together.
 */
#include "Xhr/Transfers/TransferStatus.h"

namespace {

void registerTransferStatus()
{
    qRegisterMetaType<TransferStatus>("TransferStatus");
}
Q_CONSTRUCTOR_FUNCTION(registerTransferStatus)

// Slots 2, 3 and 9 to 13 name no status: their placeholder matches no name.
const char* const kNames[TransferStatus::SlotCount] = {
    "pending", "paused", "\xff", "\xff", "running", "preparing", "pausing", "canceling", "queued", "\xff",
    "\xff", "\xff", "\xff", "\xff", "queuing", "failing", "complete", "failed", "canceled", "rejected"};

// These short aliases keep the table's columns aligned. A letter in a cell is the status that
// results, which may differ from the one requested: row 4, column 1 holds G, so a running transfer
// asked to pause becomes pausing.
constexpr int P = TransferStatus::Pending;
constexpr int A = TransferStatus::Paused;
constexpr int R = TransferStatus::Running;
constexpr int E = TransferStatus::Preparing;
constexpr int G = TransferStatus::Pausing;
constexpr int C = TransferStatus::Canceling;
constexpr int Q = TransferStatus::Queued;
constexpr int U = TransferStatus::Queuing;
constexpr int F = TransferStatus::Failing;
constexpr int K = TransferStatus::Complete;
constexpr int D = TransferStatus::Failed;
constexpr int X = TransferStatus::Canceled;
constexpr int J = TransferStatus::Rejected;
// Both of these markers leave the current status as it is; a forbidden request also logs a
// warning, an ignored one just a debug line.
constexpr int no = TransferStatus::Forbidden;
constexpr int ig = TransferStatus::Ignored;
// Not filtered by transition(): pending (0) asked for preparing (5) gives a status with id 254,
// for which isSet() is false.
constexpr int __ = TransferStatus::None;

// Row: current id, column: requested id. The diagonal is never read (equal ids keep the request).
// clang-format off
constexpr int kTable[TransferStatus::SlotCount][TransferStatus::SlotCount] = {
//        pend pau  2    3    run  prep psg  cncg 3que 9    10   11   12   13   quei fail cmpl fld  cncd rej
/* 0 */  {P,   A,   __,  __,  R,   __,  __,  __,  Q,   __,  __,  __,  __,  __,  __,  __,  __,  __,  X,   J },
/* 1 */  {no,  A,   __,  __,  R,   E,   __,  __,  Q,   __,  __,  __,  __,  __,  __,  __,  __,  __,  X,   J },
/* 2 */  {__,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __},
/* 3 */  {__,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __},
/* 4 */  {no,  G,   __,  __,  R,   __,  __,  __,  U,   __,  __,  __,  __,  __,  __,  __,  __,  F,   C,   J },
/* 5 */  {__,  A,   __,  __,  R,   E,   __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __},
/* 6 */  {no,  ig,  __,  __,  ig,  __,  G,   __,  U,   __,  __,  __,  __,  __,  __,  __,  __,  __,  C,   J },
/* 7 */  {no,  ig,  __,  __,  no,  __,  __,  C,   ig,  __,  __,  __,  __,  __,  __,  __,  __,  __,  ig,  ig},
/* 8 */  {no,  A,   __,  __,  R,   __,  __,  __,  Q,   __,  __,  __,  __,  __,  __,  __,  __,  __,  X,   J },
/* 9 */  {__,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __},
/* 10 */ {__,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __},
/* 11 */ {__,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __},
/* 12 */ {__,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __},
/* 13 */ {__,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __,  __},
/* 14 */ {no,  __,  __,  __,  __,  __,  __,  __,  ig,  __,  __,  __,  __,  __,  U,   __,  __,  __,  C,   J },
/* 15 */ {no,  ig,  __,  __,  no,  __,  __,  __,  ig,  __,  __,  __,  __,  __,  __,  F,   __,  ig,  ig,  ig},
/* 16 */ {no,  no,  __,  __,  no,  __,  __,  __,  no,  __,  __,  __,  __,  __,  __,  __,  K,   __,  ig,  ig},
/* 17 */ {no,  no,  __,  __,  no,  __,  __,  __,  no,  __,  __,  __,  __,  __,  __,  __,  __,  D,   ig,  ig},
/* 18 */ {no,  no,  __,  __,  no,  __,  __,  __,  no,  __,  __,  __,  __,  __,  __,  __,  __,  __,  X,   ig},
/* 19 */ {no,  no,  __,  __,  no,  __,  __,  __,  no,  __,  __,  __,  __,  __,  __,  __,  __,  __,  ig,  J },
};
// clang-format on

} // namespace

// The pairs follow no arithmetic rule (6 to 1, 7 to 18, 14 to 8, 15 to 17), so they are spelled
// out. The settled status is built from the id alone and carries no reason.
TransferStatus TransferStatus::endOfTransition() const
{
    switch (id) {
    case Pausing:
        return TransferStatus(Paused);
    case Canceling:
        return TransferStatus(Canceled);
    case Queuing:
        return TransferStatus(Queued);
    case Failing:
        return TransferStatus(Failed);
    default:
        return *this;
    }
}

QString TransferStatus::name(int id)
{
    // Covers the markers and NoStatus, 252 to 255, which lie outside the name table.
    if (id < 0 || id >= SlotCount)
        return QStringLiteral("***invalid***");
    return QString::fromLatin1(kNames[id]);
}

TransferStatus TransferStatus::fromName(const QString& name)
{
    for (int i = 0; i < SlotCount; ++i) {
        // The check of the first byte keeps text that happens to equal the placeholder from
        // matching an unused slot.
        if (kNames[i][0] != '\xff' && name == QLatin1String(kNames[i]))
            return TransferStatus(i);
    }
    return TransferStatus(NoStatus);
}

int TransferStatus::cell(int current, int requested)
{
    // Unset ids are accepted here: cell(255, 4) gives None and reads nothing outside the table.
    if (current < 0 || current >= SlotCount || requested < 0 || requested >= SlotCount)
        return None;
    return kTable[current][requested];
}

TransferStatus TransferStatus::transition(const TransferStatus& current, const TransferStatus& requested)
{
    // Equal ids return the request and not the current status, so a repeated status can bring a
    // new reason.
    if (current.id == requested.id)
        return requested;
    // A transfer with no status yet takes whatever is asked. This has to come before the lookup,
    // because NoStatus (255) is no valid row of a 20-row table.
    if (!current.isSet())
        return requested;
    // A request that names no status has no column: refused like a forbidden cell.
    const int result = requested.isSet() ? kTable[current.id][requested.id] : int(Forbidden);
    if (result == Forbidden) {
        qDebug().nospace() << "Status transition from " << current << " to " << requested << " is not allowed";
        qWarning() << "TransferStatus::transition(): invalid transition requested";
        return current;
    }
    if (result == Ignored) {
        qDebug().nospace() << "Status transition from " << current << " to " << requested << " is ignored";
        return current;
    }
    // Returned whole, to keep the reason that came with the request.
    if (result == requested.id)
        return requested;
    // The table chose another status, and the request's reason is not passed on. Running (4) asked
    // for Failed (17) gives Failing (15), which endOfTransition() later turns into Failed.
    return TransferStatus(result);
}

QDebug operator<<(QDebug debug, const TransferStatus& status)
{
    // Restores the caller's quoting and spacing on return, so the settings below affect only this
    // status. A failed one with a reason prints as: failed (disk full).
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << status.name();
    if (!status.reason.isEmpty())
        debug << " (" << status.reason << ")";
    return debug;
}
