#pragma once

#include "utils/shipworks_global.h"

#include <QDebug>
#include <QMetaType>
#include <QString>

// Where a transfer stands. Three bits of the id answer the questions the system asks: 0x10 final,
// 0x04 active, 0x02 without 0x10 on its way to another status.
struct SHIPWORKS_AUTOTEST_EXPORT TransferStatus {
    enum Id : int {
        Pending = 0,
        Paused = 1,
        Running = 4,
        Preparing = 5,
        Pausing = 6,
        Canceling = 7,
        Queued = 8,
        Queuing = 14,
        Failing = 15,
        Complete = 16,
        Failed = 17,
        Canceled = 18,
        Rejected = 19,
        // Cell markers of the transition table; None is also what a transition may give.
        Forbidden = 252,
        Ignored = 253,
        None = 254,
        NoStatus = 255
    };
    static constexpr int SlotCount = 20;

    TransferStatus() = default;
    TransferStatus(int i_id, const QString& i_reason = QString())
        : id(i_id), reason(i_reason)
    {
    }

    int id = NoStatus;
    QString reason;

    bool isFinal() const { return id < SlotCount && (id & 0x10); }
    bool isActive() const { return id < SlotCount && (id & 0x04); }
    bool isTransitional() const { return id < SlotCount && (id & 0x02) && !(id & 0x10); }
    bool isSet() const { return id >= 0 && id < SlotCount; }
    // Cancelled, failed or rejected, or on the way there: the transfer will not complete.
    bool endsUncompleted() const
    {
        return id == Canceling || id == Canceled || id == Failing || id == Failed || id == Rejected;
    }
    QString name() const { return name(id); }

    // The status a transitional status ends in once no file action runs; others unchanged.
    TransferStatus endOfTransition() const;

    static QString name(int id);
    // Case-sensitive; NoStatus when no slot has that name.
    static TransferStatus fromName(const QString& name);
    // What a transfer in current becomes when requested is asked of it. A change the table
    // forbids is logged and refused: the result is current, with its reason.
    static TransferStatus transition(const TransferStatus& current, const TransferStatus& requested);
    // The raw cell [current][requested]: a status id or one of the markers.
    static int cell(int current, int requested);

    bool operator==(const TransferStatus& other) const { return id == other.id; }
    bool operator!=(const TransferStatus& other) const { return id != other.id; }
};

SHIPWORKS_AUTOTEST_EXPORT QDebug operator<<(QDebug debug, const TransferStatus& status);

Q_DECLARE_METATYPE(TransferStatus)
