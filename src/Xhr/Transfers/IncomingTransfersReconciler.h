#pragma once

#include "utils/shipworks_global.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

class MTServices;
class TransfersContainer;

// Finds transfers from the K7 platform's media-library and project accounts that reached the user
// while the client was away: while the session is online it lists the recent incoming transfers
// every 15 s, fetches those the container does not know and hands each to the container as a
// download request. The start of the last run that went through without errors is kept per user,
// so that the next sign-in looks back far enough, but never more than a week. GUI thread only.
class SHIPWORKS_AUTOTEST_EXPORT IncomingTransfersReconciler : public QObject {
public:
    IncomingTransfersReconciler(MTServices* services, TransfersContainer* container, QObject* parent = nullptr);

    void start(QString userJabberId);
    void stop();

    // The settings key of the user's mark: every '\' and '/' of the Jabber ID made '_'.
    static QString settingsKey(const QString& userJabberId);
    // The download request made from a detail record of the middle tier.
    static QVariantMap downloadRequestFromRecord(const QVariantMap& record);
    static bool isFinalReceiverStatus(const QVariantMap& record);
    // The sender's id, lower case.
    static QString senderOf(const QVariantMap& record);
    // The earliest start time a run considers, from now and the stored mark.
    static qint64 windowStart(qint64 now, qint64 mark);

private:
    void reconcile();
    void incomingTransfersListed(bool ok, QVariantList transfers);
    void transferDetailsReceived(bool ok, QVariantMap transfer);
    void endRun();
    QString settingsKey() const;

    MTServices* m_services;
    TransfersContainer* m_container;
    QTimer m_timer;
    QString m_user;
    bool m_active = false;
    int m_generation = 0;
    bool m_inFlight = false;
    bool m_allOk = true;
    int m_pending = 0;
    qint64 m_runStart = 0;
};
