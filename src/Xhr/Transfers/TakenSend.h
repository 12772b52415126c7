#pragma once

#include "Xhr/Store/HVDjangoModelProxy.h"

#include <QSet>
#include <QSqlError>
#include <QString>

// The id of a send the user's program took in as a download. It stays when the download is
// deleted or trimmed from the history: an offer of the send that comes again (its sender sends
// once more what the messaging server never acknowledged, a K7 listing shows it again) finds it
// and is not taken up again, whatever restarts came between. The rows are written and read by
// the statements below rather than as records. GUI thread only.
class SHIPWORKS_AUTOTEST_EXPORT TakenSend : public HVDjangoModelProxy {
    Q_OBJECT
    Q_PROPERTY(QString uniqueID READ uniqueID WRITE setUniqueID)
    Q_CLASSINFO("uniqueID", "unique=true")

public:
    Q_INVOKABLE explicit TakenSend(QObject* parent = nullptr);
    ~TakenSend() override;

    QString uniqueID() const { return m_uniqueId; }
    void setUniqueID(const QString& uniqueId) { m_uniqueId = uniqueId; }

    // Writes the id at once, not with the deferred saves: the program may be killed right after
    // the download is made. An id written before is left as it is.
    static QSqlError record(const QString& uniqueId);
    // Every id taken in this history, braced: those written, and those of the downloads in it,
    // which are written now (a version that kept no ids made them, or they came from an earlier
    // history file). One statement each, however long the history.
    static QSqlError loadAll(QSet<QString>& ids);

private:
    QString m_uniqueId;
};
